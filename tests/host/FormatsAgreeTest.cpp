// SPDX-License-Identifier: AGPL-3.0-or-later
// The VST3 and the LV2 build, each loaded through JUCE's hosting of its format, are one plug-in:
// the same parameters and latency, the same output sample for sample under the same settings
// and parameter changes, and settings saved through either restore through the other.
#include "tests/host/RenderTestSupport.h"

#include "tools/hostkit/PluginState.h"
#include "tools/hostkit/Render.h"
#include "tools/signals/Tones.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
using namespace render_test;
namespace host = quillon::host;
namespace render = quillon::render;
namespace signals = quillon::signals;

// The LV2 build's URI; the tests below build the LV2 parameter identifiers from it as "des:" + URI
// + ":" + id, and the hand-written state file names it both in lv2:appliesTo and in the
// StateString predicate.
constexpr const char* lv2Uri = "https://orvane-sound.example/plugins/quillon";

// The parameters as the plug-in declares them: identifier, name, range, default, and the
// value texts of the stepped ones.
struct DeclaredParameter
{
    const char* id;
    const char* name;
    double minimum, maximum, defaultValue;
    // The value texts in step order; left empty for continuous parameters, which are then checked
    // as non-discrete numbers over minimum to maximum instead.
    std::vector<const char*> choices;
};

// One row for each of the eight parameters the VST3 build reports. Stepped defaults are step
// indices, so "meter" defaults to index 1, its text "GR", and "power" to "On".
const std::vector<DeclaredParameter> declaredParameters {
    { "peakReduction", "Peak Reduct", 0, 100, 25, {} },
    { "gain", "Gain", 0, 100, 30, {} },
    { "compLimit", "Comp/Limit", 0, 1, 0, { "Comp", "Limit" } },
    { "emphasis", "Emphasis", 0, 100, 0, {} },
    { "meter", "Meter", 0, 2, 1, { "+10 dB", "GR", "+4 dB" } },
    { "mix", "Mix", 0, 100, 100, {} },
    { "power", "Power", 0, 1, 1, { "Off", "On" } },
    { "bypass", "Master Bypass", 0, 1, 0, { "Off", "On" } },
};

struct Builds
{
    // Either pointer can be null when a bundle fails to load, so each test asserts both before
    // use.
    std::unique_ptr<juce::AudioPluginInstance> vst3, lv2;
};

Builds prepareBoth(int blockSize, double sampleRate = 48000.0)
{
    // Both instances are prepared alike, stereo at the same block size and rate, so any difference
    // between them comes from the format. The rate defaults to 48 kHz, where the latency table
    // expects 159 samples.
    return { preparedPlugin(2, blockSize, sampleRate, bundle), preparedPlugin(2, blockSize, sampleRate, lv2Bundle) };
}

void apply(juce::AudioPluginInstance& plugin, const juce::String& setting)
{
    juce::String error;
    // A fatal assertion in a void helper returns from this helper only, so the calling test goes
    // on after a setting that failed, with the failure recorded and the setting text in the
    // message.
    ASSERT_TRUE(host::applySetting(plugin, setting, error)) << error << " (" << setting << ")";
}

// A number as the host shows it: VST3 shows the plug-in's own text ("25.0"), JUCE's LV2
// hosting the bare number ("25").
double shownNumber(juce::AudioProcessorParameter& p, float normalised)
{
    // Only the leading number of the shown text is parsed, so "25.0" from VST3 and "25" from LV2
    // both become 25.0 and compare equal.
    return p.getText(normalised, 64).getDoubleValue();
}

