#include "tools/hostkit/VstPresetFile.h"

#include <cstring>

namespace quillon::host
{
namespace
{
// "VST3", a 32-bit version, the class id as 32 ASCII characters, the chunk list's 64-bit offset.
constexpr size_t headerSize = 48;
constexpr size_t classIdOffset = 8;
constexpr size_t classIdLength = 32;
// Each entry of the chunk list: four characters of id, a 64-bit offset and a 64-bit size.
constexpr size_t listHeaderSize = 8;
constexpr size_t entrySize = 20;

bool hasWord(const char* bytes, const char* word) { return std::memcmp(bytes, word, 4) == 0; }
} // namespace

bool readVstPreset(const juce::MemoryBlock& file, VstPreset& preset, juce::String& reason)
{
    const auto* bytes = static_cast<const char*>(file.getData());
    const auto size = file.getSize();
    if (size < 4 || !hasWord(bytes, "VST3"))
    {
        reason = "it does not start as a VST3 preset does";
        return false;
    }
    if (size < headerSize)
    {
        reason = "it ends inside its header";
        return false;
    }
    const auto listOffset = static_cast<std::uint64_t>(juce::ByteOrder::littleEndianInt64(bytes + 40));
    if (listOffset > size || size - listOffset < listHeaderSize || !hasWord(bytes + listOffset, "List"))
    {
        reason = "it ends before its list of chunks (the file is cut short)";
        return false;
    }
    const auto entries = static_cast<std::uint32_t>(juce::ByteOrder::littleEndianInt(bytes + listOffset + 4));
    if ((size - listOffset - listHeaderSize) / entrySize < entries)
    {
        reason = "its list of chunks is cut short";
        return false;
    }

    bool foundComponent = false;
    for (std::uint32_t e = 0; e < entries; ++e)
    {
        const char* entry = bytes + listOffset + listHeaderSize + e * entrySize;
        const auto offset = static_cast<std::uint64_t>(juce::ByteOrder::littleEndianInt64(entry + 4));
        const auto length = static_cast<std::uint64_t>(juce::ByteOrder::littleEndianInt64(entry + 12));
        if (offset > listOffset || length > listOffset - offset)
        {
            reason = "a chunk lies outside the file (the file is damaged)";
            return false;
        }
        if (hasWord(entry, "Comp"))
        {
            preset.componentState = juce::MemoryBlock(bytes + offset, static_cast<size_t>(length));
            foundComponent = true;
        }
    }
    if (!foundComponent)
    {
        reason = "it holds no state for the plug-in's component";
        return false;
    }
    preset.classId = juce::String(bytes + classIdOffset, classIdLength);
    return true;
}

} // namespace quillon::host
