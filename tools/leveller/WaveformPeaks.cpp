// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/WaveformPeaks.h"

#include <algorithm>
#include <cmath>

namespace quillon::level
{
namespace
{
// Rounds to the nearest step, halves away from zero: 0.5 gives 63.5, which becomes 64.
std::int8_t toByte(float v)
{
    // NaN, and anything past full scale, stays in range.
    const float clamped = std::isnan(v) ? 0.0f : std::max(-1.0f, std::min(1.0f, v));
    return static_cast<std::int8_t>(std::lround(clamped * 127.0f));
}
} // namespace

// The first bucket ends at rate over buckets per second, rounded, and at least 1 frame; a bucket
// count below 1 counts as 1.
WaveformPeaks::WaveformPeaks(int channelCount, int rate, int bucketsPerSecond)
    : channels(channelCount),
      bucketFrames(static_cast<double>(rate) / std::max(1, bucketsPerSecond)),
      bucketEnd(std::max<std::int64_t>(1, std::llround(bucketFrames)))
{}

void WaveformPeaks::add(const float* x, std::int64_t count)
{
    for (std::int64_t f = 0; f < count; ++f)
    {
        // A bucket's low and high start from its first sample, not from 0.
        if (!open)
            low = high = x[f * channels], open = true;
        for (int c = 0; c < channels; ++c)
        {
            const float v = x[f * channels + c];
            low = std::min(low, v);
            high = std::max(high, v);
        }
        // frames counts from the start of the stream, so bucketEnd is an absolute frame.
        if (++frames == bucketEnd)
            close();
    }
}

void WaveformPeaks::close()
{
    values.push_back(toByte(low));
    values.push_back(toByte(high));
    open = false;
    const auto buckets = static_cast<std::int64_t>(values.size() / 2);
    // Ends are rounded multiples of the unrounded width, so at 8000 Hz and 3 buckets a second they
    // fall at 2667, 5333 and 8000 without drifting; always past the current frame.
    bucketEnd =
        std::max(frames + 1, static_cast<std::int64_t>(std::llround(bucketFrames * static_cast<double>(buckets + 1))));
}

std::vector<std::int8_t> WaveformPeaks::pairs() const
{
    auto all = values;
    // The unfinished bucket goes only into the copy, so add can go on filling it.
    if (open)
    {
        all.push_back(toByte(low));
        all.push_back(toByte(high));
    }
    return all;
}

} // namespace quillon::level