TEST(FormatsAgree, EveryParameterHasTheSameNameRangeDefaultAndSteps)
{
    auto builds = prepareBoth(512);
    ASSERT_NE(builds.vst3, nullptr);
    ASSERT_NE(builds.lv2, nullptr);
    // Exactly eight here; the LV2 count is checked apart below, because LV2 adds the host's bypass
    // switch as a ninth parameter.
    EXPECT_EQ(builds.vst3->getParameters().size(), 8);

    for (const auto& d : declaredParameters)
    {
        SCOPED_TRACE(d.id);
        for (auto* plugin : { builds.vst3.get(), builds.lv2.get() })
        {
            // Looked up by identifier in each build in turn, so one row of the table checks both
            // formats.
            auto* p = host::findParameter(*plugin, d.id);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->getName(64), d.name);
            if (d.choices.empty())
            {
                EXPECT_FALSE(p->isDiscrete());
                // The range is read back through the texts at normalised 0 and 1. For
                // peakReduction these show 0 and 100.
                EXPECT_EQ(shownNumber(*p, 0.0f), d.minimum);
                EXPECT_EQ(shownNumber(*p, 1.0f), d.maximum);
                EXPECT_EQ(shownNumber(*p, p->getDefaultValue()), d.defaultValue);
            }
            else
            {
                const int steps = static_cast<int>(d.choices.size());
                EXPECT_TRUE(p->isDiscrete());
                EXPECT_EQ(p->getNumSteps(), steps);
                for (int k = 0; k < steps; ++k)
                    EXPECT_EQ(p->getText(static_cast<float>(k) / static_cast<float>(steps - 1), 64), d.choices[k]);
                // The default as a normalised value is the declared index over steps-1: meter
                // gives 1/2 = 0.5, power gives 1/1 = 1.0, compLimit gives 0.
                EXPECT_EQ(p->getDefaultValue(), static_cast<float>(d.defaultValue / (steps - 1)));
            }
        }
        // LV2 knows each parameter by the plug-in's URI and its identifier.
        auto* lv2 = dynamic_cast<juce::HostedAudioProcessorParameter*>(host::findParameter(*builds.lv2, d.id));
        ASSERT_NE(lv2, nullptr);
        // For gain this is "des:" followed by the URI and ":gain".
        EXPECT_EQ(lv2->getParameterID(), juce::String("des:") + lv2Uri + ":" + d.id);
    }

    // Besides its eight parameters an LV2 host has its own bypass switch: the plug-in's
    // lv2:enabled port, which drives Master Bypass as a VST3 host's bypass does.
    EXPECT_EQ(builds.lv2->getParameters().size(), 9);
    // On the LV2 instance the bypass parameter is the host's own switch, known by the port symbol
    // "enabled", and not the plug-in's "bypass" parameter.
    auto* hostBypass = dynamic_cast<juce::HostedAudioProcessorParameter*>(builds.lv2->getBypassParameter());
    ASSERT_NE(hostBypass, nullptr);
    EXPECT_EQ(hostBypass->getParameterID(), "sym:enabled");
    // In VST3 the host's bypass is the plug-in's Master Bypass itself, so the two pointers must be
    // equal.
    EXPECT_EQ(builds.vst3->getBypassParameter(), host::findParameter(*builds.vst3, "bypass"));
}

struct LatencyCase
{
    double sampleRate;
    // The latency in samples that both builds must report after being prepared at this rate.
    int expected;
};

class FormatsAgreeOnLatency : public testing::TestWithParam<LatencyCase>
{};

TEST_P(FormatsAgreeOnLatency, AtTheModelsRateAndConverted)
{
    auto builds = prepareBoth(512, GetParam().sampleRate);
    ASSERT_NE(builds.vst3, nullptr);
    ASSERT_NE(builds.lv2, nullptr);
    // Both formats must report the same latency at each rate. 48 kHz is the model's own rate; the
    // other two rates pass through conversion and report more.
    EXPECT_EQ(builds.vst3->getLatencySamples(), GetParam().expected);
    EXPECT_EQ(builds.lv2->getLatencySamples(), GetParam().expected);
}

