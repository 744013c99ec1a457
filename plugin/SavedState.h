// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "plugin/XmlTextCheck.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The plug-in's saved settings: the parameter tree written as one line of XML inside the
// framework's binary envelope ("VC2!", text length, text, zero byte), and read back with
// every damaged or hostile block refused as a whole before anything changes.
namespace savedstate
{
// Replaces destination's contents with the saved block of the parameter tree.
void saveState(juce::AudioProcessorValueTreeState& parameters, juce::MemoryBlock& destination);

// Restores the parameter tree from a saved block and tells whether it took the block; a
// block that is not a saved state changes nothing.
bool restoreState(juce::AudioProcessorValueTreeState& parameters, const void* data, int sizeInBytes);
} // namespace savedstate
