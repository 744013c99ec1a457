// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/signals/Levels.h"

#include "tools/hostkit/PluginHost.h"
#include "tools/hostkit/Render.h"
#include "tools/signals/Tones.h"

#include <cmath>
#include <limits>

namespace quillon::signals
{
namespace
{
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
// Quiet enough to sit below the level at which the cell starts to work, loud enough to be far
// above single-precision noise.
constexpr double restProbeLevelDb = -60.0;
constexpr double restProbeSeconds = 0.5;
} // namespace

double toDb(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

void LevelMeter::add(const juce::AudioBuffer<float>& block, int start, int numSamples)
{
    channelCount = block.getNumChannels();
    for (int ch = 0; ch < channelCount; ++ch)
    {
        const float* x = block.getReadPointer(ch, start);
        for (int i = 0; i < numSamples; ++i)
        {
            peakValue = std::max(peakValue, static_cast<double>(std::abs(x[i])));
            sumOfSquares += static_cast<double>(x[i]) * x[i];
        }
    }
    count += numSamples;
}

double LevelMeter::rms() const
{
    if (count == 0 || channelCount == 0)
        return 0.0;
    return std::sqrt(sumOfSquares / (static_cast<double>(count) * channelCount));
}

GainReductionMeter::GainReductionMeter(double sampleRate, bool keepWindows)
    : window(std::max(1, static_cast<int>(std::lround(sampleRate / 100.0)))), keep(keepWindows)
{}

namespace
{
// Adds frame i's squares, channel by channel, to the input's and the output's sums.
void addFrame(const float* const* x, const float* const* y, int channels, int i, double& in, double& out)
{
    for (int ch = 0; ch < channels; ++ch)
    {
        const double a = x[ch][i], b = y[ch][i];
        in += a * a;
        out += b * b;
    }
}

// The sums of K whole windows from frame `start` on, side by side: each window's sums start
// afresh, so each is its own chain of adds, in the order one window alone takes.
template <int K, int C>
void windowSums(const float* const* x, const float* const* y, int start, int window, double* in, double* out)
{
    double a[K] = {}, b[K] = {};
    const float* from[K][C][2];
    for (int k = 0; k < K; ++k)
        for (int ch = 0; ch < C; ++ch)
            from[k][ch][0] = x[ch] + start + k * window, from[k][ch][1] = y[ch] + start + k * window;
    for (int j = 0; j < window; ++j)
        for (int k = 0; k < K; ++k)
            for (int ch = 0; ch < C; ++ch)
            {
                const double u = from[k][ch][0][j], v = from[k][ch][1][j];
                a[k] += u * u;
                b[k] += v * v;
            }
    for (int k = 0; k < K; ++k)
        in[k] = a[k], out[k] = b[k];
}

} // namespace

void GainReductionMeter::add(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output)
{
    const int channels = std::min(input.getNumChannels(), output.getNumChannels());
    const int n = std::min(input.getNumSamples(), output.getNumSamples());
    const float* const* x = input.getArrayOfReadPointers();
    const float* const* y = output.getArrayOfReadPointers();
    int i = 0;
    // The window under way, then four whole windows at a time, then what is left.
    for (; i < n && fill > 0; ++i)
    {
        addFrame(x, y, channels, i, sumIn, sumOut);
        if (++fill == window)
            closeWindow(channels);
    }
    constexpr int together = 4;
    for (; (channels == 1 || channels == 2) && i + together * window <= n; i += together * window)
    {
        double in[together], out[together];
        if (channels == 2)
            windowSums<together, 2>(x, y, i, window, in, out);
        else
            windowSums<together, 1>(x, y, i, window, in, out);
        for (int k = 0; k < together; ++k)
        {
            sumIn = in[k], sumOut = out[k], fill = window;
            closeWindow(channels);
        }
    }
    for (; i < n; ++i)
    {
        addFrame(x, y, channels, i, sumIn, sumOut);
        if (++fill == window)
            closeWindow(channels);
    }
}

void GainReductionMeter::closeWindow(int channels)
{
    const double samples = static_cast<double>(window) * channels;
    double gain = nan;
    if (sumIn > 0.0 && sumOut > 0.0 && 10.0 * std::log10(sumIn / samples) >= gateDb)
    {
        gain = 10.0 * std::log10(sumOut / sumIn);
        lowestGain = total.count == 0 ? gain : std::min(lowestGain, gain);
        total.gain += gain, ++total.count;
        second.gain += gain, ++second.count;
    }
    if (keep)
    {
        inWindows.push_back(sumIn / samples);
        outWindows.push_back(sumOut / samples);
        gains.push_back(gain);
    }
    sumIn = sumOut = 0.0;
    fill = 0;
    if (++windowsInSecond == 100)
    {
        seconds.push_back(second);
        second = {};
        windowsInSecond = 0;
    }
}

double GainReductionMeter::meanDb(double rest) const
{
    return total.count > 0 && std::isfinite(rest) ? rest - total.gain / static_cast<double>(total.count) : nan;
}

double GainReductionMeter::maxDb(double rest) const
{
    return total.count > 0 && std::isfinite(rest) ? rest - lowestGain : nan;
}

std::vector<double> GainReductionMeter::eachSecondDb(double rest) const
{
    std::vector<double> out;
    for (const auto& s : seconds)
        out.push_back(s.count > 0 && std::isfinite(rest) ? rest - s.gain / static_cast<double>(s.count) : nan);
    return out;
}

std::vector<double> GainReductionMeter::windowsDb(double rest) const
{
    std::vector<double> out;
    for (double g : gains)
        out.push_back(std::isfinite(rest) ? rest - g : nan);
    return out;
}

bool measureRestGainDb(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize, int channels,
                       double& gainDb, juce::String& error)
{
    if (!host::preparePlugin(plugin, sampleRate, blockSize, channels, error))
        return false;
    const auto input = makeTone({ { "rest", restProbeSeconds, restProbeLevelDb } }, sampleRate, channels);
    const auto output = host::renderBuffer(plugin, input, blockSize);
    if (!host::preparePlugin(plugin, sampleRate, blockSize, channels, error))
        return false;

    // The second half, once the plug-in has settled on the tone.
    const int half = input.getNumSamples() / 2;
    double in = 0.0;
    double out = 0.0;
    for (int ch = 0; ch < channels; ++ch)
        for (int i = half; i < input.getNumSamples(); ++i)
        {
            in += static_cast<double>(input.getSample(ch, i)) * input.getSample(ch, i);
            out += static_cast<double>(output.getSample(ch, i)) * output.getSample(ch, i);
        }
    gainDb = out > 0.0 ? 10.0 * std::log10(out / in) : -std::numeric_limits<double>::infinity();
    return true;
}

} // namespace quillon::signals
