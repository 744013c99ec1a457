// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/signals/Levels.h"

#include <cmath>
#include <limits>

namespace quillon::signals
{

double toDb(double linear)
{
    return linear > 0.0 ? 20.0 * std::log10(linear) : -std::numeric_limits<double>::infinity();
}

LevelMeter::LevelMeter(int windowSamples) : window(std::max(1, windowSamples)) {}

void LevelMeter::add(const juce::AudioBuffer<float>& block, int start, int numSamples)
{
    channelCount = block.getNumChannels();
    for (int i = start; i < start + numSamples; ++i)
    {
        double frame = 0.0;
        for (int ch = 0; ch < channelCount; ++ch)
        {
            const double x = block.getSample(ch, i);
            peakValue = std::max(peakValue, std::abs(x));
            frame += x * x;
        }
        sumOfSquares += frame;
        windowSum += frame;
        if (++windowFill == window)
        {
            windows.push_back(static_cast<double>(windowSum / (static_cast<long double>(window) * channelCount)));
            windowSum = 0.0;
            windowFill = 0;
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

std::vector<double> gainReductionPerWindow(const LevelMeter& input, const LevelMeter& output, double restGainDb,
                                           double gateDb)
{
    const auto& in = input.windowMeanSquares();
    const auto& out = output.windowMeanSquares();
    std::vector<double> reduction(std::min(in.size(), out.size()), std::numeric_limits<double>::quiet_NaN());
    for (size_t w = 0; w < reduction.size(); ++w)
        if (in[w] > 0.0 && out[w] > 0.0 && 10.0 * std::log10(in[w]) >= gateDb && std::isfinite(restGainDb))
            reduction[w] = restGainDb - 10.0 * std::log10(out[w] / in[w]);
    return reduction;
}

} // namespace quillon::signals
