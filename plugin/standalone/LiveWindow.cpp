// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/LiveWindow.h"

#include "plugin/standalone/LatencyText.h"
#include "plugin/standalone/PresetControls.h"

#include <iostream>
#include <utility>

namespace quillon::live
{
namespace
{
constexpr int barHeight = 34;
constexpr int checkMilliseconds = 500;
constexpr int ticksBetweenScans = 4; // ALSA's list of devices, every 2 s

} // namespace

// The presets, the audio settings button and the device's state, in one row above the editor.
class LiveWindow::Bar final : public juce::Component
{
public:
    Bar(juce::AudioProcessor& processor, juce::PropertiesFile& settings, std::function<void()> stateChanged)
        : presets(processor, settings, std::move(stateChanged))
    {
        settingsButton.setButtonText("Audio settings...");
        status.setMinimumHorizontalScale(0.7f);
        for (auto* child : std::initializer_list<juce::Component*> { &presets, &settingsButton, &status })
            addAndMakeVisible(child);
    }

    void resized() override
    {
        auto area = getLocalBounds().reduced(4);
        presets.setBounds(area.removeFromLeft(PresetControls::preferredWidth));
        area.removeFromLeft(6);
        settingsButton.setBounds(area.removeFromLeft(130));
        area.removeFromLeft(8);
        status.setBounds(area);
    }

    PresetControls presets;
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

    bar = std::make_unique<Bar>(processor, settings, [this] { holder->savePluginState(); });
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