// Each row is named after its sample rate printed with no decimals, for example "44100".
INSTANTIATE_TEST_SUITE_P(FormatsAgree, FormatsAgreeOnLatency,
                         testing::Values(LatencyCase { 48000.0, 159 }, LatencyCase { 44100.0, 211 },
                                         LatencyCase { 96000.0, 446 }),
                         [](const auto& row) { return rowName(row, juce::String(row.param.sampleRate, 0)); });

// Settings a user might change while the song plays, each applied before the first block that
// starts at or after its sample.
struct Change
{
    // The setting is applied before the first block whose start is at or after this sample.
    int sample;
    const char* setting;
};

// From 1500 on, a change comes every 2000 samples. Bypass and power are each switched on and later
// off again, and the mode is switched back and forth. All of it falls within the 30000 samples
// rendered, the last change at 27500.
const std::vector<Change> changes {
    { 0, "gain=41.5" },
    { 1500, "peakReduction=60" },
    { 3500, "compLimit=Limit" },
    { 5500, "emphasis=40" },
    { 7500, "mix=70" },
    { 9500, "bypass=On" },
    { 11500, "bypass=Off" },
    { 13500, "power=Off" },
    { 15500, "power=On" },
    { 17500, "peakReduction=100" },
    { 19500, "compLimit=Comp" },
    { 21500, "meter=+4 dB" },
    { 23500, "peakReduction=12.3" },
    { 25500, "mix=100" },
    { 27500, "gain=30" },
};

// Loud and quiet music-like material, different on the two channels.
juce::AudioBuffer<float> material(int samples)
{
    // A fixed seed makes the material the same on every run.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    juce::AudioBuffer<float> audio(2, samples);
    for (int i = 0; i < samples; ++i)
    {
        // The level changes every 9000 samples: 0.08 for 0 to 8999, 0.7 for 9000 to 17999, 0.08
        // again, then 0.7 from 27000. The compressor therefore works on both quiet and loud
        // passages.
        const float level = (i / 9000) % 2 == 1 ? 0.7f : 0.08f;
        // The two channels get different frequencies (0.031 and 0.047 radians per sample) and
        // separate noise draws, so they differ.
        audio.setSample(0, i, level * std::sin(0.031f * static_cast<float>(i)) + noise(random));
        audio.setSample(1, i, level * std::sin(0.047f * static_cast<float>(i)) + noise(random));
    }
    return audio;
}

juce::AudioBuffer<float> renderWithChanges(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input,
                                           int blockSize)
{
    // The output starts as a copy of the input and is processed in place, one block after another.
    juce::AudioBuffer<float> output(input);
    juce::MidiBuffer midi;
    for (int start = 0; start < input.getNumSamples(); start += blockSize)
    {
        // The window from start - blockSize (exclusive) to start (inclusive) catches each change
        // exactly once. At block size 512, the change at 1500 is applied before the block at 1536,
        // because 1500 > 1024 and 1500 ≤ 1536. At block size 1, each change lands on its own
        // sample.
        for (const auto& c : changes)
            if (c.sample <= start && c.sample > start - blockSize)
                apply(plugin, c.setting);
        // The last block is cut to what is left. At block size 1024, 30000 samples end with a
        // block of 30000 - 29·1024 = 304 samples.
        const int n = std::min(blockSize, input.getNumSamples() - start);
        // This buffer refers to the output's own channel data from start for n samples, so
        // processBlock writes straight into the result. It assumes two channels.
        juce::AudioBuffer<float> view(output.getArrayOfWritePointers(), 2, start, n);
        plugin.processBlock(view, midi);
    }
    return output;
}

struct AudioCase
{
    const char* name;
    double sampleRate;
    int blockSize;
};

class FormatsAgreeOnAudio : public testing::TestWithParam<AudioCase>
{};

