// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/Vst3ComponentState.h"

#include <cstdint>
#include <cstring>

namespace quillon::live
{
namespace
{
// The framework's VST3 client ends its state with a zero 64-bit word, its private data, the
// private data's size (64 bits, little-endian) and this name, so that an older reader stops at
// the zeros.
constexpr char privateDataName[] = "JUCEPrivateData";
constexpr std::size_t nameSize = sizeof privateDataName - 1;
constexpr std::size_t wordSize = sizeof(std::uint64_t);

std::uint64_t littleEndianWord(const char* bytes)
{
    std::uint64_t word = 0;
    for (std::size_t i = wordSize; i-- > 0;)
        word = word << 8 | static_cast<unsigned char>(bytes[i]);
    return word;
}
} // namespace

juce::MemoryBlock vst3ComponentStateFor(const juce::MemoryBlock& pluginBlock)
{
    juce::MemoryOutputStream state;
    state.write(pluginBlock.getData(), pluginBlock.getSize());
    state.writeInt64(0); // the zeros an older reader stops at
    state.writeInt64(0); // the size of the private data: none
    state.write(privateDataName, nameSize);
    return state.getMemoryBlock();
}

bool pluginBlockFromVst3ComponentState(const juce::MemoryBlock& componentState, juce::MemoryBlock& pluginBlock,
                                       juce::String& reason)
{
    const auto* bytes = static_cast<const char*>(componentState.getData());
    auto size = componentState.getSize();
    if (size >= nameSize + wordSize && std::memcmp(bytes + size - nameSize, privateDataName, nameSize) == 0)
    {
        const auto privateSize = littleEndianWord(bytes + size - nameSize - wordSize);
        const auto trailer = nameSize + 2 * wordSize;
        if (size < trailer || privateSize > size - trailer)
        {
            reason = "its state's closing section claims more bytes than the state holds (the file is damaged)";
            return false;
        }
        size -= trailer + static_cast<std::size_t>(privateSize);
    }
    pluginBlock = juce::MemoryBlock(bytes, size);
    return true;
}

} // namespace quillon::live
