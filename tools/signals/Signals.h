// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Test signals at the model's rate: tones, tone bursts and noise. Every test and tool that
// feeds the model one of these feeds it the very same samples.

#include "dsp/Decibels.h"
#include "dsp/ModelConstants.h"

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace quillon::signals
{

// Sample n of a sine that starts at phase zero.
inline double sineSample(double amplitude, double frequencyHz, long n)
{
    return amplitude * std::sin(twoPi * frequencyHz * static_cast<double>(n) / modelSampleRate);
}

inline double sineSampleDb(double levelDb, double frequencyHz, long n)
{
    return sineSample(dbToGain(levelDb), frequencyHz, n);
}

inline std::vector<double> sine(double frequencyHz, std::size_t length, double amplitude = 1.0)
{
    std::vector<double> x(length);
    for (std::size_t n = 0; n < length; ++n)
        x[n] = sineSample(amplitude, frequencyHz, static_cast<long>(n));
    return x;
}

// A tone at one amplitude that jumps to another for the samples in [start, end).
struct ToneBurst
{
    double frequencyHz;
    double quietAmplitude;
    double loudAmplitude;
    long start;
    long end;

    double operator()(long n) const
    {
        return sineSample(n >= start && n < end ? loudAmplitude : quietAmplitude, frequencyHz, n);
    }
};

inline std::vector<double> samplesOf(const ToneBurst& burst, std::size_t length)
{
    std::vector<double> x(length);
    for (std::size_t n = 0; n < length; ++n)
        x[n] = burst(static_cast<long>(n));
    return x;
}

// Normally distributed noise of the given deviation; the same seed gives the same samples.
inline std::vector<double> gaussianNoise(std::size_t length, double deviation, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, deviation);
    std::vector<double> x(length);
    for (double& v : x)
        v = gauss(random);
    return x;
}

} // namespace quillon::signals
