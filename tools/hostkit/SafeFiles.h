// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace quillon::host
{

// A path as messages show it: "\"/full/path\"".
juce::String quoted(const juce::File& file);

// True when both names lead to the same file on disk (also through links or "..").
bool isSameFile(const juce::File& a, const juce::File& b);

// False with the reason when `target` is a link, a folder or anything else no file is put at:
// for refusing before any work.
bool publishable(const juce::File& target, juce::String& error);

// Puts the bytes at `target` as every program publishes a file (tools/files/PublishedFile.h):
// a regular file is either the old one or the complete new one, never half of it; a device or a
// FIFO gets the bytes written into it; a link or a folder is refused.
bool writeFileSafely(const juce::File& target, const juce::MemoryBlock& data, juce::String& error);

} // namespace quillon::host
