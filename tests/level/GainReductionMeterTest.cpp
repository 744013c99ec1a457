// SPDX-License-Identifier: AGPL-3.0-or-later
// The gain reduction both programs read from levels: a known gain in, the same reduction out,
// and windows below -50 dBFS, or read against a silent rest, counted nowhere.
#include "tools/signals/Levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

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

// The meter sums several whole windows side by side; every window's sums, and so every reading,
// must be those of the plain loop (frame by frame, channel by channel within a frame), however
// the audio is cut into calls.
TEST(Level, GainReductionReadsAsThePlainLoopHoweverCut)
{
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    for (const int channels : { 1, 2 })
    {
        const int frames = 48000 * 3 + 123;
        juce::AudioBuffer<float> in(channels, frames), out(channels, frames);
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < frames; ++i)
            {
                const float level = (i / 7000) % 3 == 2 ? 1e-4f : 0.2f; // some windows below the gate
                in.setSample(ch, i, level * normal(random));
                out.setSample(ch, i, 0.5f * level * normal(random));
            }
        const int window = 480;
        std::vector<double> plainIn, plainOut;
        double sumIn = 0.0, sumOut = 0.0;
        for (int i = 0; i < frames; ++i)
        {
            for (int ch = 0; ch < channels; ++ch)
            {
                const double x = in.getSample(ch, i), y = out.getSample(ch, i);
                sumIn += x * x;
                sumOut += y * y;
            }
            if ((i + 1) % window == 0)
            {
                plainIn.push_back(sumIn / (window * channels));
                plainOut.push_back(sumOut / (window * channels));
                sumIn = sumOut = 0.0;
            }
        }
        GainReductionMeter whole(48000.0, true);
        whole.add(in, out);
        EXPECT_EQ(whole.inputWindows(), plainIn) << channels << " channel(s)";
        EXPECT_EQ(whole.outputWindows(), plainOut) << channels << " channel(s)";
        for (const int largestCall : { 1, 700, 5000 })
        {
            GainReductionMeter cut(48000.0, true);
            for (int at = 0; at < frames;)
            {
                const int n = std::min(frames - at, std::uniform_int_distribution<int>(1, largestCall)(random));
                cut.add(juce::AudioBuffer<float>(in.getArrayOfWritePointers(), channels, at, n),
                        juce::AudioBuffer<float>(out.getArrayOfWritePointers(), channels, at, n));
                at += n;
            }
            EXPECT_EQ(cut.inputWindows(), plainIn) << "calls of up to " << largestCall;
            EXPECT_EQ(cut.outputWindows(), plainOut) << "calls of up to " << largestCall;
            EXPECT_EQ(cut.meanDb(1.0), whole.meanDb(1.0));
            EXPECT_EQ(cut.maxDb(1.0), whole.maxDb(1.0));
            EXPECT_EQ(cut.eachSecondDb(1.0), whole.eachSecondDb(1.0));
        }
    }
}

} // namespace
