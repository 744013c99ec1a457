// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/LiveWindow.h"

#include "plugin/standalone/FactoryPresetMenu.h"
#include "plugin/standalone/LatencyText.h"
#include "plugin/standalone/UserPresets.h"

#include <iostream>
#include <utility>

namespace quillon::live
{
namespace
{
constexpr int barHeight = 34;
constexpr int checkMilliseconds = 500;
constexpr int ticksBetweenScans = 4; // ALSA's list of devices, every 2 s
constexpr const char* presetKey = "factoryPreset";
constexpr const char* userPresetKey = "userPreset";
constexpr const char* pluginStateKey = "filterState";
constexpr int factoryFirstId = 1, userFirstId = 1001;

// Lists the presets afresh each time it opens, so that one saved meanwhile by a DAW shows too.
class PresetBox final : public juce::ComboBox
{
public:
    std::function<void()> onOpen;

    void showPopup() override
    {
        if (onOpen)
            onOpen();
        juce::ComboBox::showPopup();
    }
};
} // namespace

// The presets, the audio settings button and the device's state, in one row above the editor.
class LiveWindow::Bar final : public juce::Component
{
public:
    Bar()
    {
        presets.setTextWhenNothingSelected("Presets");
        saveButton.setButtonText("Save preset...");
        settingsButton.setButtonText("Audio settings...");
        status.setMinimumHorizontalScale(0.7f);
        for (auto* child : std::initializer_list<juce::Component*> { &presets, &saveButton, &settingsButton, &status })
            addAndMakeVisible(child);
    }

    void resized() override
    {
        auto area = getLocalBounds().reduced(4);
        presets.setBounds(area.removeFromLeft(190));
        area.removeFromLeft(6);
        saveButton.setBounds(area.removeFromLeft(110));
        area.removeFromLeft(6);
        settingsButton.setBounds(area.removeFromLeft(130));
        area.removeFromLeft(8);
        status.setBounds(area);
    }

    PresetBox presets;
    juce::TextButton saveButton;
    juce::TextButton settingsButton;
    juce::Label status;
};

namespace
{
// The bar above the plug-in's editor, which keeps its own size.
class Content final : public juce::Component
{
public:
    Content(juce::Component& barToShow, juce::AudioProcessorEditor* editorToShow) : bar(barToShow), editor(editorToShow)
    {
        addAndMakeVisible(bar);
        if (editor != nullptr)
            addAndMakeVisible(*editor);
        setSize(editor != nullptr ? editor->getWidth() : 800,
                barHeight + (editor != nullptr ? editor->getHeight() : 0));
    }

    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::black); }

    void resized() override
    {
        auto area = getLocalBounds();
        bar.setBounds(area.removeFromTop(barHeight));
        if (editor != nullptr)
            editor->setTopLeftPosition(area.getTopLeft());
    }

private:
    juce::Component& bar;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// The setup's input and output device, each either not used or in its kind's list.
bool isListed(const juce::AudioIODeviceType& type, const juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    const auto listed = [&](const juce::String& name, bool input)
    { return name.isEmpty() || type.getDeviceNames(input).contains(name); };
    return (setup.inputDeviceName.isNotEmpty() || setup.outputDeviceName.isNotEmpty())
        && listed(setup.inputDeviceName, true) && listed(setup.outputDeviceName, false);
}

juce::AudioIODeviceType* findType(juce::AudioDeviceManager& devices, const juce::String& name)
{
    for (auto* type : devices.getAvailableDeviceTypes())
        if (type->getTypeName() == name)
            return type;
    return nullptr;
}
} // namespace

LiveWindow::LiveWindow(SettingsFile& settingsToUse)
    : juce::DocumentWindow("Quillon", juce::Colours::black,
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton),
      settings(settingsToUse)
{
    holder = std::make_unique<juce::StandalonePluginHolder>(&settings, false);
    auto& processor = *holder->processor;

    // A preset chosen before any state was saved (a fresh settings file names one) starts the app.
    const auto preset = settings.getValue(presetKey);
    if (preset.isNotEmpty() && settings.getValue(pluginStateKey).isEmpty())
        applyFactoryPreset(processor, preset);

    bar = std::make_unique<Bar>();
    presetShown = preset.isNotEmpty() ? preset : settings.getValue(userPresetKey);
    listPresets();
    bar->presets.onOpen = [this] { listPresets(); };
    bar->presets.onChange = [this] { choosePreset(); };
    bar->saveButton.onClick = [this] { askPresetName(); };
    bar->settingsButton.onClick = [this] { holder->showAudioSettingsDialog(); };

    setUsingNativeTitleBar(true);
    setContentOwned(new Content(*bar, processor.hasEditor() ? processor.createEditorIfNeeded() : nullptr), true);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);

    processor.addListener(this);
    holder->deviceManager.addChangeListener(this);
    holder->getMuteInputValue().addListener(this);
    saveSettings();
    timerCallback();
    startTimer(checkMilliseconds);
}

