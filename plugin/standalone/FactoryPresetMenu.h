// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The factory presets in the live app: the table that the plug-ins' preset files are made
// from, applied to the processor's parameters as those files set them.

#include <juce_audio_processors/juce_audio_processors.h>

namespace quillon::live
{

// Sets every parameter to the named factory preset's value; false when no preset has the name.
bool applyFactoryPreset(juce::AudioProcessor& processor, const juce::String& name);

// The presets' names in the table's order, for a menu.
juce::StringArray factoryPresetNames();

} // namespace quillon::live
