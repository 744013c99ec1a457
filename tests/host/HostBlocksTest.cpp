// SPDX-License-Identifier: AGPL-3.0-or-later
// The plug-in's own settings block inside the blocks each format's host keeps, read and written
// without the plug-in.
#include "tools/hostkit/HostBlocks.h"

#include "tests/support/FrameworkEnvelope.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
namespace host = quillon::host;

juce::MemoryBlock pluginBlock()
{
    juce::XmlElement state("QuillonState");
    state.setAttribute("version", 2);
    state.createNewChildElement("PARAM")->setAttribute("id", "gain");
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary(state, block);
    return block;
}

juce::MemoryBlock joined(const juce::MemoryBlock& a, const juce::MemoryBlock& b)
{
    auto result = a;
    result.append(b.getData(), b.getSize());
    return result;
}

struct ComponentCase
{
    const char* name;
    juce::MemoryBlock behind; // what the VST3 client wrote after the plug-in's block
};

class Vst3ComponentState : public testing::TestWithParam<ComponentCase>
{};

// The plug-in's block ends where its own length says, so whatever the VST3 client keeps behind
// it (JUCE 8.0.6 keeps a private section there, whose layout is its own business) is left alone.
TEST_P(Vst3ComponentState, YieldsExactlyThePluginsBlock)
{
    const auto block = pluginBlock();
    juce::MemoryBlock found;
    ASSERT_TRUE(host::pluginBlockFromVst3Component(joined(block, GetParam().behind), found));
    EXPECT_EQ(found, block);
}

juce::MemoryBlock juce806PrivateSection()
{
    juce::MemoryOutputStream out;
    out.writeInt64(0);
    out.writeString("private");
    out.writeInt64(8);
    out.write("JUCEPrivateData", 15);
    return out.getMemoryBlock();
}

INSTANTIATE_TEST_SUITE_P(HostBlocks, Vst3ComponentState,
                         testing::Values(ComponentCase { "nothing", {} },
                                         ComponentCase { "juce_8_0_6_private_section", juce806PrivateSection() },
                                         ComponentCase { "other_bytes", juce::MemoryBlock("\x01\x02\x03", 3) }),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(HostBlocks, Vst3ComponentStateCutInsideThePluginsBlockIsRefused)
{
    const auto block = pluginBlock();
    for (size_t size : { size_t { 0 }, size_t { 8 }, block.getSize() / 2, block.getSize() - 1 })
    {
        juce::MemoryBlock found;
        EXPECT_FALSE(host::pluginBlockFromVst3Component(juce::MemoryBlock(block.getData(), size), found)) << size;
    }
}

// A text nested far deeper than any saved state, in the framework's envelope.
juce::MemoryBlock deeplyNestedBlock(const std::string& rootTag)
{
    std::string text = "<" + rootTag + ">";
    for (int i = 0; i < 1000000; ++i)
        text += "<a>";
    return quillon::testsupport::frameworkEnvelope(text);
}

// Preset and session files come from anywhere: a block nested a million levels deep is refused
// before the framework's parser, which recurses once per level, could run out of stack on it.
TEST(HostBlocks, BlocksNestedBeyondAnySavedStateAreRefusedUnparsed)
{
    EXPECT_FALSE(host::isPluginBlock(deeplyNestedBlock("QuillonState")));
    EXPECT_FALSE(host::isVst3HostBlock(deeplyNestedBlock("VST3PluginState")));
    juce::MemoryBlock found;
    EXPECT_FALSE(host::pluginBlockFromVst3HostBlock(deeplyNestedBlock("VST3PluginState"), found));
    EXPECT_TRUE(host::isPluginBlock(pluginBlock()));
    EXPECT_TRUE(host::isVst3HostBlock(host::vst3HostBlockFor(pluginBlock())));
}

// Text that Turtle must escape reaches a host's reader whole: the label and the URIs are written
// by serd, not pasted into the document.
TEST(HostBlocks, Lv2PresetReadsBackWithTextThatTurtleEscapes)
{
    const auto block = pluginBlock();
    const juce::String pluginUri = "https://example.org/plugins/quillon";
    const auto text = host::lv2PresetFor(block, pluginUri, pluginUri + "/presets/odd",
                                         "A \"quoted\" label \\ with a backslash\nand a second line");
    const juce::MemoryBlock document(text.toRawUTF8(), text.getNumBytesAsUTF8());
    juce::MemoryBlock found;
    juce::String uri;
    ASSERT_TRUE(host::pluginBlockFromLv2HostBlock(document, found, uri)) << text;
    EXPECT_EQ(found, block);
    EXPECT_EQ(uri, pluginUri);
}

TEST(HostBlocks, Lv2HostBlockCarriesThePluginsBlock)
{
    const auto block = pluginBlock();
    const juce::String pluginUri = "https://example.org/plugins/quillon";
    juce::MemoryBlock found;
    juce::String uri;
    ASSERT_TRUE(host::pluginBlockFromLv2HostBlock(host::lv2HostBlockFor(block, pluginUri), found, uri));
    EXPECT_EQ(found, block);
    EXPECT_EQ(uri, pluginUri);
}

} // namespace
