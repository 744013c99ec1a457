// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A waveform reduced for drawing: the lowest and the highest sample of every channel in each
// of a number of buckets per second, as signed bytes (-127 to 127 for -1 to 1). An hour at 50
// buckets a second is 360 kB, which a page draws without ever decoding the audio.

#include <cstdint>
#include <vector>

namespace quillon::level
{

class WaveformPeaks
{
public:
    WaveformPeaks(int channels, int rate, int bucketsPerSecond);

    void add(const float* interleaved, std::int64_t frames);
    // The pairs (lowest, highest) in time order, the last bucket as far as it got.
    std::vector<std::int8_t> pairs() const;

private:
    void close();

    int channels;
    double bucketFrames; // frames per bucket, not rounded: the buckets keep time with the rate
    std::int64_t frames = 0, bucketEnd;
    float low = 0.0f, high = 0.0f;
    bool open = false;
    std::vector<std::int8_t> values;
};

} // namespace quillon::level
