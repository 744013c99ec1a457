// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-level's true-peak meter against the literal loop, to the last bit: every sample, and
// every phase's output summed tap by tap in float, with the largest magnitude kept. The meter
// vectorises these sums and skips the outputs that cannot beat the peak so far; neither may
// change a reading, whatever the signal and however it is cut into calls.
#include "tools/leveller/TruePeak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

namespace
{
using quillon::level::TruePeakMeter;

float literalPeak(const std::vector<float>& interleaved, int channels)
{
    const auto& h = TruePeakMeter::phases();
    const auto frames = static_cast<long>(interleaved.size()) / channels;
    const auto at = [&](long i, int ch) { return i < 0 ? 0.0f : interleaved[static_cast<size_t>(i * channels + ch)]; };
    float peak = 0.0f;
    for (int ch = 0; ch < channels; ++ch)
        for (long i = 0; i < frames; ++i)
        {
            peak = std::max(peak, std::abs(at(i, ch)));
            for (int p = 0; p < TruePeakMeter::factor; ++p)
            {
                float sum = 0.0f;
                for (int k = 0; k < TruePeakMeter::taps; ++k)
                    sum += h[static_cast<size_t>(p)][static_cast<size_t>(k)] * at(i - k, ch);
                peak = std::max(peak, std::abs(sum));
            }
        }
    return peak;
}

// Frame i of n (every channel alike, but for the noise), with a standard normal deviate to hand.
using Signal = std::function<float(long i, long n, float noise)>;

// The signs of the phase whose taps add up to the most, in time order: where the input
// follows them, that phase's output is the sum of its taps' magnitudes times the input level,
// above any sample's, and most of all above those that feed it.
float overshootingSign(long i)
{
    const auto& h = TruePeakMeter::phases();
    const auto& phase = h[1];
    const float tap = phase[static_cast<size_t>(TruePeakMeter::taps - 1 - i % TruePeakMeter::taps)];
    return tap < 0.0f ? -1.0f : 1.0f;
}

struct SignalCase
{
    const char* name;
    Signal signal;
};

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

const SignalCase signals[] = {
    { "Noise", [](long, long, float z) { return 0.3f * z; } },
    { "QuietNoise", [](long, long, float z) { return 1e-4f * z; } },
    // Near a quarter of the rate, where the peaks fall between the samples.
    { "ToneBetweenTheSamples",
      [](long i, long, float) { return 0.9f * std::sin(1.5f * static_cast<float>(i) + 0.4f); } },
    // A peak that grows all the time: no output can be skipped.
    { "GrowingAlternation",
      [](long i, long n, float)
      { return (i % 2 != 0 ? 1.0f : -1.0f) * static_cast<float>(i) / static_cast<float>(n); } },
    { "LouderAtTheEnd", [](long i, long n, float z) { return (i > n * 9 / 10 ? 0.5f : 0.2f) * z; } },
    { "SparseClicks", [](long i, long, float) { return i % 1999 == 700 ? 0.8f : 0.0f; } },
    { "Silence", [](long, long, float) { return 0.0f; } },
    { "Subnormal", [](long, long, float z) { return 1e-40f * z; } },
    { "OneNaN", [](long i, long n, float z) { return i == n / 2 ? nan : 0.1f * z; } },
    { "OneInfinity", [](long i, long n, float z) { return i == n / 3 ? inf : 0.1f * z; } },
    { "FullScaleSquare", [](long i, long, float) { return (i / 3) % 2 != 0 ? 1.0f : -1.0f; } },
    // An early sample at 1.9 sets a peak that later samples of 1.0 never reach, but the
    // interpolator's outputs from them do (1.91): they must not be skipped.
    { "OvershootAfterALargerSample",
      [](long i, long, float) { return i == 5 ? 1.9f
                                    : i < 100 ? 0.0f
                                              : overshootingSign(i); } },
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class TruePeakMatchesTheLiteralLoop : public testing::TestWithParam<SignalCase>
{};

TEST_P(TruePeakMatchesTheLiteralLoop, ForEveryLayoutAndCut)
{
    std::mt19937 random(20);
    std::normal_distribution<float> normal;
    // Lengths around the meter's chunk of 1024 and its blocks of 32; calls of one frame, of
    // odd sizes, and of the whole signal.
    for (const long frames : { 1L, 31L, 1000L, 1025L, 9000L })
        for (const int channels : { 1, 2 })
            for (const long largestCall : { 1L, 37L, 5000L, 1L << 20 })
            {
                if (largestCall == 1 && frames > 1025)
                    continue;
                std::vector<float> x(static_cast<size_t>(frames * channels));
                for (size_t i = 0; i < x.size(); ++i)
                    x[i] = GetParam().signal(static_cast<long>(i) / channels, frames, normal(random));
                TruePeakMeter meter(channels);
                for (long at = 0; at < frames;)
                {
                    const long n = std::min(frames - at, std::uniform_int_distribution<long>(1, largestCall)(random));
                    meter.add(x.data() + at * channels, n);
                    at += n;
                }
                const float literal = literalPeak(x, channels);
                const double expected = literal > 0.0f ? 20.0 * std::log10(static_cast<double>(literal))
                                                       : -std::numeric_limits<double>::infinity();
                EXPECT_EQ(meter.peakDb(), expected)
                    << frames << " frames, " << channels << " channel(s), calls of up to " << largestCall;
            }
}

INSTANTIATE_TEST_SUITE_P(Signals, TruePeakMatchesTheLiteralLoop, testing::ValuesIn(signals),
                         [](const testing::TestParamInfo<SignalCase>& c) { return std::string(c.param.name); });

} // namespace
