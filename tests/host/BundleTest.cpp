// SPDX-License-Identifier: AGPL-3.0-or-later
// The built bundle as a host sees it: factory, classes, buses, parameters, latency, audio.
#include "tools/hostkit/BuiltFiles.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/hostkit/ProgramLists.h"

#include <public.sdk/source/vst/hosting/module.h>

#include <gtest/gtest.h>

#include <array>

namespace
{
const juce::String bundle = quillon::host::builtFile(QUILLON_BUILT_BUNDLE).getFullPathName();

std::array<std::uint8_t, 16> classId(std::array<std::uint8_t, 4> type)
{
    return { 0xAB, 0xCD, 0xEF, 0x01, type[0], type[1], type[2], type[3], 'O', 'r', 'v', 'n', 'Q', 'w', 'l', 'n' };
}

std::array<std::uint8_t, 16> bytesOf(const VST3::UID& uid)
{
    std::array<std::uint8_t, 16> bytes {};
    std::copy(std::begin(uid.data()), std::end(uid.data()), bytes.begin());
    return bytes;
}

// The bundle's binary, loaded and entered with the SDK's own hosting classes, as a DAW does.
VST3::Hosting::Module::Ptr loadModule()
{
    std::string error;
    auto module = VST3::Hosting::Module::create(bundle.toStdString(), error);
    EXPECT_NE(module, nullptr) << error;
    return module;
}

std::unique_ptr<juce::AudioPluginInstance> load(double rate, int channels, int block)
{
    juce::String error;
    auto plugin = quillon::host::loadVst3(bundle, rate, block, error);
    EXPECT_NE(plugin, nullptr) << error;
    if (plugin != nullptr)
    {
        EXPECT_TRUE(quillon::host::preparePlugin(*plugin, rate, block, channels, error)) << error;
    }
    return plugin;
}
} // namespace

TEST(Bundle, FactoryDescribesTheComponentAndTheController)
{
    const auto module = loadModule();
    ASSERT_NE(module, nullptr);
    const auto info = module->getFactory().info();
    EXPECT_EQ(info.vendor(), "Orvane Sound");
    EXPECT_EQ(info.email(), "");
    EXPECT_EQ(info.flags(), 16);
    const auto classes = module->getFactory().classInfos();
    ASSERT_EQ(classes.size(), 2u);

    const char* categories[] = { "Audio Module Class", "Component Controller Class" };
    const std::array<std::uint8_t, 16> ids[] = { classId({ 0x91, 0x82, 0xFA, 0xEB }),
                                                 classId({ 0x12, 0x34, 0xAB, 0xCD }) };
    for (size_t i = 0; i < 2; ++i)
    {
        const auto& c = classes[i];
        EXPECT_EQ(bytesOf(c.ID()), ids[i]) << c.ID().toString(false);
        EXPECT_EQ(c.category(), categories[i]);
        EXPECT_EQ(c.name(), "Quillon");
        EXPECT_EQ(c.vendor(), "Orvane Sound");
        EXPECT_EQ(c.version(), "0.1.2");
        EXPECT_EQ(c.sdkVersion(), "VST 3.7.12");
        EXPECT_EQ(c.subCategoriesString(), "Fx|Dynamics");
        EXPECT_EQ(c.cardinality(), 0x7fffffff);
        EXPECT_EQ(c.classFlags(), 0u);
    }
}

// The plug-in has one program and no name for it: nothing to choose, so hosts are offered no
// program list (a list with one unnamed program fails Steinberg's validator).
TEST(Bundle, OneUnnamedProgramPublishesNoProgramList)
{
    const auto module = loadModule();
    ASSERT_NE(module, nullptr);
    quillon::host::ProgramListsInfo info;
    std::string error;
    ASSERT_TRUE(quillon::host::readProgramLists(module->getFactory(), info, error)) << error;
    ASSERT_TRUE(info.hasUnitInfo);
    EXPECT_EQ(info.rootUnitProgramListId, -1);
    EXPECT_TRUE(info.lists.empty()) << info.lists.front().programNames.size() << " programs in \""
                                    << info.lists.front().name << "\"";
}

TEST(Bundle, HostSeesBusesAndEightParametersUnderTheirStoredIds)
{
    auto plugin = load(48000.0, 2, 512);
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->getName(), "Quillon");
    EXPECT_EQ(plugin->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(plugin->getBus(false, 0)->getName(), "Output");

    const std::pair<const char*, const char*> expected[] = { { "peakReduction", "Peak Reduct" },
                                                             { "gain", "Gain" },
                                                             { "compLimit", "Comp/Limit" },
                                                             { "emphasis", "Emphasis" },
                                                             { "meter", "Meter" },
                                                             { "mix", "Mix" },
                                                             { "power", "Power" },
                                                             { "bypass", "Master Bypass" } };
    const auto& params = plugin->getParameters();
    ASSERT_EQ(params.size(), 8);
    for (int i = 0; i < 8; ++i)
    {
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(params[i]);
        ASSERT_NE(hosted, nullptr);
        // Hosts store automation under the id JUCE's VST3 client derives from the identifier.
        EXPECT_EQ(hosted->getParameterID(),
                  juce::String(juce::VST3ClientExtensions::convertJuceParameterId(expected[i].first)));
        EXPECT_EQ(hosted->getName(64), expected[i].second);
    }
    EXPECT_EQ(plugin->getBypassParameter(), params[7]);
}

// 159 at 48 kHz; at 44.1 kHz the model is converted to, and the rate stage adds its filters.
TEST(Bundle, ReportsTheLatencyOfTheModelAndItsConversion)
{
    EXPECT_EQ(load(48000.0, 2, 512)->getLatencySamples(), 159);
    EXPECT_EQ(load(48000.0, 1, 512)->getLatencySamples(), 159);
    EXPECT_EQ(load(44100.0, 2, 512)->getLatencySamples(), 211);
}

TEST(Bundle, BypassedImpulseReturnsExactlyOneLatencyLater)
{
    auto plugin = load(48000.0, 2, 256);
    ASSERT_NE(plugin, nullptr);
    juce::String error;
    auto* bypass = quillon::host::findParameter(*plugin, "bypass");
    ASSERT_NE(bypass, nullptr);
    ASSERT_TRUE(quillon::host::setParameterFromText(*bypass, "On", error)) << error;

    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    std::vector<float> out;
    for (int block = 0; block < 2; ++block)
    {
        buffer.clear();
        if (block == 0)
            buffer.setSample(0, 0, 1.0f), buffer.setSample(1, 0, -0.5f);
        plugin->processBlock(buffer, midi);
        for (int i = 0; i < 256; ++i)
            out.push_back(buffer.getSample(1, i));
    }
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], i == 159 ? -0.5f : 0.0f) << i;
}
