// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/presets/FactoryPresets.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace quillon::presets
{

// Sets every parameter of a loaded plug-in to the factory preset's value.
bool applyFactoryPreset(juce::AudioPluginInstance& plugin, const FactoryPreset& preset, juce::String& error);

// Where hosts look for the preset files, relative to the folder they install into:
// VST3 hosts list the .vstpreset files in ~/.vst3/presets/<vendor>/<plug-in>/, by file name;
// LV2 hosts find the presets of every bundle in ~/.lv2, ours in a bundle of their own.
juce::String vst3PresetFolder(const juce::PluginDescription& plugin); // "presets/Orvane Sound/Quillon"
juce::String vst3PresetFileName(const FactoryPreset& preset);         // "Vocal Leveller.vstpreset"
inline constexpr const char* lv2PresetBundleName = "Quillon-Factory-Presets.lv2";
juce::String lv2PresetFileName(const FactoryPreset& preset); // "vocal-leveller.ttl"
juce::String lv2PresetUri(const juce::String& pluginUri, const FactoryPreset& preset);

// The preset bundle's manifest: each preset's URI, the plug-in it applies to and its file.
juce::String lv2PresetManifest(const juce::String& pluginUri);

} // namespace quillon::presets
