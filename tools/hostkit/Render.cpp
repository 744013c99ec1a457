// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/Render.h"

namespace quillon::host
{

AlignedStream::AlignedStream(juce::AudioPluginInstance& p, int channelCount, int size, AlignedSink s)
    : plugin(p),
      channels(channelCount),
      blockSize(size),
      sink(std::move(s)),
      block(channelCount, size),
      toSkip(std::max(0, p.getLatencySamples())),
      waiting(static_cast<size_t>(channelCount)),
      waitingPointers(static_cast<size_t>(channelCount))
{
    for (auto& w : waiting)
        w.reserve(static_cast<size_t>(toSkip + blockSize));
}

bool AlignedStream::push(const juce::AudioBuffer<float>& input, int start, int numSamples)
{
    while (numSamples > 0)
    {
        const int n = std::min(numSamples, blockSize - filled);
        for (int ch = 0; ch < channels; ++ch)
        {
            const float* from = input.getReadPointer(ch, start);
            block.copyFrom(ch, filled, from, n);
            waiting[static_cast<size_t>(ch)].insert(waiting[static_cast<size_t>(ch)].end(), from, from + n);
        }
        start += n;
        numSamples -= n;
        filled += n;
        if (filled == blockSize && !process(blockSize))
            return false;
    }
    return true;
}

bool AlignedStream::push(const float* interleaved, juce::int64 frames)
{
    while (frames > 0)
    {
        const int n = static_cast<int>(std::min<juce::int64>(frames, blockSize - filled));
        for (int ch = 0; ch < channels; ++ch)
        {
            float* dest = block.getWritePointer(ch, filled);
            auto& w = waiting[static_cast<size_t>(ch)];
            for (int i = 0; i < n; ++i)
                dest[i] = interleaved[i * channels + ch];
            w.insert(w.end(), dest, dest + n);
        }
        interleaved += n * channels;
        frames -= n;
        filled += n;
        if (filled == blockSize && !process(blockSize))
            return false;
    }
    return true;
}

bool AlignedStream::finish(juce::int64 tailSamples)
{
    if (filled > 0 && !process(filled))
        return false;
    // The input has ended: silence runs the last of it out of the plug-in, then the tail.
    for (auto silence = std::max(0, plugin.getLatencySamples()) + std::max<juce::int64>(0, tailSamples); silence > 0;)
    {
        const int n = static_cast<int>(std::min<juce::int64>(silence, blockSize));
        block.clear();
        for (auto& w : waiting)
            w.insert(w.end(), static_cast<size_t>(n), 0.0f);
        silence -= n;
        if (!process(n))
            return false;
    }
    return true;
}

bool AlignedStream::process(int frames)
{
    juce::AudioBuffer<float> view(block.getArrayOfWritePointers(), channels, frames);
    plugin.processBlock(view, midi);
    midi.clear();
    filled = 0;
    const int skip = static_cast<int>(std::min<juce::int64>(toSkip, frames));
    toSkip -= skip;
    const int n = frames - skip;
    if (n <= 0)
        return true;
    for (size_t ch = 0; ch < waiting.size(); ++ch)
        waitingPointers[ch] = waiting[ch].data();
    const juce::AudioBuffer<float> input(waitingPointers.data(), channels, 0, n);
    const juce::AudioBuffer<float> output(block.getArrayOfWritePointers(), channels, skip, n);
    const bool more = sink(input, output);
    for (auto& w : waiting)
        w.erase(w.begin(), w.begin() + n);
    return more;
}

bool renderAligned(juce::AudioPluginInstance& plugin, int blockSize, juce::int64 tailSamples, const BlockSource& source,
                   const AlignedSink& sink, const std::atomic<bool>* cancel)
{
    const int channels = std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels());
    AlignedStream stream(plugin, channels, blockSize, sink);
    juce::AudioBuffer<float> block(channels, blockSize);
    for (;;)
    {
        if (cancel != nullptr && cancel->load())
            return false;
        block.clear();
        const int n = source(block, blockSize);
        if (n <= 0)
            break;
        if (!stream.push(block, 0, n))
            return false;
    }
    return (cancel == nullptr || !cancel->load()) && stream.finish(tailSamples);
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
        [&](const juce::AudioBuffer<float>&, const juce::AudioBuffer<float>& block)
        {
            for (int ch = 0; ch < std::min(channels, block.getNumChannels()); ++ch)
                output.copyFrom(ch, written, block, ch, 0, block.getNumSamples());
            written += block.getNumSamples();
            return true;
        });
    return output;
}

} // namespace quillon::host
