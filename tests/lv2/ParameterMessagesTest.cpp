// SPDX-License-Identifier: AGPL-3.0-or-later
// What a generic LV2 host learns of Quillon's parameters over the plug-in's control ports, through
// lilv: every value when the plug-in starts, when it is asked (patch:Get), after a restored state,
// program or factory preset; a host's own setting is not sent back as if the user had made it; and
// messages the plug-in cannot use change nothing.
#include "tests/lv2/LilvHost.h"

#include "tools/presets/FactoryPresets.h"

#include <lv2/patch/patch.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>

namespace
{
using namespace quillon::lv2test;
namespace presets = quillon::presets;

// A fresh Quillon: Peak Reduct 25, Gain 30, Comp, Emphasis 0, Meter GR, Mix 100, Power on,
// Master Bypass off. A choice is its index, a switch 0 or 1.
using Values = std::map<std::string, double>;
const Values defaults { { "peakReduction", 25.0 }, { "gain", 30.0 }, { "compLimit", 0.0 }, { "emphasis", 0.0 },
                        { "meter", 1.0 },          { "mix", 100.0 }, { "power", 1.0 },     { "bypass", 0.0 } };

Values with(Values values, const Values& changes)
{
    for (const auto& [id, value] : changes)
        values[id] = value;
    return values;
}

// The values one block sent. Each parameter at most once, and each exactly as the parameter
// holds it: a float parameter's 0.1 steps are not exact in single precision, so within 1e-4.
void expectValues(const std::vector<Announcement>& sent, const Values& expected)
{
    Values got;
    for (const auto& value : sent)
        EXPECT_TRUE(got.emplace(value.id, value.value).second) << value.id << " was sent twice in one block";
    ASSERT_EQ(got.size(), expected.size()) << "parameters sent: " << sent.size();
    for (const auto& [id, value] : expected)
    {
        ASSERT_EQ(got.count(id), 1u) << id << " was not sent";
        EXPECT_NEAR(got[id], value, 1e-4) << id;
    }
}

class Lv2Parameters : public testing::Test
{
protected:
    BuiltBundle bundle;
};

// The first block of a new instance tells a host that never asks; a bare patch:Get tells a host
// that asks; each value comes as the type the description declares, so that a host reading the
// declared range reads the value; all eight fit the room the output port asks for, in one block.
TEST_F(Lv2Parameters, EveryValueComesInTheFirstBlockAndOnABareGet)
{
    PluginInstance plugin(bundle);
    const auto first = plugin.run();
    expectValues(first, defaults);
    for (const auto& value : first)
        EXPECT_EQ(bundle.urids().unmap(value.type), bundle.declaredRange(value.id)) << value.id;
    expectValues(plugin.run({ getEvery() }), defaults);
    EXPECT_TRUE(plugin.run().empty()) << "values were sent again unasked";
}

TEST_F(Lv2Parameters, AGetForOneParameterIsAnsweredWithThatValueAlone)
{
    PluginInstance plugin(bundle);
    plugin.run();
    for (const auto& [id, value] : defaults)
        expectValues(plugin.run({ getOne(id) }), { { id, value } });
}

// A value the host sets is not sent back (a host would take it for the user's edit, or a plug-in's
// own change), and a host that asks afterwards learns the value as the parameter holds it: on its
// steps and in its range.
struct HostSetting
{
    const char* name;
    Message message;
    const char* id;
    double holds;
};

class HostSets : public Lv2Parameters, public testing::WithParamInterface<HostSetting>
{};

TEST_P(HostSets, NothingComesBackAndAGetTellsTheValueHeld)
{
    const auto& setting = GetParam();
    PluginInstance plugin(bundle);
    plugin.run();
    EXPECT_TRUE(plugin.run({ setting.message }).empty()) << "the host's own value was sent back";
    expectValues(plugin.run({ getOne(setting.id) }), { { setting.id, setting.holds } });
}

const HostSetting hostSettings[] = {
    { "Gain41_5", setFloat("gain", 41.5f), "gain", 41.5 },
    { "GainOffItsStepsSnaps", setFloat("gain", 33.33f), "gain", 33.3 },
    { "EmphasisToAWholeNumber", setFloat("emphasis", 12.6f), "emphasis", 13.0 },
    { "MixAboveItsRangeClamps", setFloat("mix", 150.0f), "mix", 100.0 },
    { "Limit", setInt("compLimit", 1), "compLimit", 1.0 },
    { "MeterPlus4dB", setInt("meter", 2), "meter", 2.0 },
    { "PowerOff", setBool("power", false), "power", 0.0 },
    { "MasterBypassOn", setBool("bypass", true), "bypass", 1.0 },
};
INSTANTIATE_TEST_SUITE_P(Values, HostSets, testing::ValuesIn(hostSettings),
                         [](const auto& row) { return std::string(row.param.name); });

// A restore announces every value, not only those that changed: a host that shows the values
// has had nothing else since the first block. LV2 presets arrive the same way.
TEST_F(Lv2Parameters, ARestoredStateAnnouncesEveryValue)
{
    PluginInstance source(bundle);
    source.run();
    source.run({ setFloat("gain", 41.5f), setInt("compLimit", 1) });
    const auto saved = source.save();
    ASSERT_NE(saved, nullptr);

    PluginInstance plugin(bundle);
    plugin.run();
    plugin.restore(*saved);
    expectValues(plugin.run(), with(defaults, { { "gain", 41.5 }, { "compLimit", 1.0 } }));
}

// The framework's program presets name a program instead of a saved state; choosing one announces
// every value too (Quillon's single program leaves them as they are).
TEST_F(Lv2Parameters, AProgramPresetAnnouncesEveryValue)
{
    const auto text = std::string("@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                  "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                  "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                                  "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
                                  "<urn:quillon-test:program> a pset:Preset ;\n"
                                  "\tlv2:appliesTo <")
        + pluginUri + "> ;\n\tstate:state [ <" + pluginUri + ":Program> \"0\"^^xsd:int ] .\n";
    const State program(lilv_state_new_from_string(bundle.world(), bundle.urids().mapFeature(), text.c_str()));
    ASSERT_NE(program, nullptr);

    PluginInstance plugin(bundle);
    plugin.run({ setFloat("mix", 70.0f) });
    plugin.restore(*program);
    expectValues(plugin.run(), with(defaults, { { "mix", 70.0 } }));
}

// Each factory preset, loaded by lilv from the preset bundle as a host's preset menu loads it,
// into an instance that is running: the block after it announces that preset's eight values.
class FactoryPreset : public Lv2Parameters, public testing::WithParamInterface<presets::FactoryPreset>
{};

TEST_P(FactoryPreset, AnnouncesItsValuesWhenChosen)
{
    const auto& preset = GetParam();
    const auto uri = bundle.presetUri(preset.name);
    ASSERT_FALSE(uri.empty()) << "no preset \"" << preset.name << "\" in the preset bundle";
    LilvNode* node = lilv_new_uri(bundle.world(), uri.c_str());
    const State state(lilv_state_new_from_world(bundle.world(), bundle.urids().mapFeature(), node));
    lilv_node_free(node);
    ASSERT_NE(state, nullptr);

    Values expected;
    for (std::size_t i = 0; i < quillon::parameters::all.size(); ++i)
        expected[quillon::parameters::all[i].id] = preset.values[i];

    PluginInstance plugin(bundle);
    plugin.run();
    plugin.restore(*state);
    expectValues(plugin.run(), expected);
}

// A preset's name as a test's: its letters and digits.
std::string testName(const testing::TestParamInfo<presets::FactoryPreset>& row)
{
    std::string name;
    for (const char* c = row.param.name; *c != '\0'; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

INSTANTIATE_TEST_SUITE_P(Bundle, FactoryPreset, testing::ValuesIn(presets::all), testName);

// Atoms laid out by hand, as no forge would write them: a 32-bit word at a time.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values)
{
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::size_t at = 0;
    for (const auto value : values)
    {
        std::memcpy(bytes.data() + at, &value, 4);
        at += 4;
    }
    return bytes;
}

// A message the plug-in cannot use changes nothing and sends nothing, and the plug-in answers the
// next Get as before. The host's sequence ends at a guarded page, so a read past it faults.
struct IgnoredMessage
{
    const char* name;
    std::function<Message(UridMap&)> make;
};

class IgnoresMessage : public Lv2Parameters, public testing::WithParamInterface<IgnoredMessage>
{};

TEST_P(IgnoresMessage, ChangesAndSendsNothing)
{
    PluginInstance plugin(bundle);
    plugin.run();
    EXPECT_TRUE(plugin.run({ GetParam().make(bundle.urids()) }).empty());
    expectValues(plugin.run({ getEvery() }), defaults);
}

const IgnoredMessage ignoredMessages[] = {
    { "GetForAnUnknownParameter", [](UridMap&) { return getOne("nothing"); } },
    { "GetOfAnotherSubject",
      [](UridMap&)
      {
          return patchGet(
              [](LV2_Atom_Forge& forge, UridMap& urids)
              {
                  lv2_atom_forge_key(&forge, urids.patchSubject);
                  lv2_atom_forge_urid(&forge, urids.map("urn:quillon-test:another-plug-in"));
              });
      } },
    { "GetWhosePropertyIsANumber",
      [](UridMap&)
      {
          return patchGet(
              [](LV2_Atom_Forge& forge, UridMap& urids)
              {
                  lv2_atom_forge_key(&forge, urids.patchProperty);
                  lv2_atom_forge_int(&forge, 3);
              });
      } },
    { "SetOfAnUnknownParameter", [](UridMap&) { return setFloat("nothing", 1.0f); } },
    { "SetWithoutAValue",
      [](UridMap&)
      { return patchSet([](LV2_Atom_Forge& forge, UridMap& urids) { writeParameter(forge, urids, "gain"); }); } },
    { "SetToAString",
      [](UridMap&)
      {
          return patchSet(
              [](LV2_Atom_Forge& forge, UridMap& urids)
              {
                  writeParameter(forge, urids, "gain");
                  lv2_atom_forge_key(&forge, urids.patchValue);
                  lv2_atom_forge_string(&forge, "50", 2);
              });
      } },
    { "SetToNaN", [](UridMap&) { return setFloat("gain", std::numeric_limits<float>::quiet_NaN()); } },
    { "SetToInfinity", [](UridMap&) { return setFloat("gain", std::numeric_limits<float>::infinity()); } },
    { "NotAnObject",
      [](UridMap& urids) {
          return rawEvent(words({ 4, urids.atomInt, 7, 0 }));
      } },
    // An object whose atom holds no object body: its type would be read past the sequence.
    { "ObjectWithoutABody",
      [](UridMap& urids) {
          return rawEvent(words({ 0, urids.atomObject }));
      } },
    // A Get whose atom claims 64 bytes where the sequence ends after 8.
    { "EventPastTheEndOfTheSequence",
      [](UridMap& urids) {
          return rawEvent(words({ 64, urids.atomObject, 0, urids.patchGet }));
      } },
    // A Set whose value claims 64 bytes where the object ends after its header.
    { "ValuePastTheEndOfTheObject",
      [](UridMap& urids) {
          return rawEvent(words({ 24, urids.atomObject, 0, urids.patchSet, urids.patchValue, 0, 64, urids.atomFloat }));
      } },
    // A Set whose parameter is a URID atom with no URID in it, at the end of the sequence.
    { "ParameterCutShort",
      [](UridMap& urids)
      {
          float fifty = 50.0f;
          std::uint32_t bits = 0;
          std::memcpy(&bits, &fifty, 4);
          return rawEvent(words({ 48, urids.atomObject, 0, urids.patchSet, urids.patchValue, 0, 4, urids.atomFloat,
                                  bits, 0, urids.patchProperty, 0, 0, urids.atomUrid }));
      } },
};
INSTANTIATE_TEST_SUITE_P(Messages, IgnoresMessage, testing::ValuesIn(ignoredMessages),
                         [](const auto& row) { return std::string(row.param.name); });

// A host that gives the output port less room than its description asks for still learns every
// value: what does not fit follows in the next blocks, and nothing is written past the room.
TEST_F(Lv2Parameters, ValuesThatDoNotFitFollowInTheNextBlocks)
{
    // The host's size field leaves out the atom's own header, and the sequence's header comes
    // first: room for three patch:Sets of 72 bytes each.
    constexpr std::uint32_t atomHeader = 8, sequenceHeader = 16, patchSet = 72;
    PluginInstance plugin(bundle, atomHeader + sequenceHeader + 3 * patchSet);
    std::vector<Announcement> sent;
    for (int block = 0; block < 3; ++block)
    {
        const auto values = plugin.run();
        EXPECT_LE(values.size(), 3u);
        sent.insert(sent.end(), values.begin(), values.end());
    }
    expectValues(sent, defaults);
}

} // namespace
