// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/cli/ParameterSettings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace quillon::host
{

// Loads a VST3 bundle through JUCE's VST3 hosting, as a DAW does.
std::unique_ptr<juce::AudioPluginInstance> loadVst3(const juce::String& bundlePath, double sampleRate, int blockSize,
                                                    juce::String& error);

// Loads an LV2 bundle through JUCE's LV2 hosting. Only the bundle's own folder is searched, so
// another installed copy of the same plug-in (the same URI) cannot stand in for it.
std::unique_ptr<juce::AudioPluginInstance> loadLv2(const juce::String& bundlePath, double sampleRate, int blockSize,
                                                   juce::String& error);

// Either of the above, by the bundle's name: "*.lv2" is an LV2 bundle, anything else a VST3 one.
std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const juce::String& bundlePath, double sampleRate, int blockSize,
                                                      juce::String& error);

bool isLv2Bundle(const juce::String& bundlePath);
bool isLv2(const juce::AudioPluginInstance& plugin);

// An LV2 plug-in and its host tell each other of parameter changes, and the plug-in tells its
// latency, only during a run: an empty run passes on what is pending. Nothing for VST3, whose
// host hands edits over at once.
void exchangeWithLv2Plugin(juce::AudioPluginInstance& plugin);

// Sets the plug-in's main buses to `channels` in and out and prepares it to play. A plug-in
// that was already prepared is released first, so this also clears its signal history. An LV2
// plug-in reports its latency only from a run, so it runs once, empty, and is prepared afresh.
bool preparePlugin(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize, int channels,
                   juce::String& error);

// The channel counts (1 to 8, same in and out) that the plug-in accepts, e.g. "1 or 2".
juce::String acceptedChannelCounts(juce::AudioPluginInstance& plugin);

// The parameters of a hosted plug-in by the rules of --set: found by identifier (the plug-in's
// own or the one its host keeps) or by name, set from user text, one "ID=VALUE" at a time.
using cli::applySetting;
using cli::findParameter;
using cli::setParameterFromText;

// "Peak Reduct 25.0, Gain 30.0, Comp/Limit Comp, ..." for every parameter, in the host's order.
juce::String describeSettings(juce::AudioPluginInstance& plugin);

} // namespace quillon::host