LiveWindow::~LiveWindow()
{
    stopTimer();
    holder->getMuteInputValue().removeListener(this);
    holder->deviceManager.removeChangeListener(this);
    holder->processor->removeListener(this);
    saveSettings();
    clearContentComponent();
    holder = nullptr;
}

void LiveWindow::saveSettings()
{
    holder->savePluginState();
    holder->saveAudioDeviceState();
}

void LiveWindow::closeButtonPressed() { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }

void LiveWindow::listPresets()
{
    auto& box = bar->presets;
    box.clear(juce::dontSendNotification);
    box.addSectionHeading("Factory presets");
    box.addItemList(factoryPresetNames(), factoryFirstId);
    if (const auto own = userPresetNames(userPresetFolder()); !own.isEmpty())
    {
        box.addSeparator();
        box.addSectionHeading("Your presets");
        box.addItemList(own, userFirstId);
    }
    box.setText(presetShown, juce::dontSendNotification);
}

void LiveWindow::choosePreset()
{
    const auto name = bar->presets.getText();
    if (bar->presets.getSelectedId() >= userFirstId)
        chooseUserPreset(name);
    else if (bar->presets.getSelectedId() >= factoryFirstId)
        chooseFactoryPreset(name);
}

void LiveWindow::chooseFactoryPreset(const juce::String& name)
{
    if (applyFactoryPreset(*holder->processor, name))
        showPresetChosen(presetKey, name);
}

void LiveWindow::chooseUserPreset(const juce::String& name)
{
    juce::String error;
    if (loadUserPreset(*holder->processor, userPresetFolder().getChildFile(name + ".vstpreset"), error))
    {
        showPresetChosen(userPresetKey, name);
        std::cout << "Quillon: loaded the preset \"" << name << "\"" << std::endl;
        return;
    }
    bar->presets.setText(presetShown, juce::dontSendNotification);
    report(error);
}

// The preset's name stays in the menu and in the settings, the other kind's is forgotten.
void LiveWindow::showPresetChosen(const juce::String& key, const juce::String& name)
{
    presetShown = name;
    bar->presets.setText(name, juce::dontSendNotification);
    settings.removeValue(key == presetKey ? userPresetKey : presetKey);
    settings.setValue(key, name);
    holder->savePluginState();
}

void LiveWindow::askPresetName()
{
    nameDialog = std::make_unique<juce::AlertWindow>("Save preset",
                                                     "The current settings, as a preset that the VST3 build lists too.",
                                                     juce::MessageBoxIconType::NoIcon, this);
    nameDialog->addTextEditor("name", settings.getValue(userPresetKey), "Name:");
    nameDialog->addButton("Save", 1, juce::KeyPress(juce::KeyPress::returnKey));
    nameDialog->addButton("Cancel", 0, juce::KeyPress(juce::KeyPress::escapeKey));
    nameDialog->enterModalState(true, juce::ModalCallbackFunction::create([this](int result) { presetNamed(result); }),
                                false);
    // The name is typed at once, over the one offered.
    auto* name = nameDialog->getTextEditor("name");
    name->grabKeyboardFocus();
    name->selectAll();
}

void LiveWindow::presetNamed(int result)
{
    const auto name = nameDialog->getTextEditorContents("name").trim();
    nameDialog = nullptr;
    if (result == 0)
        return;
    if (presetNameProblem(name).isEmpty() && userPresetFolder().getChildFile(name + ".vstpreset").exists())
        askToReplace(name);
    else
        savePreset(name);
}

void LiveWindow::askToReplace(const juce::String& name)
{
    const auto question = juce::MessageBoxOptions()
                              .withIconType(juce::MessageBoxIconType::QuestionIcon)
                              .withTitle("Save preset")
                              .withMessage("Replace the preset \"" + name + "\"?")
                              .withButton("Replace")
                              .withButton("Cancel")
                              .withAssociatedComponent(this);
    juce::AlertWindow::showAsync(question,
                                 [this, name](int answer)
                                 {
                                     if (answer == 1)
                                         savePreset(name);
                                 });
}

void LiveWindow::savePreset(const juce::String& name)
{
    juce::String error;
    if (!saveUserPreset(*holder->processor, userPresetFolder(), name, error))
        return report(error);
    listPresets();
    showPresetChosen(userPresetKey, name);
    std::cout << "Quillon: saved the preset \"" << name << "\"" << std::endl;
}

