// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace quillon::host
{

// The plug-in's own settings block ("VC2!", then Quillon's XML) is the same in both formats;
// each format's host keeps it inside a block of its own. These read it out of, and wrap it in,
// the block that JUCE's hosting of each format gets and sets.

// True when `data` is a whole plug-in block (plugin/SavedBlockHeader.h): its header, all of its
// text and the zero byte after it, and the text Quillon's XML.
bool isPluginBlock(const juce::MemoryBlock& data);

// VST3: binary XML "VST3PluginState" whose "IComponent" holds the component's state, which is
// the plug-in block with the VST3 client's private section behind it.
bool isVst3HostBlock(const juce::MemoryBlock& data);
bool pluginBlockFromVst3HostBlock(const juce::MemoryBlock& hostBlock, juce::MemoryBlock& pluginBlock);
// The component's state alone, as a .vstpreset file holds it too.
bool pluginBlockFromVst3Component(const juce::MemoryBlock& componentState, juce::MemoryBlock& pluginBlock);
juce::MemoryBlock vst3HostBlockFor(const juce::MemoryBlock& pluginBlock);

// LV2: a Turtle document (lilv's saved state) whose state property "<plug-in URI>:StateString"
// holds the plug-in block in JUCE's base-64 text. `pluginUri` is the URI the state applies to.
bool isLv2HostBlock(const juce::MemoryBlock& data);
bool pluginBlockFromLv2HostBlock(const juce::MemoryBlock& hostBlock, juce::MemoryBlock& pluginBlock,
                                 juce::String& pluginUri);
juce::MemoryBlock lv2HostBlockFor(const juce::MemoryBlock& pluginBlock, const juce::String& pluginUri);

// An LV2 preset: the state above under the preset's own URI, with the label hosts list it by.
juce::String lv2PresetFor(const juce::MemoryBlock& pluginBlock, const juce::String& pluginUri,
                          const juce::String& presetUri, const juce::String& label);

// The same Turtle document with `baseUri` as its base. lilv reads a state file with the file's
// URI as the base, and a host that saves through it (Ardour) names the state <>, the file
// itself; JUCE's LV2 hosting reads the text with no base, and finds no state in such a file.
juce::MemoryBlock lv2HostBlockWithBase(const juce::MemoryBlock& hostBlock, const juce::String& baseUri);

} // namespace quillon::host
