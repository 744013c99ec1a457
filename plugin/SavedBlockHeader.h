// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The envelope of the plug-in's saved settings, as the framework writes it: the magic "VC2!",
// the text's length in bytes (32 bits, little-endian), the text, and a zero byte. The plug-in
// restores its settings from such a block, and the host kit finds the block inside those that
// hosts keep; both read its header here, by the bounds the framework's own reader keeps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace quillon::savedblock
{

inline constexpr char magic[4] = { 'V', 'C', '2', '!' };
inline constexpr std::size_t headerSize = 8; // the magic and the text length

struct Header
{
    std::size_t textLength;  // as the header gives it, above 0
    std::size_t textPresent; // how much of the text the data holds: all of it, or what is left
    // The data holds the whole block, the text and the zero byte after it, in its first this many
    // bytes; 0 when it does not.
    std::size_t wholeBlockSize;
};

// Nothing unless the data has more bytes than the header, starts with the magic and gives a
// text length above 0, read as a signed number (a length with its top bit set is negative).
inline std::optional<Header> readHeader(const void* data, std::size_t size) noexcept
{
    if (data == nullptr || size <= headerSize || std::memcmp(data, magic, sizeof magic) != 0)
        return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::uint32_t field = static_cast<std::uint32_t>(bytes[4]) | static_cast<std::uint32_t>(bytes[5]) << 8
        | static_cast<std::uint32_t>(bytes[6]) << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
    if (field == 0 || field > INT32_MAX)
        return std::nullopt;
    const std::size_t length = field;
    const std::size_t afterHeader = size - headerSize;
    const bool whole = length < afterHeader && bytes[headerSize + length] == 0;
    return Header { length, std::min(length, afterHeader), whole ? headerSize + length + 1 : 0 };
}

} // namespace quillon::savedblock