// A preset that could not be loaded or saved: said in the window, and on the terminal for logs.
void LiveWindow::report(const juce::String& message)
{
    std::cout << "Quillon: " << message << std::endl;
    juce::AlertWindow::showAsync(juce::MessageBoxOptions()
                                     .withIconType(juce::MessageBoxIconType::WarningIcon)
                                     .withTitle("Quillon")
                                     .withMessage(message)
                                     .withButton("OK")
                                     .withAssociatedComponent(this),
                                 nullptr);
}

// Any thread may change a parameter: the timer writes the file on the message thread.
void LiveWindow::audioProcessorParameterChanged(juce::AudioProcessor*, int, float) { edited = true; }

void LiveWindow::changeListenerCallback(juce::ChangeBroadcaster*)
{
    if (deviceRuns())
        holder->saveAudioDeviceState();
}

void LiveWindow::valueChanged(juce::Value&) { holder->saveAudioDeviceState(); }

void LiveWindow::timerCallback()
{
    if (edited.exchange(false))
        holder->savePluginState();
    if (deviceRuns())
    {
        runningType = holder->deviceManager.getCurrentAudioDeviceType();
        runningSetup = holder->deviceManager.getAudioDeviceSetup();
        lostDeviceType.clear();
        closeIfUnplugged();
    }
    else
    {
        // Only a device that ran and stopped by itself is waited for; one the user's setup
        // leaves closed (no channels, no device) stays so until the user changes the setup.
        if (lostDeviceType.isEmpty())
            lostDeviceType = std::exchange(runningType, {});
        if (lostDeviceType.isNotEmpty())
            reopenWhenBack();
    }
    const auto device = describeDevice();
    showStatus(settings.problem().isEmpty() ? device : device + "; " + settings.problem());
}

bool LiveWindow::deviceRuns()
{
    auto* device = holder->deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen() && device->isPlaying();
}

// ALSA says nothing when a device is unplugged (its thread just ends), so the device's name is
// looked for in the system's list now and then; JACK's server tells its clients when it stops.
void LiveWindow::closeIfUnplugged()
{
    if (runningType != "ALSA" || ++ticksSinceScan < ticksBetweenScans)
        return;
    ticksSinceScan = 0;
    auto& devices = holder->deviceManager;
    auto* type = devices.getCurrentDeviceTypeObject();
    const auto setup = devices.getAudioDeviceSetup();
    type->scanForDevices();
    if (!isListed(*type, setup))
        devices.closeAudioDevice();
}

// A JACK server that stopped or a device unplugged: the setup that ran is opened again once its
// kind of device lists its devices again, never another in its place. That setup, not the one
// saved: a user who never chose a device has none saved, and runs on the default devices.
void LiveWindow::reopenWhenBack()
{
    auto& devices = holder->deviceManager;
    auto* type = findType(devices, lostDeviceType);
    if (type == nullptr)
        return;
    type->scanForDevices();
    if (!isListed(*type, runningSetup))
        return;
    devices.closeAudioDevice();
    devices.setAudioDeviceSetup(runningSetup, true);
}

juce::String LiveWindow::describeDevice()
{
    auto* device = holder->deviceManager.getCurrentAudioDevice();
    if (!deviceRuns())
    {
        if (lostDeviceType == "JACK")
            return "The JACK server stopped. Quillon carries on when it runs again.";
        if (lostDeviceType.isNotEmpty())
            return "The audio device (" + lostDeviceType + ") is gone. Quillon carries on when it is back.";
        return "No audio device: choose one in the audio settings.";
    }
    const auto rate = device->getCurrentSampleRate();
    juce::String text;
    text << device->getTypeName() << ", " << juce::String(rate, 0) << " Hz, " << device->getCurrentBufferSizeSamples()
         << " samples; " << device->getActiveInputChannels().countNumberOfSetBits() << " in, "
         << device->getActiveOutputChannels().countNumberOfSetBits() << " out; latency "
         << describeLatency(holder->processor->getLatencySamples(),
                            device->getInputLatencyInSamples() + device->getOutputLatencyInSamples(), rate);
    if (holder->getMuteInputValue().getValue())
        text << "; input muted (audio settings)";
    return text;
}

// The window shows the state; the terminal gets each change of it, for logs and tests.
void LiveWindow::showStatus(const juce::String& text)
{
    if (text == status)
        return;
    status = text;
    bar->status.setText(text, juce::dontSendNotification);
    std::cout << "Quillon: " << text << std::endl;
}

} // namespace quillon::live
