// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>

namespace quillon::host
{

// Fills `block` from its first sample with up to maxSamples frames; returns how many (0 at the end).
using BlockSource = std::function<int(juce::AudioBuffer<float>& block, int maxSamples)>;
// Takes samples [start, start + numSamples) of `block`; returns false to stop the render.
using BlockSink = std::function<bool(const juce::AudioBuffer<float>& block, int start, int numSamples)>;

// Streams audio through a prepared plug-in so that output sample i lines up with input sample i.
// The reported latency is cut from the front of the output; after the input the plug-in gets
// silence for its latency plus `tailSamples`, so the output holds everything the input put in
// and then the tail. Returns false when the sink refused a block or `cancel` was raised.
bool renderAligned(juce::AudioPluginInstance& plugin, int blockSize, juce::int64 tailSamples, const BlockSource& source,
                   const BlockSink& sink, const std::atomic<bool>* cancel = nullptr);

// The same for audio held in memory: the result is the input's length plus the tail.
juce::AudioBuffer<float> renderBuffer(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input,
                                      int blockSize, juce::int64 tailSamples = 0);

} // namespace quillon::host
