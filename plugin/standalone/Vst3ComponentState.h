// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What the VST3 build keeps as its component's state, the part of a .vstpreset its processor
// restores: the plug-in's settings block with the framework's VST3 client's private section
// behind it. The live app reads and writes the user's .vstpreset files through these, so that
// a preset passes between the app and the VST3 build unchanged.

#include <juce_core/juce_core.h>

namespace quillon::live
{

// The component state the VST3 build saves around the plug-in's settings block. Quillon has a
// bypass parameter of its own, so the client's private section is empty.
juce::MemoryBlock vst3ComponentStateFor(const juce::MemoryBlock& pluginBlock);

// What the VST3 build hands its processor from a component state: the state without the
// client's private section, or the whole state when it has none. False with the reason when the
// private section claims more bytes than the state holds.
bool pluginBlockFromVst3ComponentState(const juce::MemoryBlock& componentState, juce::MemoryBlock& pluginBlock,
                                       juce::String& reason);

} // namespace quillon::live
