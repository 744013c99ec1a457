// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The conversation's analysis runs on 10 ms frames of 48 kHz audio: short enough to place a
// syllable's onset, long enough for a level to mean something.
#include "dsp/Decibels.h"
#include "tools/leveller/EngineRate.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quillon::level::conversation
{

constexpr int frameLength = 480;
constexpr int framesPerSecond = engineRate / frameLength;

constexpr std::int64_t framesToSamples(std::int64_t frames) { return frames * frameLength; }
inline std::int64_t msToSamples(double ms) { return std::llround(ms * engineRate / 1000.0); }

// How many frames a per-frame series holds, as a frame index counts them.
template <typename T>
std::int64_t frameCount(const std::vector<T>& series)
{
    return static_cast<std::int64_t>(series.size());
}

// The value `share` of the way up the sorted values (0.5: the median); `values` not empty.
inline double percentile(std::vector<double> values, double share)
{
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

} // namespace quillon::level::conversation
