// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/quillon-level/Stream.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace quillon::level
{

// Streams 48 kHz audio through a prepared plug-in the way quillon-render does, so that the
// results agree sample for sample: whole blocks of `blockSize`, the last one short, then
// silence for the plug-in's latency; the latency is cut from the front of the output, so
// output frame i lines up with input frame i and the output is as long as the input.
//
// On the way it reads the plug-in's gain reduction from the levels, as quillon-render does:
// in each 10 ms window whose input is above -50 dBFS, the gain at rest minus the gain in the
// window (output level minus input level).
class EngineStage
{
public:
    static constexpr int blockSize = 512;
    static constexpr double gateDb = -50.0;

    EngineStage(juce::AudioPluginInstance& plugin, int channels, double restGainDb, const FrameSink& sink);

    bool push(const float* interleaved, std::int64_t frames);
    bool finish();

    double meanReductionDb() const; // NaN when no window passed the gate
    double maxReductionDb() const;
    // The mean reduction over each whole second's windows; NaN where none passed the gate.
    const std::vector<double>& reductionEachSecond() const { return perSecond; }

private:
    bool process(int frames); // the first `frames` of `block`
    void measure(const float* in, const float* out, std::int64_t frames);

    juce::AudioPluginInstance& plugin;
    int channels;
    double restGainDb;
    FrameSink sink;
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
    int filled = 0;
    std::int64_t toSkip;
    std::vector<float> inputFifo; // input frames whose output has not come out yet
    std::vector<float> output;

    static constexpr int windowFrames = 480;
    double windowIn = 0.0, windowOut = 0.0;
    int windowFill = 0, windowsInSecond = 0, gatedInSecond = 0;
    double secondSum = 0.0, totalSum = 0.0, largest = 0.0;
    std::int64_t totalCount = 0;
    std::vector<double> perSecond;
};

// The plug-in's gain for a quiet (-60 dBFS), steady 1 kHz tone: its gain at rest with its
// current settings. The plug-in must be prepared; it is left with the tone in its history.
double measureRestGainDb(juce::AudioPluginInstance& plugin, int channels);

} // namespace quillon::level
