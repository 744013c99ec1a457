// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The live app's presets in its bar: a menu of the factory presets and then the user's own
// (UserPresets.h), and Save preset... The preset chosen is kept in the settings file; a preset
// that cannot be loaded or saved is said in a message box, and on the terminal for logs.

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace quillon::live
{

class PresetControls final : public juce::Component
{
public:
    // `stateChanged` writes the processor's state into the settings file.
    PresetControls(juce::AudioProcessor& processor, juce::PropertiesFile& settings, std::function<void()> stateChanged);
    ~PresetControls() override;

    void resized() override;

    static constexpr int menuWidth = 190, gap = 6, saveWidth = 110;
    static constexpr int preferredWidth = menuWidth + gap + saveWidth;

private:
    class Menu;

    void listPresets();
    void choosePreset();
    void chooseFactoryPreset(const juce::String& name);
    void chooseUserPreset(const juce::String& name);
    void showPresetChosen(const juce::String& key, const juce::String& name);
    void askPresetName();
    void presetNamed(int result);
    void askToReplace(const juce::String& name);
    void savePreset(const juce::String& name);
    void report(const juce::String& message);

    juce::AudioProcessor& processor;
    juce::PropertiesFile& settings;
    std::function<void()> stateChanged;
    std::unique_ptr<Menu> menu;
    juce::TextButton saveButton { "Save preset..." };
    std::unique_ptr<juce::AlertWindow> nameDialog;
    juce::String presetShown; // the preset last chosen or saved, which the menu shows
};

} // namespace quillon::live
