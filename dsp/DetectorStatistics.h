// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The detector's running statistics, updated every sample: mean squares and mean magnitudes
// of the side-chain input and of its emphasis-filtered copy, and the share of the input's
// power below about 3.5 kHz. The plain and the filtered value of each measure sit side by
// side in one pair and are worked out as one, with the very same operations in each channel.

#include "dsp/OnePole.h"
#include "dsp/SamplePair.h"

#include <cmath>

namespace quillon
{

// The detector's averages at a sample rate: 20 ms and 250 ms per sample, 20 ms for the
// spectrum that steps once in 128 samples, and a one-pole low-pass at 3500 Hz
// (21991.14857512855 is 2 pi x 3500).
struct DetectorAverages
{
    OnePoleAverage fast;
    OnePoleAverage slow;
    OnePoleAverage spectrum;
    OnePoleAverage lowPass;

    static DetectorAverages at(double sampleRate) noexcept
    {
        return { OnePoleAverage::keeping(std::exp(-1.0 / (0.02 * sampleRate))),
                 OnePoleAverage::keeping(std::exp(-1.0 / (0.25 * sampleRate))),
                 OnePoleAverage::keeping(std::exp(-128.0 / (0.02 * sampleRate))),
                 OnePoleAverage::keeping(std::exp(-21991.14857512855 / sampleRate)) };
    }
};

struct DetectorStatistics
{
    SamplePair fastPower {};     // 20 ms mean squares of the input and the filtered input
    SamplePair slowPower {};     // 250 ms mean squares
    SamplePair slowMagnitude {}; // 250 ms means of the absolute values
    double lowPassState = 0.0;   // the input through the 3500 Hz low-pass
    double lowPassPower = 0.0;   // its 20 ms mean square
    double lowBandBalance = 0.0; // lowPassPower over the input's 20 ms mean square, minus 1: in [-1, 0]

    // One sample: the input x and the filter's output y.
    void update(double x, double y, const DetectorAverages& a) noexcept
    {
        const SamplePair both { x, y };
        const SamplePair squares = both * both;
        fastPower = a.fast(fastPower, squares);
        slowPower = a.slow(slowPower, squares);
        slowMagnitude = a.slow(slowMagnitude, magnitude(both));
        lowPassState = a.lowPass(lowPassState, x);
        lowPassPower = a.fast(lowPassPower, lowPassState * lowPassState);
        // The share is of the input's 20 ms mean square, which is the plain fast power.
        const double lowBandPower = fastPower[0];
        if (lowBandPower > 1e-12)
        {
            const double r = lowPassPower / lowBandPower;
            lowBandBalance = r < 0.0 ? -1.0 : (1.0 < r ? 1.0 : r) - 1.0;
        }
        else
        {
            lowBandBalance = 0.0;
        }
    }
};

} // namespace quillon
