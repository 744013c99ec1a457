// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace quillon::host
{

// What a .vstpreset file holds: a header with the class id of the plug-in it belongs to, the
// chunks, and a list of them at the end. Only the parts a host needs to check a file before
// it hands it to a plug-in.
struct VstPreset
{
    juce::String classId;             // 32 hexadecimal digits, as the file writes them
    juce::MemoryBlock componentState; // the "Comp" chunk: what the plug-in's component restores
};

// Reads the file's header, chunk list and component state. False with a reason when the bytes
// are not a VST3 preset, or one that ends early.
bool readVstPreset(const juce::MemoryBlock& file, VstPreset& preset, juce::String& reason);

// The file a VST3 host saves for the preset: its component state and an empty edit controller
// state, since the framework's edit controller keeps nothing of its own. Empty when the class id
// is not 32 hexadecimal digits.
juce::MemoryBlock writeVstPreset(const VstPreset& preset);

} // namespace quillon::host
