// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quillon::level
{

// True peak (ITU-R BS.1770-4 Annex 2): the largest magnitude of the signal oversampled 4x,
// through a 64-tap Kaiser-windowed sinc interpolator. libebur128 measures the same thing
// with a shorter filter but at a fifth of this one's speed, and every file is measured twice.
class TruePeakMeter
{
public:
    explicit TruePeakMeter(int channels);

    void add(const float* interleaved, std::int64_t frames);
    double peakDb() const; // dBTP over all channels; -inf for silence

    static constexpr int factor = 4;
    static constexpr int taps = 16; // per phase

private:
    static constexpr int chunk = 1024;
    int channels;
    std::vector<std::vector<float>> history; // per channel: the last taps - 1 samples, then the chunk
    std::vector<float> sum;
    std::vector<float> peaks; // the largest magnitude so far at each position of a chunk
};

} // namespace quillon::level
