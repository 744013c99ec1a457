// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// "--set ID=VALUE": the one way the tools set a parameter from the command line, on the
// plug-in's own processor or on a plug-in loaded through a host.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace quillon::cli
{

// Resolves the ID of a setting to a parameter; nullptr when there is none.
using ParameterLookup = std::function<juce::AudioProcessorParameter*(const juce::String& id)>;

// A parameter by its identifier ("peakReduction", exactly) or by its name ("Peak Reduct",
// letter case ignored); nullptr when there is none.
juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& processor, const juce::String& key);

// Sets a parameter from user text. A stepped parameter (a choice or a switch) takes one of its
// value texts ("Limit", "+4 dB", "Off"; letter case ignored) or the index of one ("1"); any
// other takes a finite number in its own units, within its range. Otherwise false with the
// reason, and the parameter keeps its value.
bool setParameterFromText(juce::AudioProcessorParameter& parameter, const juce::String& text, juce::String& error);

// The whole of one "ID=VALUE", spaces around either part ignored; `find` resolves the ID.
bool applySetting(const juce::String& setting, const ParameterLookup& find, juce::String& error);

// The same on the processor's own parameters, found as findParameter finds them.
bool applySetting(juce::AudioProcessor& processor, const juce::String& setting, juce::String& error);

} // namespace quillon::cli
