// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/signals/Tones.h"

#include "dsp/Decibels.h"

#include <cmath>

namespace quillon::signals
{

juce::AudioBuffer<float> makeTone(const std::vector<ToneSegment>& segments, double sampleRate, int channels,
                                  double frequency)
{
    juce::int64 total = 0;
    for (const auto& s : segments)
        total += static_cast<juce::int64>(std::llround(s.seconds * sampleRate));
    juce::AudioBuffer<float> tone(channels, static_cast<int>(total));
    int i = 0;
    for (const auto& s : segments)
    {
        const double amplitude = dbToGain(s.levelDb);
        const int end = i + static_cast<int>(std::llround(s.seconds * sampleRate));
        for (; i < end; ++i)
        {
            const double phase =
                2.0 * juce::MathConstants<double>::pi * frequency * static_cast<double>(i) / sampleRate;
            const auto x = static_cast<float>(amplitude * std::sin(phase));
            for (int ch = 0; ch < channels; ++ch)
                tone.setSample(ch, i, x);
        }
    }
    return tone;
}

} // namespace quillon::signals
