// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/EngineStage.h"

#include <cmath>
#include <limits>

namespace quillon::level
{

EngineStage::EngineStage(juce::AudioPluginInstance& p, int channelCount, double rest, const FrameSink& s)
    : plugin(p),
      channels(channelCount),
      restGainDb(rest),
      sink(s),
      block(channelCount, blockSize),
      toSkip(std::max(0, p.getLatencySamples()))
{
    output.resize(static_cast<size_t>(blockSize * channels));
}

bool EngineStage::push(const float* interleaved, std::int64_t frames)
{
    while (frames > 0)
    {
        const int n = static_cast<int>(std::min<std::int64_t>(frames, blockSize - filled));
        for (int ch = 0; ch < channels; ++ch)
        {
            float* dest = block.getWritePointer(ch, filled);
            for (int i = 0; i < n; ++i)
                dest[i] = interleaved[i * channels + ch];
        }
        inputFifo.insert(inputFifo.end(), interleaved, interleaved + n * channels);
        interleaved += n * channels;
        frames -= n;
        filled += n;
        if (filled == blockSize && !process(blockSize))
            return false;
    }
    return true;
}

bool EngineStage::finish()
{
    if (filled > 0 && !process(filled))
        return false;
    // The input has ended: silence runs the last of it out of the plug-in.
    for (auto silence = static_cast<std::int64_t>(std::max(0, plugin.getLatencySamples())); silence > 0;)
    {
        const int n = static_cast<int>(std::min<std::int64_t>(silence, blockSize));
        block.clear();
        inputFifo.insert(inputFifo.end(), static_cast<size_t>(n * channels), 0.0f);
        silence -= n;
        if (!process(n))
            return false;
    }
    return true;
}

bool EngineStage::process(int frames)
{
    juce::AudioBuffer<float> view(block.getArrayOfWritePointers(), channels, frames);
    plugin.processBlock(view, midi);
    midi.clear();
    filled = 0;
    const int skip = static_cast<int>(std::min<std::int64_t>(toSkip, frames));
    toSkip -= skip;
    const int n = frames - skip;
    if (n <= 0)
        return true;
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* src = block.getReadPointer(ch, skip);
        for (int i = 0; i < n; ++i)
            output[static_cast<size_t>(i * channels + ch)] = src[i];
    }
    measure(inputFifo.data(), output.data(), n);
    inputFifo.erase(inputFifo.begin(), inputFifo.begin() + n * channels);
    return sink(output.data(), n);
}

void EngineStage::measure(const float* in, const float* out, std::int64_t frames)
{
    for (std::int64_t f = 0; f < frames; ++f)
    {
        for (int ch = 0; ch < channels; ++ch)
        {
            const double x = in[f * channels + ch], y = out[f * channels + ch];
            windowIn += x * x;
            windowOut += y * y;
        }
        if (++windowFill < windowFrames)
            continue;
        const double inDb = 10.0 * std::log10(windowIn / (windowFrames * channels));
        if (windowIn > 0.0 && windowOut > 0.0 && inDb >= gateDb && std::isfinite(restGainDb))
        {
            const double reduction = restGainDb - 10.0 * std::log10(windowOut / windowIn);
            largest = totalCount == 0 ? reduction : std::max(largest, reduction);
            totalSum += reduction;
            ++totalCount;
            secondSum += reduction;
            ++gatedInSecond;
        }
        windowIn = windowOut = 0.0;
        windowFill = 0;
        if (++windowsInSecond == 100)
        {
            perSecond.push_back(gatedInSecond > 0 ? secondSum / gatedInSecond
                                                  : std::numeric_limits<double>::quiet_NaN());
            windowsInSecond = gatedInSecond = 0;
            secondSum = 0.0;
        }
    }
}

double EngineStage::meanReductionDb() const
{
    return totalCount > 0 ? totalSum / static_cast<double>(totalCount) : std::numeric_limits<double>::quiet_NaN();
}

double EngineStage::maxReductionDb() const
{
    return totalCount > 0 ? largest : std::numeric_limits<double>::quiet_NaN();
}

double measureRestGainDb(juce::AudioPluginInstance& plugin, int channels)
{
    constexpr double rate = 48000.0, seconds = 0.5, amplitude = 0.001; // -60 dBFS
    const auto frames = static_cast<std::int64_t>(rate * seconds);
    std::vector<float> tone(static_cast<size_t>(frames * channels));
    for (std::int64_t i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            tone[static_cast<size_t>(i * channels + ch)] = static_cast<float>(
                amplitude * std::sin(2.0 * juce::MathConstants<double>::pi * 1000.0 * static_cast<double>(i) / rate));
    // The second half, once the plug-in has settled on the tone.
    double in = 0.0, out = 0.0;
    std::int64_t at = 0;
    EngineStage stage(plugin, channels, 0.0,
                      [&](const float* x, std::int64_t n)
                      {
                          for (std::int64_t i = 0; i < n * channels; ++i, ++at)
                              if (at >= frames * channels / 2)
                              {
                                  in += static_cast<double>(tone[static_cast<size_t>(at)])
                                      * tone[static_cast<size_t>(at)];
                                  out += static_cast<double>(x[i]) * x[i];
                              }
                          return true;
                      });
    stage.push(tone.data(), frames);
    stage.finish();
    return out > 0.0 ? 10.0 * std::log10(out / in) : -std::numeric_limits<double>::infinity();
}

} // namespace quillon::level
