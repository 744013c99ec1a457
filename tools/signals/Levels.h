// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace quillon::signals
{

double toDb(double linear); // -inf for 0

// Peak and RMS of a stream over all its channels, and its mean square per window, so that two
// streams that line up sample for sample can be compared window by window.
class LevelMeter
{
public:
    explicit LevelMeter(int windowSamples);

    void add(const juce::AudioBuffer<float>& block, int start, int numSamples);

    double peak() const { return peakValue; }
    double rms() const;
    juce::int64 samples() const { return count; }
    int windowSamples() const { return window; }
    // Complete windows only.
    const std::vector<double>& windowMeanSquares() const { return windows; }

private:
    int window;
    double peakValue = 0.0;
    double sumOfSquares = 0.0;
    juce::int64 count = 0;
    long double windowSum = 0.0;
    int windowFill = 0;
    int channelCount = 0;
    std::vector<double> windows;
};

// Gain reduction read from levels, per window: the plug-in's gain at rest minus its gain in that
// window (output level minus input level). NaN where the input is below gateDb or the output is
// silent, since no gain can be read there.
std::vector<double> gainReductionPerWindow(const LevelMeter& input, const LevelMeter& output, double restGainDb,
                                           double gateDb);

} // namespace quillon::signals
