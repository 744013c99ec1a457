// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Float samples to integers and back, rounded and clipped as the tools always wrote them
// (earlier releases through libsndfile), so that a file levelled again keeps its samples.
#include <cmath>
#include <cstdint>

namespace quillon::audio
{

// WAV and AIFF: the sample scaled to 32 bits and rounded there, then cut to `bits` (the
// low bits dropped, rounding towards minus infinity at the depth written).
inline std::int32_t toPcmInteger(float x, int bits)
{
    const float scaled = x * 2147483648.0f;
    std::int64_t full = 0;
    if (scaled >= 2147483647.0f)
        full = 2147483647;
    else if (scaled <= -2147483648.0f)
        full = -2147483648LL;
    else
        full = std::lrintf(scaled);
    return static_cast<std::int32_t>(full >> (32 - bits));
}

// FLAC and ALAC: the sample scaled to `bits` and rounded to the nearest step.
inline std::int32_t toFlacInteger(float x, int bits)
{
    const auto top = static_cast<float>((std::int64_t { 1 } << (bits - 1)) - 1);
    const auto bottom = -static_cast<float>(std::int64_t { 1 } << (bits - 1));
    const float scaled = x * static_cast<float>(std::int64_t { 1 } << (bits - 1));
    if (scaled >= top)
        return static_cast<std::int32_t>(top);
    if (scaled <= bottom)
        return static_cast<std::int32_t>(bottom);
    return static_cast<std::int32_t>(std::lrintf(scaled));
}

// An integer sample held in the top bits of 32 (FFmpeg's and libsndfile's way) as a float
// from -1 to 1; exact for depths up to 24 bits.
inline float fromInteger32(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }

} // namespace quillon::audio
