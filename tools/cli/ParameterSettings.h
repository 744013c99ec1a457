// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// "--set ID=VALUE": the one way the tools set a parameter from the command line, on the
// plug-in's own processor or on a plug-in loaded through a host.

#include <juce_audio_processors/juce_audio_processors.h>

namespace quillon::cli
{

// A parameter by the plug-in's own identifier ("peakReduction", exactly), on a hosted plug-in
// also by the identifier its host keeps (VST3: the number derived from it; LV2:
// "des:<plug-in URI>:peakReduction"), or else by its name ("Peak Reduct", letter case ignored);
// nullptr when there is none.
juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& processor, const juce::String& key);

// Sets a parameter from user text. A stepped parameter (a choice or a switch) takes one of its
// value texts ("Limit", "+4 dB", "Off"; letter case ignored) or the index of one ("1"); any
// other takes a finite number in its own units, within its range. Otherwise false with the
// reason, and the parameter keeps its value.
bool setParameterFromText(juce::AudioProcessorParameter& parameter, const juce::String& text, juce::String& error);

// The whole of one "ID=VALUE", spaces around either part ignored, on the parameter that
// findParameter finds for the ID.
bool applySetting(juce::AudioProcessor& processor, const juce::String& setting, juce::String& error);

} // namespace quillon::cli
