// SPDX-License-Identifier: AGPL-3.0-or-later
// The gain reduction both programs read from levels: a known gain in, the same reduction out,
// and windows below -50 dBFS, or read against a silent rest, counted nowhere.
#include "tools/signals/Levels.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using quillon::signals::GainReductionMeter;

juce::AudioBuffer<float> sine(double amplitude, int samples, int channels)
{
    juce::AudioBuffer<float> b(channels, samples);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < samples; ++i)
            b.setSample(ch, i, static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * i / 48000.0)));
    return b;
}

TEST(Level, GainReductionIsTheRestGainMinusTheGain)
{
    // One second at -20 dBFS, then one at -60 dBFS (below the gate); the output is the input
    // at half the level (-6.02 dB) throughout.
    auto in = sine(0.1, 96000, 2);
    in.applyGain(48000, 48000, 0.01f);
    auto out = in;
    out.applyGain(0.5f);
    GainReductionMeter meter(48000.0, true);
    meter.add(in, out);

    const double halved = -20.0 * std::log10(0.5f);
    EXPECT_NEAR(meter.meanDb(2.0), 2.0 + halved, 1e-6);
    EXPECT_NEAR(meter.maxDb(2.0), 2.0 + halved, 1e-6);
    const auto seconds = meter.eachSecondDb(2.0);
    ASSERT_EQ(seconds.size(), 2u);
    EXPECT_NEAR(seconds[0], 2.0 + halved, 1e-6);
    EXPECT_TRUE(std::isnan(seconds[1])) << seconds[1];
    EXPECT_EQ(meter.windowSamples(), 480);
    EXPECT_EQ(meter.windowsDb(2.0).size(), 200u);
    EXPECT_TRUE(std::isnan(meter.meanDb(-INFINITY)));
}

} // namespace