TEST_P(FormatsAgreeOnAudio, OutputIsBitIdenticalUnderTheSameParameterChanges)
{
    const int blockSize = GetParam().blockSize;
    auto builds = prepareBoth(blockSize, GetParam().sampleRate);
    ASSERT_NE(builds.vst3, nullptr);
    ASSERT_NE(builds.lv2, nullptr);
    // 30000 samples reach past the last change at 27500.
    const auto input = material(30000);
    const auto vst3 = renderWithChanges(*builds.vst3, input, blockSize);
    const auto lv2 = renderWithChanges(*builds.lv2, input, blockSize);
    // -1 from firstDifference means no sample differs between the two renders.
    EXPECT_EQ(firstDifference(vst3, lv2), -1);
    // The changes reached both: the output is neither the input nor silence.
    EXPECT_NE(firstDifference(vst3, input), -1);
    EXPECT_GT(vst3.getMagnitude(0, vst3.getNumSamples()), 0.1f);
}

// At 48 kHz and where the model is converted to it.
INSTANTIATE_TEST_SUITE_P(FormatsAgree, FormatsAgreeOnAudio,
                         testing::Values(AudioCase { "block512", 48000.0, 512 }, AudioCase { "block1", 48000.0, 1 },
                                         AudioCase { "block97", 48000.0, 97 }, AudioCase { "block1024", 48000.0, 1024 },
                                         AudioCase { "at44k1block97", 44100.0, 97 },
                                         AudioCase { "at96kblock1024", 96000.0, 1024 }),
                         [](const auto& row) { return std::string(row.param.name); });

// The renderer's whole path, files in and out, through either bundle.
TEST(FormatsAgree, RenderedFilesAreIdentical)
{
    ScratchFolder folder;
    // One second of stereo, 48000 samples, written as a 24-bit WAV at 48 kHz.
    writeAudio(folder / "in.wav", gridNoise(2, 48000, 24, 0.6f), 48000.0, 24);
    // The same job runs through each bundle; only the bundle path and the output name change.
    for (const auto& [bundlePath, name] : { std::pair { bundle, "vst3.wav" }, std::pair { lv2Bundle, "lv2.wav" } })
    {
        auto job = jobFor(folder / "in.wav", folder / name);
        job.bundle = bundlePath;
        // A 32-bit output is written as floating point, as the round-trip cases show, so the
        // comparison sees the plug-in's samples without a cut to 24 bits.
        job.bits = 32;
        job.settings = { "peakReduction=70", "compLimit=Limit", "gain=45", "emphasis=25" };
        render::RenderReport report;
        juce::String error;
        ASSERT_TRUE(render::runRenderJob(job, report, error)) << error;
        // The renderer reports the 48 kHz latency from the table.
        EXPECT_EQ(report.latencySamples, 159);
    }
    const auto vst3 = readAudio(folder / "vst3.wav");
    const auto lv2 = readAudio(folder / "lv2.wav");
    // The output is as long as the input, so the latency reported has been taken off.
    EXPECT_EQ(vst3.audio.getNumSamples(), 48000);
    EXPECT_EQ(firstDifference(vst3.audio, lv2.audio), -1);
}

struct CrossingCase
{
    // Whether the LV2 build saves and the VST3 build restores, or the other way round.
    bool fromLv2;
    // The extension chooses which kind of file saveStateFile writes and loadStateFile reads, so
    // each direction is tried with both kinds.
    const char* fileName;
};

class StateCrossesFormats : public testing::TestWithParam<CrossingCase>
{};

