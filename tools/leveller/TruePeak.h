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
//
// The result is exactly that of the literal loop: for each sample i, the largest of |x[i]|
// and, for each phase p, |sum over k = 0..15, in that order, of h[p][k] x[i - k]| in float.
class TruePeakMeter
{
public:
    static constexpr int factor = 4;
    static constexpr int taps = 16; // per phase
    // Phase p of the interpolator: y[4i + p] = sum over k of h[p][k] x[i - k].
    using Phases = std::array<std::array<float, taps>, factor>;
    static const Phases& phases();

    explicit TruePeakMeter(int channels);

    void add(const float* interleaved, std::int64_t frames);
    double peakDb() const; // dBTP over all channels; -inf for silence

private:
    static constexpr int chunk = 1024;
    int channels;
    // Per channel: the last `taps` samples (one more than the filter reaches), then the chunk.
    std::vector<std::vector<float>> history;
    float peak = 0.0f; // the largest magnitude so far; never NaN
};

} // namespace quillon::level
