// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The live app's own files (its settings, the user's presets), written the way every program of
// ours publishes a file (tools/files/PublishedFile.h): whole, through a temporary beside the
// target and one rename. Only a regular file is replaced: a link, a FIFO or a device at the name
// is refused, since writing into a FIFO nobody reads would hold the window still.

#include <juce_core/juce_core.h>

namespace quillon::live
{

// False with the reason, and nothing written anywhere, when the bytes could not be put there.
bool writeOwnFile(const juce::File& target, const juce::MemoryBlock& bytes, juce::String& reason);

// Whether the name holds a regular file or nothing, looked at without following a link.
bool isFileOrNothing(const juce::File& target);

} // namespace quillon::live
