// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace quillon::signals
{

double toDb(double linear); // -inf for 0

// Peak and RMS of a stream over all its channels.
class LevelMeter
{
public:
    void add(const juce::AudioBuffer<float>& block, int start, int numSamples);

    double peak() const { return peakValue; }
    double rms() const;
    juce::int64 samples() const { return count; }

private:
    double peakValue = 0.0;
    double sumOfSquares = 0.0;
    juce::int64 count = 0;
    int channelCount = 0;
};

// The plug-in's gain reduction, read from the levels of its input and its output lined up
// sample for sample: in each 10 ms window whose input is above -50 dBFS, the plug-in's gain at
// rest minus its gain in that window (output level minus input level). Windows that are too
// quiet, or whose output is silent, show no gain and count nowhere. The gain at rest may be
// measured after the audio has run: the readings take it when asked.
class GainReductionMeter
{
public:
    static constexpr double gateDb = -50.0;

    // `keepWindows`: also keep every window's levels (10 ms each: for short signals).
    GainReductionMeter(double sampleRate, bool keepWindows);

    void add(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output);

    // NaN when no window passed the gate, or the gain at rest is not finite.
    double meanDb(double restGainDb) const;
    double maxDb(double restGainDb) const;
    // The mean reduction over each whole second's windows; NaN where none passed the gate.
    std::vector<double> eachSecondDb(double restGainDb) const;

    int windowSamples() const { return window; }
    // With keepWindows: the input's and the output's mean square over all channels in each
    // complete window, and the reduction there (NaN where none could be read).
    const std::vector<double>& inputWindows() const { return inWindows; }
    const std::vector<double>& outputWindows() const { return outWindows; }
    std::vector<double> windowsDb(double restGainDb) const;

private:
    void closeWindow(int channels);

    struct Sum
    {
        double gain = 0.0; // dB, over the windows that passed the gate
        juce::int64 count = 0;
    };

    int window;
    bool keep;
    double sumIn = 0.0, sumOut = 0.0;
    int fill = 0, windowsInSecond = 0;
    Sum total, second;
    double lowestGain = 0.0;
    std::vector<Sum> seconds;
    std::vector<double> inWindows, outWindows, gains;
};

// The plug-in's gain for a quiet (-60 dBFS), steady 1 kHz tone, with its current settings: its
// gain at rest, which the gain reduction is read against (-inf when its output is silent). The
// plug-in is prepared for the tone and prepared again afterwards, so its signal history is
// clear. False with the reason when it cannot be prepared.
bool measureRestGainDb(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize, int channels,
                       double& gainDb, juce::String& error);

} // namespace quillon::signals