// Saved through one build and restored through the other: the plug-in then holds the same
// settings block, byte for byte, and sounds the same.
TEST_P(StateCrossesFormats, SettingsArriveWithTheSameBytesAndSound)
{
    const auto c = GetParam();
    ScratchFolder folder;
    auto builds = prepareBoth(512);
    ASSERT_NE(builds.vst3, nullptr);
    ASSERT_NE(builds.lv2, nullptr);
    auto& from = c.fromLv2 ? *builds.lv2 : *builds.vst3;
    auto& to = c.fromLv2 ? *builds.vst3 : *builds.lv2;
    // Every parameter is moved off its default, including power and bypass. A restore that dropped
    // any one of them would therefore show in the bytes compared below.
    for (const char* s : { "gain=41.5", "compLimit=Limit", "peakReduction=60", "mix=80", "meter=+4 dB", "emphasis=13",
                           "power=Off", "bypass=On" })
        apply(from, s);

    juce::String error;
    const auto file = folder / c.fileName;
    ASSERT_TRUE(host::saveStateFile(from, file, error)) << error;
    // The file crosses between formats here: saved by one build, loaded by the other.
    ASSERT_TRUE(host::loadStateFile(to, file, error)) << error;

    // Both builds are saved again in the .quillon form, so the two blocks can be compared in one
    // form whichever kind of file crossed.
    ASSERT_TRUE(host::saveStateFile(from, folder / "from.quillon", error)) << error;
    ASSERT_TRUE(host::saveStateFile(to, folder / "to.quillon", error)) << error;
    juce::MemoryBlock fromBlock, toBlock;
    ASSERT_TRUE((folder / "from.quillon").loadFileAsData(fromBlock));
    ASSERT_TRUE((folder / "to.quillon").loadFileAsData(toBlock));
    EXPECT_EQ(fromBlock, toBlock);
    // Skips the first eight bytes and the last byte. In the framework's binary XML form these are
    // the header (magic number and length) and the closing null, which leaves the XML text.
    const auto text = juce::String::fromUTF8(static_cast<const char*>(toBlock.getData()) + 8,
                                             static_cast<int>(toBlock.getSize()) - 9);
    // Values are stored as plain numbers: gain as 41.5, and bypass On as 1.0.
    EXPECT_TRUE(text.contains("<PARAM id=\"gain\" value=\"41.5\"/>")) << text;
    EXPECT_TRUE(text.contains("<PARAM id=\"bypass\" value=\"1.0\"/>")) << text;

    // Heard with power and bypass back on, so that the model runs with the other settings.
    for (auto* plugin : { &from, &to })
        for (const char* s : { "power=On", "bypass=Off" })
            apply(*plugin, s);
    const auto tone = signals::makeTone({ { "", 0.3, -30.0 }, { "", 0.3, -3.0 } }, 48000.0, 2);
    // Both builds render the same tone at block size 512 and must agree on every sample.
    EXPECT_EQ(firstDifference(host::renderBuffer(from, tone, 512), host::renderBuffer(to, tone, 512)), -1);
}

// Four rows: each direction, once with each kind of file.
INSTANTIATE_TEST_SUITE_P(
    FormatsAgree, StateCrossesFormats,
    testing::Values(CrossingCase { false, "settings.quillon" }, CrossingCase { true, "settings.quillon" },
                    CrossingCase { false, "project-block.state" }, CrossingCase { true, "project-block.state" }),
    [](const auto& row)
    { return rowName(row, juce::String(row.param.fromLv2 ? "lv2 to vst3 " : "vst3 to lv2 ") + row.param.fileName); });

struct RefusedCase
{
    const char* name;
    // Builds the bad file's bytes from a good LV2 state file that the plug-in saved itself.
    std::function<juce::MemoryBlock(const juce::MemoryBlock& goodLv2HostBlock)> bytes;
    // A piece of text the error message must contain.
    const char* errorPart;
};

class Lv2RefusesBadSettings : public testing::TestWithParam<RefusedCase>
{};

