// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/VstPresetFile.h"

#include <public.sdk/source/common/memorystream.h>
#include <public.sdk/source/vst/vstpresetfile.h>

#include <cstring>

namespace quillon::host
{
namespace
{
// "VST3", a 32-bit version, the class id as 32 ASCII characters, the chunk list's 64-bit offset.
constexpr size_t headerSize = 48;
// The 4-byte tag, the 4-byte version and the 32-character class id end here, so the 64-bit list
// offset starts at 40.
constexpr Steinberg::TSize listOffsetPosition = 40;

// The SDK's reader of the chunk list, which also tells whether the list holds every entry it
// declares: the SDK's own reader keeps the entries it could read and stops quietly at a list
// that is cut short.
class PresetChunks : public Steinberg::Vst::PresetFile
{
public:
    using PresetFile::PresetFile;

    bool listIsWhole()
    {
        Steinberg::TSize listOffset = 0;
        Steinberg::Vst::ChunkID listId {};
        Steinberg::int32 declared = 0;
        // Reads the entry count the list declares, caps it at kMaxEntries as the SDK's reader caps
        // it, and compares it with the entries that reader kept: a list declaring 3 entries in a
        // file that ends after 2 gives 2 against 3, so false.
        return seekTo(listOffsetPosition) && readSize(listOffset) && seekTo(listOffset) && readID(listId)
            && readInt32(declared) && std::min<Steinberg::int32>(declared, kMaxEntries) == getEntryCount();
    }
};
} // namespace

bool readVstPreset(const juce::MemoryBlock& file, VstPreset& preset, juce::String& reason)
{
    const auto size = file.getSize();
    // The tag is checked before the length, so a short foreign file is named as not a preset
    // rather than as one cut short.
    if (size < 4 || std::memcmp(file.getData(), "VST3", 4) != 0)
    {
        reason = "it does not start as a VST3 preset does";
        return false;
    }
    if (size < headerSize)
    {
        reason = "it ends inside its header";
        return false;
    }

    Steinberg::MemoryStream stream(const_cast<void*>(file.getData()), static_cast<Steinberg::TSize>(size));
    PresetChunks chunks(&stream);
    if (!chunks.readChunkList())
    {
        reason = "it ends before its list of chunks (the file is cut short)";
        return false;
    }
    if (!chunks.listIsWhole())
    {
        reason = "its list of chunks is cut short";
        return false;
    }
    for (Steinberg::int32 e = 0; e < chunks.getEntryCount(); ++e)
    {
        const auto& entry = chunks.at(e);
        // The offset is checked against the size before size - offset is taken, so the subtraction
        // cannot wrap: size 100, offset 90, chunk size 20 gives 20 > 10, rejected.
        if (entry.offset < 0 || entry.size < 0 || static_cast<std::uint64_t>(entry.offset) > size
            || static_cast<std::uint64_t>(entry.size) > size - static_cast<std::uint64_t>(entry.offset))
        {
            reason = "a chunk lies outside the file (the file is damaged)";
            return false;
        }
    }
    const auto* component = chunks.getEntry(Steinberg::Vst::kComponentState);
    if (component == nullptr)
    {
        reason = "it holds no state for the plug-in's component";
        return false;
    }

    // The loop above keeps offset + size within the file, so this copies only bytes the file
    // holds.
    preset.componentState = juce::MemoryBlock(static_cast<const char*>(file.getData()) + component->offset,
                                              static_cast<size_t>(component->size));
    // 32 hexadecimal characters and the terminator.
    char classId[33] {};
    chunks.getClassID().toString(classId);
    preset.classId = juce::String(classId);
    return true;
}

juce::MemoryBlock writeVstPreset(const VstPreset& preset)
{
    Steinberg::FUID classId;
    // An id of the wrong length or with any other character yields an empty block, as does a
    // failed save below.
    if (preset.classId.length() != 32 || !preset.classId.containsOnly("0123456789abcdefABCDEF")
        || !classId.fromString(preset.classId.toRawUTF8()))
        return {};
    Steinberg::MemoryStream component(const_cast<void*>(preset.componentState.getData()),
                                      static_cast<Steinberg::TSize>(preset.componentState.getSize()));
    Steinberg::MemoryStream controller;
    Steinberg::MemoryStream file;
    if (!Steinberg::Vst::PresetFile::savePreset(&file, classId, &component, &controller))
        return {};
    // Copies the bytes out before the local stream goes away.
    return juce::MemoryBlock(file.getData(), static_cast<size_t>(file.getSize()));
}

} // namespace quillon::host
