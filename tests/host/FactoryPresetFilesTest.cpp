// SPDX-License-Identifier: AGPL-3.0-or-later
// The factory preset files that the build made, loaded into the built bundles the way hosts
// load them: each restores exactly its table's values in both formats, and a damaged file is
// refused with a reason and changes nothing.
#include "tests/host/RenderTestSupport.h"

#include "tools/hostkit/BuiltFiles.h"
#include "tools/hostkit/PluginState.h"
#include "tools/presets/FactoryPresets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

namespace
{
using namespace render_test;
namespace host = quillon::host;
namespace render = quillon::render;
namespace presets = quillon::presets;

const juce::File builtPresets = host::builtFile(QUILLON_BUILT_PRESETS);
const juce::File vst3Folder = builtPresets.getChildFile("vst3/presets/Orvane Sound/Quillon");
const juce::File lv2Folder = builtPresets.getChildFile("lv2/Quillon-Factory-Presets.lv2");

juce::File vst3File(const presets::FactoryPreset& preset)
{
    return vst3Folder.getChildFile(juce::String(preset.name) + ".vstpreset");
}

juce::File lv2File(const presets::FactoryPreset& preset)
{
    return lv2Folder.getChildFile(juce::String(preset.name).toLowerCase().replace(" ", "-") + ".ttl");
}

juce::MemoryBlock bytesOf(const juce::File& file)
{
    juce::MemoryBlock data;
    EXPECT_TRUE(file.loadFileAsData(data)) << file.getFullPathName();
    return data;
}

// The values the plug-in itself holds, read from the settings block it saves, by identifier.
std::map<juce::String, double> heldValues(juce::AudioPluginInstance& plugin)
{
    const auto block = host::pluginBlockOf(plugin);
    const auto xml = juce::AudioProcessor::getXmlFromBinary(block.getData(), static_cast<int>(block.getSize()));
    std::map<juce::String, double> values;
    if (xml != nullptr)
        for (const auto* param : xml->getChildWithTagNameIterator("PARAM"))
            values[param->getStringAttribute("id")] = param->getDoubleAttribute("value");
    return values;
}

void expectHoldsPreset(juce::AudioPluginInstance& plugin, const presets::FactoryPreset& preset)
{
    const auto held = heldValues(plugin);
    ASSERT_EQ(held.size(), quillon::parameters::all.size());
    for (size_t i = 0; i < quillon::parameters::all.size(); ++i)
    {
        const juce::String id(quillon::parameters::all[i].id);
        ASSERT_EQ(held.count(id), 1u) << id;
        // The parameters hold single-precision values, as the table does.
        EXPECT_EQ(static_cast<float>(held.at(id)), preset.values[i]) << id;
        // The host's side (the edit controller, or the LV2 host's parameters) agrees.
        auto* parameter = host::findParameter(plugin, id);
        ASSERT_NE(parameter, nullptr) << id;
        const auto& definition = quillon::parameters::all[i];
        const double hostValue =
            definition.minimum + parameter->getValue() * static_cast<double>(definition.maximum - definition.minimum);
        EXPECT_NEAR(hostValue, preset.values[i], 1e-4) << id;
    }
}

class FactoryPreset : public testing::TestWithParam<presets::FactoryPreset>
{};

// JUCE's VST3 preset loading, as a DAW's preset menu does it, into a fresh instance.
TEST_P(FactoryPreset, Vst3FileRestoresTheTableValues)
{
    auto plugin = preparedPlugin(2);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(host::applyVst3Preset(*plugin, bytesOf(vst3File(GetParam()))));
    expectHoldsPreset(*plugin, GetParam());
}

// The preset's Turtle handed to JUCE's LV2 hosting, which restores it through lilv as any
// lilv-based host restores a preset.
TEST_P(FactoryPreset, Lv2FileRestoresTheTableValues)
{
    auto plugin = preparedPlugin(2, 512, 48000.0, lv2Bundle);
    ASSERT_NE(plugin, nullptr);
    juce::String error;
    ASSERT_TRUE(host::loadStateFile(*plugin, lv2File(GetParam()), error)) << error;
    expectHoldsPreset(*plugin, GetParam());
}

// What quillon-render --preset does sets the same values as the files.
TEST_P(FactoryPreset, RenderJobPresetSetsTheTableValues)
{
    ScratchFolder folder;
    auto job = jobFor(juce::File(), juce::File());
    job.preset = &GetParam();
    job.render = false;
    job.stateOut = folder / "settings.quillon";
    render::RenderReport report;
    juce::String error;
    ASSERT_TRUE(render::runRenderJob(job, report, error)) << error;

    auto plugin = preparedPlugin(2);
    ASSERT_NE(plugin, nullptr);
    ASSERT_TRUE(host::loadStateFile(*plugin, job.stateOut, error)) << error;
    expectHoldsPreset(*plugin, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Files, FactoryPreset, testing::ValuesIn(presets::all),
                         [](const auto& row) { return rowName(row, row.param.name); });

// Hosts list whatever lies in the folders, so they must hold the table's presets and nothing else.
TEST(FactoryPresetFiles, FoldersHoldOneFilePerPresetAndNothingElse)
{
    juce::StringArray expectedVst3, expectedLv2 { "manifest.ttl" };
    for (const auto& preset : presets::all)
    {
        expectedVst3.add(vst3File(preset).getFileName());
        expectedLv2.add(lv2File(preset).getFileName());
    }
    for (auto [folder, expected] : { std::pair { vst3Folder, expectedVst3 }, std::pair { lv2Folder, expectedLv2 } })
    {
        juce::StringArray found;
        for (const auto& entry : juce::RangedDirectoryIterator(folder, false, "*", juce::File::findFilesAndDirectories))
            found.add(entry.getFile().getFileName());
        found.sort(false);
        expected.sort(false);
        EXPECT_EQ(found, expected) << folder.getFullPathName();
    }
}

struct DamagedPreset
{
    const char* name;
    std::function<juce::MemoryBlock(const juce::MemoryBlock& good)> damage;
    const char* reason;
    // The component's state is whole: JUCE's VST3 preset loading, which reads no further than
    // it needs, restores it (the settings are the preset's, unharmed).
    bool stateWhole = false;
};

juce::MemoryBlock firstBytes(const juce::MemoryBlock& good, size_t count) { return { good.getData(), count }; }

// The component state's root tag renamed, keeping the file's layout: same length, so the chunk
// list still points at it, but the settings are no longer Quillon's.
juce::MemoryBlock withForeignState(const juce::MemoryBlock& good)
{
    auto copy = good;
    auto* bytes = static_cast<char*>(copy.getData());
    const std::string tag = "QuillonState", other = "AnotherState";
    for (auto* at = std::search(bytes, bytes + copy.getSize(), tag.begin(), tag.end()); at != bytes + copy.getSize();
         at = std::search(at, bytes + copy.getSize(), tag.begin(), tag.end()))
        std::copy(other.begin(), other.end(), at);
    return copy;
}

class DamagedFactoryPreset : public testing::TestWithParam<DamagedPreset>
{};

// Through the host kit (quillon-render --state-in): refused with the reason, nothing changes.
// Through JUCE's VST3 preset loading, as a DAW loads it: whether or not the host refuses the
// file, the plug-in keeps its settings, unless the settings inside are whole.
TEST_P(DamagedFactoryPreset, IsRefusedWithAReasonAndChangesNothing)
{
    const auto& c = GetParam();
    const auto good = bytesOf(vst3File(presets::all.front()));
    ScratchFolder folder;
    const auto file = folder / "damaged.vstpreset";
    const auto damaged = c.damage(good);
    ASSERT_TRUE(damaged.isEmpty() ? file.create().wasOk() : file.replaceWithData(damaged.getData(), damaged.getSize()));

    auto plugin = preparedPlugin(2);
    ASSERT_NE(plugin, nullptr);
    const auto before = heldValues(*plugin);
    const auto shown = host::describeSettings(*plugin);

    juce::String error;
    EXPECT_FALSE(host::loadStateFile(*plugin, file, error));
    EXPECT_TRUE(error.contains("is not a VST3 preset of Quillon: ")) << error;
    EXPECT_TRUE(error.contains(c.reason)) << error;
    EXPECT_EQ(heldValues(*plugin), before);

    host::applyVst3Preset(*plugin, damaged);
    if (c.stateWhole)
        expectHoldsPreset(*plugin, presets::all.front());
    else
    {
        EXPECT_EQ(heldValues(*plugin), before);
        EXPECT_EQ(host::describeSettings(*plugin), shown);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedFactoryPreset,
    testing::Values(
        DamagedPreset { "empty", [](const juce::MemoryBlock&) { return juce::MemoryBlock(); },
                        "does not start as a VST3 preset does" },
        DamagedPreset { "cut inside the header", [](const juce::MemoryBlock& g) { return firstBytes(g, 30); },
                        "ends inside its header" },
        DamagedPreset { "cut inside the state", [](const juce::MemoryBlock& g) { return firstBytes(g, 120); },
                        "cut short" },
        DamagedPreset { "last byte missing", [](const juce::MemoryBlock& g) { return firstBytes(g, g.getSize() - 1); },
                        "cut short", true },
        // The edit controller's class id in place of the component's.
        DamagedPreset { "controller class id",
                        [](const juce::MemoryBlock& g)
                        {
                            auto copy = g;
                            copy.copyFrom("1234ABCD", 16, 8);
                            return copy;
                        },
                        "belongs to another plug-in" },
        DamagedPreset { "state of another plug-in", withForeignState, "its state is not Quillon's settings" }),
    [](const auto& row) { return rowName(row, row.param.name); });

} // namespace
