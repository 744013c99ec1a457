// SPDX-License-Identifier: AGPL-3.0-or-later
// The LV2 build's editor, opened through JUCE's LV2 hosting (the plug-in's own X11 UI embedded
// in the host's window), is the VST3 build's editor: the same fixed window, and with the same
// settings the same pixels on an X server (Xvfb).
#include "tests/host/window/EditorPictures.h"
#include "tools/hostkit/BuiltFiles.h"
#include "tools/hostkit/PluginHost.h"

#include <gtest/gtest.h>

namespace
{
using namespace editor_pictures;

struct OpenEditor
{
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    std::uintptr_t window() const { return reinterpret_cast<std::uintptr_t>(editor->getPeer()->getNativeHandle()); }

    // An LV2 plug-in, and so its editor, hears of host changes in its next run.
    void set(const char* setting)
    {
        juce::String error;
        ASSERT_TRUE(quillon::host::applySetting(*plugin, setting, error)) << error;
        quillon::host::exchangeWithLv2Plugin(*plugin);
    }
};

class FormatsShowOneEditor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xscreen::displayAvailable()) << "no X display: run this test under xvfb-run";
        // One above the other, apart, so that neither hides part of the other on the screen.
        for (auto [open, path, top] :
             { std::tuple { &vst3, QUILLON_BUILT_BUNDLE, 10 }, std::tuple { &lv2, QUILLON_BUILT_LV2_BUNDLE, 410 } })
        {
            juce::String error;
            open->plugin =
                quillon::host::loadPlugin(quillon::host::builtFile(path).getFullPathName(), 48000.0, 512, error);
            ASSERT_NE(open->plugin, nullptr) << error;
            ASSERT_TRUE(quillon::host::preparePlugin(*open->plugin, 48000.0, 512, 2, error)) << error;
            open->editor.reset(open->plugin->createEditorIfNeeded());
            ASSERT_NE(open->editor, nullptr);
            open->editor->setTopLeftPosition(10, top);
            open->editor->addToDesktop(0);
            open->editor->setVisible(true);
            ASSERT_NE(open->editor->getPeer(), nullptr);
        }
        // Both plug-ins map their views and paint their first frames; the LV2 editor, inside the
        // host's window, may come a little later than the VST3 one (a minute only ends a wait for
        // a fault, and the test then finds the difference).
        waitUntilShown([this] { return grab(vst3.window()); }, painted);
        Picture vst3Now;
        waitUntilShown(
            [&]
            {
                vst3Now = grab(vst3.window());
                return grab(lv2.window());
            },
            [&](const Picture& lv2Now) { return painted(lv2Now) && changedArea(vst3Now, lv2Now).isEmpty(); });
    }

    void TearDown() override
    {
        for (auto* open : { &vst3, &lv2 })
        {
            open->editor.reset();
            open->plugin.reset();
        }
    }

    OpenEditor vst3, lv2;
};

TEST_F(FormatsShowOneEditor, Lv2EditorIsTheSameFixedWindow)
{
    EXPECT_EQ(lv2.editor->getWidth(), editorWidth);
    EXPECT_EQ(lv2.editor->getHeight(), editorHeight);
    EXPECT_FALSE(lv2.editor->isResizable());
    int found = 0;
    for (const auto& box : xscreen::innerWindows(lv2.window()))
        if (box.width > 1 || box.height > 1)
        {
            ++found;
            EXPECT_EQ(Area(box.width, box.height), Area(editorWidth, editorHeight));
        }
    EXPECT_GT(found, 0) << "no plug-in window inside the host's";
}

TEST_F(FormatsShowOneEditor, SameSettingsShowTheSamePixels)
{
    const Picture atDefaults = grab(lv2.window());
    EXPECT_TRUE(changedArea(grab(vst3.window()), atDefaults).isEmpty())
        << "the editors differ at the defaults: " << changedArea(grab(vst3.window()), atDefaults).toString();

    for (auto* open : { &vst3, &lv2 })
        for (const char* setting : { "gain=75.5", "peakReduction=60.4", "compLimit=Limit", "meter=+4 dB", "mix=33",
                                     "emphasis=47", "power=Off", "bypass=On" })
            open->set(setting);
    // Each editor's timer repaints its readouts: wait until the LV2 editor shows the settings,
    // holds still, and the VST3 editor shows the same (the minute only ends a wait for a fault).
    Picture vst3Picture, lv2Picture = grab(lv2.window());
    lv2Picture = waitUntilShown(
        [&]
        {
            vst3Picture = grab(vst3.window());
            return grab(lv2.window());
        },
        [&](const Picture& now)
        {
            const bool still = changedArea(lv2Picture, now).isEmpty();
            lv2Picture = now;
            return still && !changedArea(atDefaults, now).isEmpty() && changedArea(vst3Picture, now).isEmpty();
        });
    EXPECT_FALSE(changedArea(atDefaults, lv2Picture).isEmpty()) << "the settings did not show";
    EXPECT_TRUE(changedArea(vst3Picture, lv2Picture).isEmpty())
        << "the editors differ at " << changedArea(vst3Picture, lv2Picture).toString();
}
} // namespace
