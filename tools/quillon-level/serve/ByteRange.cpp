// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/ByteRange.h"

#include <limits>

namespace quillon::serve
{
namespace
{
// Digits alone, without sign or space, that fit in an int64.
std::optional<std::int64_t> digits(const std::string& text)
{
    // Up to 18 digits always fits in an int64, whose largest value has 19 digits, so stoll cannot
    // overflow or throw here.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}
} // namespace

ByteRange byteRange(const std::optional<std::string>& header, std::int64_t size)
{
    // The fallback answer: 200 with the whole file.
    const ByteRange whole { 0, size, false, true };
    constexpr std::string_view unit = "bytes=";
    if (!header || header->compare(0, unit.size(), unit) != 0)
        return whole;
    const auto spec = header->substr(unit.size());
    const auto dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos)
        return whole;
    const auto from = spec.substr(0, dash), to = spec.substr(dash + 1);
    // A suffix range: "bytes=-500" on a 1000-byte file gives first 900, length 500. "bytes=-5000"
    // is clamped to the whole 1000 bytes, still as a 206.
    if (from.empty()) // the last N bytes
    {
        const auto n = digits(to);
        if (!n)
            return whole;
        // "bytes=-0", or any suffix of an empty file, selects no bytes: 416.
        if (*n == 0 || size == 0)
            return { 0, 0, false, false };
        const auto length = std::min(*n, size);
        return { size - length, length, true, true };
    }
    const auto first = digits(from);
    // An open end, as in "bytes=100-", reads to the end of the file. The end is int64 max, clamped
    // below.
    const auto last = to.empty() ? std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max()) : digits(to);
    if (!first || !last || *last < *first)
        return whole;
    if (*first >= size)
        return { 0, 0, false, false };
    // "bytes=100-199" on a 150-byte file: min(199, 149) - 100 + 1 = 50 bytes from 100.
    return { *first, std::min(*last, size - 1) - *first + 1, true, true };
}

} // namespace quillon::serve
