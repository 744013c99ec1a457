// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/Render.h"

namespace quillon::host
{

bool renderAligned(juce::AudioPluginInstance& plugin, int blockSize, juce::int64 tailSamples, const BlockSource& source,
                   const BlockSink& sink, const std::atomic<bool>* cancel)
{
    const int channels = std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    const juce::int64 latency = std::max(0, plugin.getLatencySamples());
    juce::AudioBuffer<float> block(channels, blockSize);
    juce::MidiBuffer midi;
    juce::int64 toSkip = latency;
    juce::int64 silenceLeft = -1; // counts down once the input has ended

    for (;;)
    {
        if (cancel != nullptr && cancel->load())
            return false;
        block.clear();
        int n = 0;
        if (silenceLeft < 0)
        {
            n = source(block, blockSize);
            if (n <= 0)
            {
                silenceLeft = latency + std::max<juce::int64>(0, tailSamples);
                continue;
            }
        }
        else
        {
            if (silenceLeft == 0)
                return true;
            n = static_cast<int>(std::min<juce::int64>(blockSize, silenceLeft));
            silenceLeft -= n;
        }

        juce::AudioBuffer<float> view(block.getArrayOfWritePointers(), channels, n);
        plugin.processBlock(view, midi);
        midi.clear();
        const int skip = static_cast<int>(std::min<juce::int64>(toSkip, n));
        toSkip -= skip;
        if (n > skip && !sink(view, skip, n - skip))
            return false;
    }
}

juce::AudioBuffer<float> renderBuffer(juce::AudioPluginInstance& plugin, const juce::AudioBuffer<float>& input,
                                      int blockSize, juce::int64 tailSamples)
{
    const int channels = input.getNumChannels();
    juce::AudioBuffer<float> output(channels,
                                    input.getNumSamples() + static_cast<int>(std::max<juce::int64>(0, tailSamples)));
    output.clear();
    int read = 0;
    int written = 0;
    renderAligned(
        plugin, blockSize, tailSamples,
        [&](juce::AudioBuffer<float>& block, int maxSamples)
        {
            const int n = std::min(maxSamples, input.getNumSamples() - read);
            for (int ch = 0; ch < std::min(channels, block.getNumChannels()); ++ch)
                block.copyFrom(ch, 0, input, ch, read, n);
            read += n;
            return n;
        },
        [&](const juce::AudioBuffer<float>& block, int start, int n)
        {
            for (int ch = 0; ch < std::min(channels, block.getNumChannels()); ++ch)
                output.copyFrom(ch, written, block, ch, start, n);
            written += n;
            return true;
        });
    return output;
}

} // namespace quillon::host
