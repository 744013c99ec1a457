// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What a file may claim about itself before the tools believe it. Every number read from a
// container or a codec header (a rate, a channel count, a length, a timestamp, a stream index)
// passes through here before it is used in arithmetic, printed or used to size memory; outside
// these bounds it is damage, not a property of the recording.
#include <cmath>
#include <cstdint>
#include <limits>

namespace quillon::audio::credible
{

constexpr std::int64_t lowestRate = 1000; // Hz; nothing slower is recorded sound
constexpr std::int64_t highestRate = 1536000;
constexpr std::int64_t mostChannels = 64;
constexpr int mostBits = 64;                        // a sample's depth
constexpr std::int64_t highestBitRate = 100000000;  // bits per second: eight channels of 192 kHz float use half
constexpr double longestSeconds = 30.0 * 24 * 3600; // a header that claims more than a month is damaged
constexpr std::int64_t mostFrames = static_cast<std::int64_t>(longestSeconds) * highestRate;
// So that a caller may take the microseconds of any length it is given.
static_assert(mostFrames <= std::numeric_limits<std::int64_t>::max() / 1000000);

inline bool isRate(std::int64_t hz) { return hz >= lowestRate && hz <= highestRate; }
inline bool isChannelCount(std::int64_t n) { return n >= 1 && n <= mostChannels; }
inline bool isStream(std::int64_t index, std::int64_t count) { return index >= 0 && index < count; }
// A place on a stream's timeline, in frames from its zero, before or after it.
inline bool isPosition(std::int64_t frame) { return frame >= -mostFrames && frame <= mostFrames; }

// A length in frames; 0 (unknown) when it is none or none credible.
inline std::int64_t frames(std::int64_t n) { return n > 0 && n <= mostFrames ? n : 0; }
// A time in seconds, from either side of zero; 0 when it is not credible.
inline double seconds(double s) { return std::isfinite(s) && std::fabs(s) <= longestSeconds ? s : 0.0; }
// A depth in bits; 0 (unknown) when it is not credible.
inline int bits(std::int64_t n) { return n >= 1 && n <= mostBits ? static_cast<int>(n) : 0; }
inline std::int64_t bitRate(std::int64_t bps) { return bps > 0 && bps <= highestBitRate ? bps : 0; }

} // namespace quillon::audio::credible
