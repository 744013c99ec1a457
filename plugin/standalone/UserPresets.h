// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The user's own presets in the live app: the .vstpreset files in the folder where the VST3
// build's hosts keep them (~/.vst3/presets/Orvane Sound/Quillon/), beside the factory presets
// installed there. A preset loads into the app as it loads into the VST3 build, and one saved
// from the app is the file that the VST3 build would save at the same settings.

#include <juce_audio_processors/juce_audio_processors.h>

namespace quillon::live
{

// ~/.vst3/presets/<maker>/<plug-in>/: VST3 hosts list the presets they find there.
juce::File userPresetFolder();

// The presets in `folder` that are not factory presets, by name (the file's name without
// .vstpreset), in the order a person sorts names.
juce::StringArray userPresetNames(const juce::File& folder);

// The settings of a preset file, restored into the processor the way the VST3 build restores
// them. A file that is not a whole Quillon preset changes nothing and gives the reason.
bool loadUserPreset(juce::AudioProcessor& processor, const juce::File& file, juce::String& error);

// Why a preset cannot be saved under `name` (empty, hidden, holding a slash, or a factory
// preset's), or nothing when it can.
juce::String presetNameProblem(const juce::String& name);

// The processor's settings as `folder`/`name`.vstpreset, put there the way every program of
// ours publishes a file (a link at that name is refused). Refuses a name presetNameProblem
// refuses.
bool saveUserPreset(juce::AudioProcessor& processor, const juce::File& folder, const juce::String& name,
                    juce::String& error);

} // namespace quillon::live
