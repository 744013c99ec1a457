// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The fixed eighth-order allpass on the wet path: about 8.2 samples of delay with a flat
// magnitude, so the gained signal lines up with the 8-sample dry history without the
// comb filtering a plain 8-sample delay would leave against the gain interpolation.
// WetAllpass is the filter written plainly for one channel; the engine runs WetAllpassPair,
// which filters both channels of a frame at once with the very same operations in each (a
// mono engine leaves channel 1 at zero), and is tested against it.

#include "dsp/SamplePair.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace quillon
{

namespace wetallpass
{
// Transposed direct form: input taps b[0..8] and output feedback taps c[1..8] (c[0] unused).
// H(z) is the Thiran allpass for a delay of (64 + c[1]) / (8 - c[1]) samples.
inline constexpr std::array<double, 9> inputTaps { 2.795593144235027e-06, -5.031813040043813e-05, 0.0004317349828349389,
                                                   -0.002357748754385584, 0.009261598399894011,   -0.02824360520329949,
                                                   0.07187559663159805,   -0.17447089133203703,   1.0 };
inline constexpr std::array<double, 9> feedbackTaps { 0.0,
                                                      0.17447089133203703,
                                                      -0.07187559663159805,
                                                      0.02824360520329949,
                                                      -0.009261598399894011,
                                                      0.002357748754385584,
                                                      -0.0004317349828349389,
                                                      5.031813040043813e-05,
                                                      -2.795593144235027e-06 };

inline constexpr double smallestNormal = 2.2250738585072014e-308;

// Subnormal state would cost time on every later sample; the filter never needs it.
inline double flushSubnormal(double v) noexcept { return (v != 0.0 && std::fabs(v) < smallestNormal) ? 0.0 : v; }

inline SamplePair flushSubnormal(SamplePair v) noexcept { return zeroIfBelow(v, smallestNormal); }
} // namespace wetallpass

class WetAllpass
{
public:
    static constexpr int order = 8;

    void clear() noexcept { state = {}; }

    // One sample; false when the result is not finite (the caller then gives up on the filter).
    bool process(double input, double& output) noexcept
    {
        using namespace wetallpass;
        const double x = flushSubnormal(input);
        const double y = inputTaps[0] * x + state[0];
        // Each register takes the next one's value from before this sample.
        for (std::size_t k = 0; k + 1 < order; ++k)
            state[k] = flushSubnormal((inputTaps[k + 1] * x + feedbackTaps[k + 1] * y) + state[k + 1]);
        state[order - 1] = flushSubnormal(x + feedbackTaps[order] * y);
        output = flushSubnormal(y);
        return std::isfinite(output);
    }

private:
    std::array<double, order> state {};
};

class WetAllpassPair
{
public:
    static constexpr int order = WetAllpass::order;

    void clear() noexcept { state = {}; }

    // One stereo frame; the caller checks that the result is finite.
    SamplePair process(SamplePair input) noexcept
    {
        using namespace wetallpass;
        const SamplePair x = flushSubnormal(input);
        const SamplePair y = inputTaps[0] * x + state[0];
        for (std::size_t k = 0; k + 1 < order; ++k)
            state[k] = flushSubnormal((inputTaps[k + 1] * x + feedbackTaps[k + 1] * y) + state[k + 1]);
        state[order - 1] = flushSubnormal(x + feedbackTaps[order] * y);
        return flushSubnormal(y);
    }

private:
    std::array<SamplePair, order> state {};
};

} // namespace quillon
