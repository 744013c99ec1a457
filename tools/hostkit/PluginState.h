// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace quillon::host
{

// Settings files for a hosted plug-in, in one of three forms chosen by extension when saving:
// - ".quillon": the plug-in's own settings block, the same for the VST3 and the LV2 build, so
//   either build restores what either saved;
// - ".vstpreset": a VST3 preset, which DAWs import and export for any VST3 plug-in (VST3 only);
// - any other name: the block a JUCE-based host stores in its project for the plug-in
//   (AudioPluginInstance::getStateInformation): for VST3 the component's and the controller's
//   state, for LV2 the plug-in's saved state in Turtle.
// Loading goes by what a file holds: a plug-in block, or either format's host block, reaches
// the plug-in through whichever format it is loaded in; a .vstpreset only through VST3.
bool isPresetFile(const juce::File& file);
bool isPluginBlockFile(const juce::File& file);

// Saves the plug-in's current settings; the file is replaced only when it was written whole.
bool saveStateFile(juce::AudioPluginInstance& plugin, const juce::File& file, juce::String& error);

// Restores settings from a file saved by saveStateFile or a DAW. Refuses files that are not
// such settings, or that belong to another plug-in, without changing anything.
bool loadStateFile(juce::AudioPluginInstance& plugin, const juce::File& file, juce::String& error);

// The plug-in's own settings block, the same bytes from either build; empty when it gave none.
juce::MemoryBlock pluginBlockOf(juce::AudioPluginInstance& plugin);

// A VST3 plug-in's settings as a .vstpreset file holds them, through the VST3 client that JUCE's
// hosting offers; empty for LV2.
juce::MemoryBlock vst3PresetOf(juce::AudioPluginInstance& plugin);

// Hands a .vstpreset file's bytes to a VST3 plug-in as a DAW's preset menu does, unchecked:
// JUCE's VST3 hosting compares the class id and passes the states on. False when it refused.
bool applyVst3Preset(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& preset);

} // namespace quillon::host
