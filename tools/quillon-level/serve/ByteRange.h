// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The one byte range an audio element asks for (RFC 9110 14.2). A request for several ranges,
// or one that cannot be read, gets the whole file, as the standard allows; a range that starts
// past the end gets 416.

#include <cstdint>
#include <optional>
#include <string>

namespace quillon::serve
{

struct ByteRange
{
    std::int64_t first = 0, length = 0;
    bool partial = false;    // 206 with Content-Range; else 200 with the whole file
    bool satisfiable = true; // false: 416
};

ByteRange byteRange(const std::optional<std::string>& header, std::int64_t size);

} // namespace quillon::serve
