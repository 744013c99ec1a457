// SPDX-License-Identifier: AGPL-3.0-or-later
// The editor as a host shows it: opened through the VST3 view interface in a real window on
// an X server (Xvfb), with its pixels read back from the server. Nothing here calls into the
// editor: every change on screen comes from the plug-in's own timer and painting.
#include "tests/host/window/EditorPictures.h"
#include "tools/hostkit/BuiltFiles.h"
#include "tools/hostkit/PluginHost.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
const juce::String bundle = quillon::host::builtFile(QUILLON_BUILT_BUNDLE).getFullPathName();
using namespace editor_pictures;

class EditorWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xscreen::displayAvailable()) << "no X display: run this test under xvfb-run";
        juce::String error;
        plugin = quillon::host::loadVst3(bundle, 48000.0, 512, error);
        ASSERT_NE(plugin, nullptr) << error;
        ASSERT_TRUE(quillon::host::preparePlugin(*plugin, 48000.0, 512, 2, error)) << error;
        editor.reset(plugin->createEditorIfNeeded());
        ASSERT_NE(editor, nullptr);
        editor->setTopLeftPosition(20, 20);
        editor->addToDesktop(0);
        editor->setVisible(true);
        ASSERT_NE(editor->getPeer(), nullptr);
        waitUntilShown(painted); // the plug-in maps its view and paints its first frame
    }

    void TearDown() override
    {
        editor.reset();
        plugin.reset();
    }

    void runMessages(int milliseconds) { juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds); }

    std::uintptr_t window() const { return reinterpret_cast<std::uintptr_t>(editor->getPeer()->getNativeHandle()); }
    Picture grab() const { return editor_pictures::grab(window()); }

    template <typename Condition>
    Picture waitUntilShown(Condition shown)
    {
        return editor_pictures::waitUntilShown([this] { return grab(); }, shown);
    }
    Picture waitForChangeIn(const Picture& before, Area area)
    {
        return waitUntilShown([&](const Picture& now) { return anyChangeIn(before, now, area); });
    }

    void setFromHost(const char* id, float normalised)
    {
        auto* parameter = quillon::host::findParameter(*plugin, id);
        ASSERT_NE(parameter, nullptr) << id;
        parameter->setValue(normalised);
    }

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

TEST_F(EditorWindow, IsAFixedThousandByThreeHundredSixtyWindow)
{
    EXPECT_EQ(editor->getWidth(), editorWidth);
    EXPECT_EQ(editor->getHeight(), editorHeight);
    EXPECT_FALSE(editor->isResizable()) << "the view tells the host it can be resized";

    // The plug-in's own windows on the server, inside the host's: all of them 1000 x 360.
    const auto expectPlugInWindowsAtTheirSize = [&](const char* when)
    {
        int found = 0;
        for (const auto& box : xscreen::innerWindows(window()))
            if (box.width > 1 || box.height > 1)
            {
                ++found;
                EXPECT_EQ(Area(box.width, box.height), Area(editorWidth, editorHeight)) << when;
            }
        EXPECT_GT(found, 0) << "no plug-in window " << when;
    };
    expectPlugInWindowsAtTheirSize("when opened");

    editor->setSize(1200, 500); // a host dragging its window's corner
    runMessages(300);
    expectPlugInWindowsAtTheirSize("after the host tried to resize it");
}

// Each parameter, moved from the host, shows where its own control and readout are and
// nowhere else; put back, the window is as it was. The readouts are painted by the editor's
// timer alone, so a changed readout also shows that the timer runs.
struct ShownParameter
{
    const char* id;
    float normalised;
    float defaultNormalised;
    Area control;
    Area readout; // empty: the control is all there is to see
};

const ShownParameter shownParameters[] = {
    { "gain", 0.755f, 0.30f, { 194, 119, 92, 92 }, { 214, 233, 52, 15 } },
    { "peakReduction", 0.604f, 0.25f, { 710, 119, 92, 92 }, { 730, 233, 52, 15 } },
    { "emphasis", 0.47f, 0.0f, { 103, 234, 52, 52 }, { 109, 300, 39, 14 } },
    { "mix", 0.33f, 1.0f, { 474, 259, 52, 52 }, { 474, 321, 52, 14 } },
    { "meter", 0.0f, 0.5f, { 880, 135, 60, 60 }, { 875, 199, 70, 14 } },
    { "compLimit", 1.0f, 0.0f, { 45, 230, 50, 60 }, { 68, 231, 4, 55 } },
    { "power", 0.0f, 1.0f, { 885, 230, 50, 60 }, {} },
    { "bypass", 1.0f, 0.0f, { 919, 44, 56, 22 }, {} },
};

TEST_F(EditorWindow, EveryParameterShowsInItsOwnPlaceOnly)
{
    const Picture atDefaults = grab();
    for (const auto& p : shownParameters)
    {
        SCOPED_TRACE(p.id);
        setFromHost(p.id, p.normalised);
        const Area watched = p.readout.isEmpty() ? p.control : p.readout;
        const Picture moved = waitForChangeIn(atDefaults, watched);
        ASSERT_TRUE(anyChangeIn(atDefaults, moved, watched)) << "nothing changed on screen";

        const Area allowed = p.control.getUnion(p.readout.isEmpty() ? p.control : p.readout).expanded(2);
        const Area changed = changedArea(atDefaults, moved);
        EXPECT_TRUE(allowed.contains(changed))
            << "changed " << changed.toString() << ", allowed " << allowed.toString();

        setFromHost(p.id, p.defaultNormalised);
        const Picture back = waitUntilShown([&](const Picture& now) { return changedArea(atDefaults, now).isEmpty(); });
        EXPECT_TRUE(changedArea(atDefaults, back).isEmpty())
            << "still changed after going back: " << changedArea(atDefaults, back).toString();
    }
}

TEST_F(EditorWindow, NeedleFollowsAPeakOnTheRightChannelOnly)
{
    const Area needle { 384, 82, 232, 126 };
    const Picture silent = grab();

    juce::AudioBuffer<float> buffer(2, 512);
    juce::MidiBuffer midi;
    for (int block = 0; block < 20; ++block)
    {
        buffer.clear();
        for (int i = 0; i < 512; ++i)
            buffer.setSample(1, i, 0.03f * std::sin(0.13f * static_cast<float>(block * 512 + i)));
        plugin->processBlock(buffer, midi);
        runMessages(20);
    }
    const Picture loud = waitForChangeIn(silent, needle);
    ASSERT_TRUE(anyChangeIn(silent, loud, needle)) << "the needle did not move";
    EXPECT_TRUE(needle.contains(changedArea(silent, loud))) << changedArea(silent, loud).toString();
}
} // namespace
