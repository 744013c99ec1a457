// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <vector>

namespace quillon::host
{

// Takes a stretch of the plug-in's output with the input that went in at the same place, both
// `numSamples` long; returns false to stop the stream.
using AlignedSink = std::function<bool(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output)>;

// Streams audio through a prepared plug-in so that output sample i lines up with input sample
// i: whole blocks of `blockSize`, the last one short, then silence for the plug-in's reported
// latency plus a tail. The latency is cut from the front of the output, so the output holds
// everything the input put in, then the tail.
class AlignedStream
{
public:
    AlignedStream(juce::AudioPluginInstance& plugin, int channels, int blockSize, AlignedSink sink);

    bool push(const juce::AudioBuffer<float>& input, int start, int numSamples);
    bool push(const float* interleaved, juce::int64 frames);
    // The last short block, then silence for the latency and `tailSamples`.
    bool finish(juce::int64 tailSamples = 0);

private:
    bool process(int frames); // the first `frames` of `block`

    juce::AudioPluginInstance& plugin;
    int channels;
    int blockSize;
    AlignedSink sink;
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;
    int filled = 0;
    juce::int64 toSkip;
    std::vector<std::vector<float>> waiting; // per channel: input whose output has not come out yet
    std::vector<float*> waitingPointers;
};

// Fills `block` from its first sample with up to maxSamples frames; returns how many (0 at the end).
using BlockSource = std::function<int(juce::AudioBuffer<float>& block, int maxSamples)>;

// An AlignedStream fed from a source to its end; returns false when the sink refused a block
// or `cancel` was raised.
bool renderAligned(juce::AudioPluginInstance& plugin, int blockSize, juce::int64 tailSamples, const BlockSource& source,
                   const AlignedSink& sink, const std::atomic<bool>* cancel = nullptr);

// The same for audio held in memory: the result is the input's length plus the tail.
juce::AudioBuffer<float> renderBuffer(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input,
                                      int blockSize, juce::int64 tailSamples = 0);

} // namespace quillon::host
