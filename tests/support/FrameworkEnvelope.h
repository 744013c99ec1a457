// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace quillon::testsupport
{

// A block in the framework's envelope ("VC2!", length, text, zero byte) around any text: the
// plug-in's own state, another document, or one built to be refused.
inline juce::MemoryBlock frameworkEnvelope(const std::string& text)
{
    juce::MemoryOutputStream block;
    block.write("VC2!", 4);
    block.writeInt(static_cast<int>(text.size()));
    block.write(text.data(), text.size());
    block.writeByte(0);
    return block.getMemoryBlock();
}

} // namespace quillon::testsupport
