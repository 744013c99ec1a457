// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The live app's window: a bar with the presets (the factory's and the user's own), the audio
// settings and the device's state (its latency, or what went wrong), above the plug-in's own
// editor. It owns the
// framework's StandalonePluginHolder, which runs the processor on the chosen device, keeps
// the settings file current after every change, and reopens a device that went away once it
// is back.

#include "plugin/standalone/SettingsFile.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <atomic>
#include <memory>

namespace quillon::live
{

class LiveWindow final : public juce::DocumentWindow,
                         private juce::Timer,
                         private juce::ChangeListener,
                         private juce::AudioProcessorListener,
                         private juce::Value::Listener
{
public:
    explicit LiveWindow(SettingsFile& settings);
    ~LiveWindow() override;

    // Writes the plug-in's state and the audio setup into the settings file now.
    void saveSettings();

    void closeButtonPressed() override;

private:
    class Bar;

    void timerCallback() override;
    void changeListenerCallback(juce::ChangeBroadcaster*) override;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
    void valueChanged(juce::Value&) override;

    bool deviceRuns();
    void closeIfUnplugged();
    void reopenWhenBack();
    juce::String describeDevice();
    void showStatus(const juce::String& text);

    SettingsFile& settings;
    std::unique_ptr<juce::StandalonePluginHolder> holder;
    std::unique_ptr<Bar> bar;
    juce::String runningType, lostDeviceType, status;        // the kind of device running, and the one waited for
    juce::AudioDeviceManager::AudioDeviceSetup runningSetup; // the devices last seen running
    int ticksSinceScan = 0;
    std::atomic<bool> edited { false };
};

} // namespace quillon::live
