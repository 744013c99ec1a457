// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace quillon::host
{

// A path as messages show it: "\"/full/path\"".
juce::String quoted(const juce::File& file);

// True when both names lead to the same file on disk (also through links or "..").
bool isSameFile(const juce::File& a, const juce::File& b);

// Writes bytes under a hidden temporary name in the target's folder and renames it over the
// target only once all of them reached the disk: the target is either the old file or the
// complete new one, never half of it.
bool writeFileSafely(const juce::File& target, const juce::MemoryBlock& data, juce::String& error);

} // namespace quillon::host
