// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/PresetControls.h"

#include "plugin/standalone/FactoryPresetMenu.h"
#include "plugin/standalone/UserPresets.h"

#include <iostream>

namespace quillon::live
{
namespace
{
constexpr const char* presetKey = "factoryPreset";
constexpr const char* userPresetKey = "userPreset";
constexpr const char* pluginStateKey = "filterState"; // where the framework's holder keeps the state
// Factory items get ids from 1 and the user's from 1001, so choosePreset tells them apart by id
// alone: the third factory preset is 3, the first user preset 1001; the factory table must stay
// under 1000 presets.
constexpr int factoryFirstId = 1, userFirstId = 1001;
} // namespace

// Lists the presets afresh each time it opens, so that one saved meanwhile by a DAW shows too.
class PresetControls::Menu final : public juce::ComboBox
{
public:
    std::function<void()> onOpen;

    void showPopup() override
    {
        // The list is rebuilt before the base class opens the popup, so the popup shows the fresh
        // list.
        if (onOpen)
            onOpen();
        juce::ComboBox::showPopup();
    }
};

PresetControls::PresetControls(juce::AudioProcessor& processorToUse, juce::PropertiesFile& settingsToUse,
                               std::function<void()> stateChangedToUse)
    : processor(processorToUse),
      settings(settingsToUse),
      stateChanged(std::move(stateChangedToUse)),
      menu(std::make_unique<Menu>())
{
    // A preset chosen before any state was saved (a fresh settings file names one) starts the app.
    const auto preset = settings.getValue(presetKey);
    // A saved plug-in state wins over the named preset, so the settings the user last had are not
    // replaced at each start.
    if (preset.isNotEmpty() && settings.getValue(pluginStateKey).isEmpty())
        applyFactoryPreset(processor, preset);
    // Only one of the two keys is kept at a time (showPresetChosen), so at most one name is found
    // here.
    presetShown = preset.isNotEmpty() ? preset : settings.getValue(userPresetKey);

    menu->setTextWhenNothingSelected("Presets");
    listPresets();
    menu->onOpen = [this] { listPresets(); };
    menu->onChange = [this] { choosePreset(); };
    saveButton.onClick = [this] { askPresetName(); };
    addAndMakeVisible(*menu);
    addAndMakeVisible(saveButton);
}

PresetControls::~PresetControls() = default;

void PresetControls::resized()
{
    auto area = getLocalBounds();
    menu->setBounds(area.removeFromLeft(menuWidth));
    area.removeFromLeft(gap);
    saveButton.setBounds(area);
}

void PresetControls::listPresets()
{
    auto& box = *menu;
    // Cleared without notification, so rebuilding the list never triggers choosePreset.
    box.clear(juce::dontSendNotification);
    box.addSectionHeading("Factory presets");
    box.addItemList(factoryPresetNames(), factoryFirstId);
    if (const auto own = userPresetNames(userPresetFolder()); !own.isEmpty())
    {
        box.addSeparator();
        box.addSectionHeading("Your presets");
        box.addItemList(own, userFirstId);
    }
    // Clearing drops the selection, so the name shown is put back; a name no longer listed, such
    // as a user preset deleted meanwhile, is shown as text with no item selected.
    box.setText(presetShown, juce::dontSendNotification);
}

void PresetControls::choosePreset()
{
    const auto name = menu->getText();
    // An id of 0, when nothing is selected, matches neither range and does nothing.
    if (menu->getSelectedId() >= userFirstId)
        chooseUserPreset(name);
    else if (menu->getSelectedId() >= factoryFirstId)
        chooseFactoryPreset(name);
}

void PresetControls::chooseFactoryPreset(const juce::String& name)
{
    if (applyFactoryPreset(processor, name))
        showPresetChosen(presetKey, name);
}

void PresetControls::chooseUserPreset(const juce::String& name)
{
    juce::String error;
    if (loadUserPreset(processor, userPresetFolder().getChildFile(name + ".vstpreset"), error))
    {
        showPresetChosen(userPresetKey, name);
        std::cout << "Quillon: loaded the preset \"" << name << "\"" << std::endl;
        return;
    }
    // A preset that fails to load leaves the previous name shown, and the processor unchanged,
    // since loadUserPreset restores nothing from a damaged file.
    menu->setText(presetShown, juce::dontSendNotification);
    report(error);
}

// The preset's name stays in the menu and in the settings, the other kind's is forgotten.
void PresetControls::showPresetChosen(const juce::String& key, const juce::String& name)
{
    presetShown = name;
    menu->setText(name, juce::dontSendNotification);
    // Forgetting the other kind's key keeps the constructor from finding a stale name at the next
    // start.
    settings.removeValue(key == presetKey ? userPresetKey : presetKey);
    // Each setValue goes through SettingsFile::propertyChanged, which writes the whole file at
    // once.
    settings.setValue(key, name);
    // Then the processor's state is written, so the file holds the preset's values and not only
    // its name.
    stateChanged();
}

void PresetControls::askPresetName()
{
    // Owned here rather than deleted by the framework on dismissal (the false below), so
    // presetNamed can still read the typed name before freeing it.
    nameDialog = std::make_unique<juce::AlertWindow>("Save preset",
                                                     "The current settings, as a preset that the VST3 build lists too.",
                                                     juce::MessageBoxIconType::NoIcon, this);
    // The last user preset's name is offered, so saving over it again is one key press.
    nameDialog->addTextEditor("name", settings.getValue(userPresetKey), "Name:");
    // Save gives result 1, Cancel and Escape give 0.
    nameDialog->addButton("Save", 1, juce::KeyPress(juce::KeyPress::returnKey));
    nameDialog->addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    nameDialog->enterModalState(true, juce::ModalCallbackFunction::create([this](int result) { presetNamed(result); }),
                                false);
    // The name is typed at once, over the one offered.
    auto* name = nameDialog->getTextEditor("name");
    name->grabKeyboardFocus();
    name->selectAll();
}

void PresetControls::presetNamed(int result)
{
    // Read before the dialog is freed on the next line.
    const auto name = nameDialog->getTextEditorContents("name").trim();
    nameDialog = nullptr;
    if (result == 0)
        return;
    // Only a valid name that already exists asks first; an invalid one goes straight to
    // savePreset, whose check reports the problem.
    if (presetNameProblem(name).isEmpty() && userPresetFolder().getChildFile(name + ".vstpreset").exists())
        askToReplace(name);
    else
        savePreset(name);
}

void PresetControls::askToReplace(const juce::String& name)
{
    const auto question = juce::MessageBoxOptions()
                              .withIconType(juce::MessageBoxIconType::QuestionIcon)
                              .withTitle("Save preset")
                              .withMessage("Replace the preset \"" + name + "\"?")
                              .withButton("Replace")
                              .withButton("Cancel")
                              .withAssociatedComponent(this);
    // The name is copied into the callback, so it lives as long as the question does; only answer
    // 1, from Replace, saves.
    juce::AlertWindow::showAsync(question,
                                 [this, name](int answer)
                                 {
                                     if (answer == 1)
                                         savePreset(name);
                                 });
}

void PresetControls::savePreset(const juce::String& name)
{
    juce::String error;
    if (!saveUserPreset(processor, userPresetFolder(), name, error))
        return report(error);
    // Relisted first, so the new name is an item by the time the box shows it.
    listPresets();
    showPresetChosen(userPresetKey, name);
    std::cout << "Quillon: saved the preset \"" << name << "\"" << std::endl;
}

// A preset that could not be loaded or saved: said in the window, and on the terminal for logs.
void PresetControls::report(const juce::String& message)
{
    // Printed first, since the message box is shown later and asynchronously, with no callback.
    std::cout << "Quillon: " << message << std::endl;
    juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                     .withIconType(juce::MessageBoxIconType::WarningIcon)
                                     .withTitle("Quillon")
                                     .withMessage(message)
                                     .withButton("OK")
                                     .withAssociatedComponent(this),
                                 nullptr);
}

} // namespace quillon::live