TEST_P(Lv2RefusesBadSettings, AndChangesNothing)
{
    const auto& c = GetParam();
    ScratchFolder folder;
    auto plugin = preparedPlugin(2, 512, 48000.0, lv2Bundle);
    ASSERT_NE(plugin, nullptr);
    juce::String error;
    // The good file is saved before gain is changed. A refused load that still applied any of it
    // would put gain back to 30, and the comparison of settings would catch that.
    ASSERT_TRUE(host::saveStateFile(*plugin, folder / "good.state", error)) << error;
    juce::MemoryBlock good;
    ASSERT_TRUE((folder / "good.state").loadFileAsData(good));
    apply(*plugin, "gain=41.5");
    const auto before = host::describeSettings(*plugin);

    const auto file = folder / c.name;
    const auto bytes = c.bytes(good);
    // The empty case makes a zero-length file with create(), so a file exists to be refused. The
    // other cases write their bytes.
    ASSERT_TRUE(bytes.isEmpty() ? file.create().wasOk() : file.replaceWithData(bytes.getData(), bytes.getSize()));
    EXPECT_FALSE(host::loadStateFile(*plugin, file, error));
    EXPECT_TRUE(error.contains(c.errorPart)) << error;
    // Refusal must leave every setting as it was, gain=41.5 included.
    EXPECT_EQ(host::describeSettings(*plugin), before);
}

juce::MemoryBlock replaced(const juce::MemoryBlock& block, const char* from, const char* to)
{
    // The whole block is treated as text and every occurrence of from is replaced.
    const auto text = block.toString().replace(from, to);
    return juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8());
}

// The cases in order: empty; the URI changed everywhere, so the file applies to another plug-in;
// the " ." that closes the state's bracket dropped, which breaks the Turtle; an "x" put before the
// base64 block; and LV2 state saved under a .vstpreset name.
INSTANTIATE_TEST_SUITE_P(
    FormatsAgree, Lv2RefusesBadSettings,
    testing::Values(
        RefusedCase { "empty.state", [](const juce::MemoryBlock&) { return juce::MemoryBlock(); },
                      "is not a settings file" },
        RefusedCase { "other-plugin.state",
                      [](const juce::MemoryBlock& g) { return replaced(g, "plugins/quillon", "plugins/other"); },
                      "settings of another LV2 plug-in" },
        RefusedCase { "broken-turtle.state", [](const juce::MemoryBlock& g) { return replaced(g, "] .", "] "); },
                      "is not a settings file" },
        RefusedCase { "damaged-block.state",
                      [](const juce::MemoryBlock& g) { return replaced(g, "StateString> \"", "StateString> \"x"); },
                      "is not a settings file" },
        RefusedCase { "preset.vstpreset", [](const juce::MemoryBlock& g) { return g; },
                      "is not a VST3 preset of Quillon that the LV2 build can read" }),
    [](const auto& row) { return rowName(row, row.param.name); });

// An LV2 host that saves through lilv (Ardour does) writes the state file as its own subject,
// <>, which means the file only when the file is read as a file. Both builds take it.
TEST(FormatsAgree, StateFileSavedByAnLv2HostRestoresIntoBothBuilds)
{
    ScratchFolder folder;
    auto builds = prepareBoth(512);
    ASSERT_NE(builds.vst3, nullptr);
    ASSERT_NE(builds.lv2, nullptr);
    // The settings are made on the VST3 build; its .quillon block is what the hand-written LV2
    // file carries.
    for (const char* s : { "gain=41.5", "compLimit=Limit", "emphasis=13", "bypass=On" })
        apply(*builds.vst3, s);
    juce::String error;
    ASSERT_TRUE(host::saveStateFile(*builds.vst3, folder / "set.quillon", error)) << error;
    juce::MemoryBlock block;
    ASSERT_TRUE((folder / "set.quillon").loadFileAsData(block));

    const juce::String uri(lv2Uri);
    // The space in the name checks that <> still resolves to this file when its path has a
    // character that a URI must escape.
    const auto state = folder / "state with space.ttl";
    // The document is written by hand the way such a host writes it: the subject <>, lv2:appliesTo
    // naming the plug-in, and the block in base64 under the URI's StateString predicate.
    ASSERT_TRUE(state.replaceWithText("@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
                                      "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                                      "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                      "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n\n"
                                      "<>\n\ta pset:Preset ;\n\tlv2:appliesTo <"
                                      + uri + "> ;\n\tstate:state [\n\t\t<" + uri + ":StateString> \""
                                      + block.toBase64Encoding() + "\"\n\t] .\n"));

    for (auto* plugin : { builds.vst3.get(), builds.lv2.get() })
    {
        ASSERT_TRUE(host::loadStateFile(*plugin, state, error)) << error;
        ASSERT_TRUE(host::saveStateFile(*plugin, folder / "restored.quillon", error)) << error;
        juce::MemoryBlock restored;
        ASSERT_TRUE((folder / "restored.quillon").loadFileAsData(restored));
        // After loading the Turtle file, each build must save exactly the bytes the VST3 build
        // saved first.
        EXPECT_EQ(restored, block) << plugin->getPluginDescription().pluginFormatName;
    }
}

TEST(FormatsAgree, Lv2BuildSavesNoVst3Preset)
{
    ScratchFolder folder;
    auto plugin = preparedPlugin(2, 512, 48000.0, lv2Bundle);
    ASSERT_NE(plugin, nullptr);
    juce::String error;
    // The LV2 build refuses to save a .vstpreset, names the extension it wants, and leaves the
    // folder empty.
    EXPECT_FALSE(host::saveStateFile(*plugin, folder / "x.vstpreset", error));
    EXPECT_TRUE(error.contains("name a .quillon file")) << error;
    EXPECT_TRUE(folder.names().isEmpty());
}

// Master Bypass is the plug-in's own parameter in LV2 too: set by the host's parameter or a
// restored state it stays set while audio runs, and the host's own switch still drives it.
TEST(FormatsAgree, Lv2MasterBypassHoldsAndFollowsTheHostsSwitch)
{
    // A block size of 256; two blocks give 512 samples, more than the 159-sample latency, so a
    // bypassed impulse comes back within the two blocks.
    auto plugin = preparedPlugin(2, 256, 48000.0, lv2Bundle);
    ASSERT_NE(plugin, nullptr);
    auto* bypass = host::findParameter(*plugin, "bypass");
    ASSERT_NE(bypass, nullptr);
    // Sends a single 1.0 at sample 0 of the left channel in the first of two cleared blocks. It
    // returns where an exact 1.0 reappears, counted from the first block, or -1 if none does.
    auto impulseReturnsAt = [&]
    {
        juce::AudioBuffer<float> buffer(2, 256);
        juce::MidiBuffer midi;
        int at = -1;
        for (int block = 0; block < 2; ++block)
        {
            buffer.clear();
            if (block == 0)
                buffer.setSample(0, 0, 1.0f);
            plugin->processBlock(buffer, midi);
            for (int i = 0; i < 256; ++i)
                if (buffer.getSample(0, i) == 1.0f)
                    at = block * 256 + i;
        }
        return at;
    };

    struct Step
    {
        const char* how;
        std::function<void()> set;
        const char* expected;
    };
    // Each way of switching is tried on and then off. Each step starts from the state the previous
    // one left.
    const Step steps[] = {
        { "plug-in's parameter on", [&] { apply(*plugin, "bypass=On"); }, "On" },
        { "plug-in's parameter off", [&] { apply(*plugin, "bypass=Off"); }, "Off" },
        { "host's switch on", [&] { plugin->getBypassParameter()->setValueNotifyingHost(1.0f); }, "On" },
        { "host's switch off", [&] { plugin->getBypassParameter()->setValueNotifyingHost(0.0f); }, "Off" },
    };
    for (const auto& step : steps)
    {
        step.set();
        // Bypassed, the impulse comes back untouched one latency later; modelled, it does not.
        EXPECT_EQ(impulseReturnsAt(), juce::String(step.expected) == "On" ? 159 : -1) << step.how;
        // Whichever way the switch was thrown, the plug-in's own parameter must show the same
        // state.
        EXPECT_EQ(bypass->getCurrentValueAsText(), step.expected) << step.how;
    }
}

} // namespace
