// SPDX-License-Identifier: AGPL-3.0-or-later
// The limiting forecast against the limiter itself: on speech-like syllables raised so that
// their peaks go over the ceiling by a little or by a lot, the loudness the forecast says the
// limiter takes is near what the limiter, read by the loudness meter, does take; under the
// ceiling it takes nothing.
#include "tools/leveller/LimitingForecast.h"
#include "tools/leveller/Loudness.h"
#include "tools/leveller/TruePeak.h"
#include "tools/leveller/TruePeakLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using namespace quillon::level;

constexpr int rate = 48000, channels = 2;
constexpr double pi = 3.14159265358979323846;

// Syllables of 120 to 300 ms, each a few partials under a raised-cosine swell at its own level,
// some with a short bright onset, as plosives have; the two channels a little apart.
std::vector<float> syllables(double seconds, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto frames = static_cast<long>(seconds * rate);
    std::vector<float> x(static_cast<size_t>(frames * channels), 0.0f);
    for (long at = 0; at < frames;)
    {
        const auto length = static_cast<long>((0.12 + 0.18 * u(random)) * rate);
        const double level = 0.03 + 0.3 * u(random) * u(random), pitch = 100.0 + 150.0 * u(random);
        const bool plosive = u(random) < 0.3;
        for (long i = 0; i < length && at + i < frames; ++i)
        {
            const double t = static_cast<double>(i) / rate;
            const double swell = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(length));
            double v = 0.0;
            for (int h = 1; h <= 6; ++h)
                v += std::sin(2.0 * pi * pitch * h * t) / h;
            v *= level * swell;
            if (plosive && i < rate / 100)
                v += 2.5 * level * std::sin(2.0 * pi * 2500.0 * t) * (1.0 - static_cast<double>(i) / (rate / 100.0));
            x[static_cast<size_t>((at + i) * channels)] = static_cast<float>(v);
            x[static_cast<size_t>((at + i) * channels + 1)] = static_cast<float>(0.9 * v);
        }
        at += length + static_cast<long>(0.08 * u(random) * rate);
    }
    return x;
}

double loudness(const std::vector<float>& x)
{
    LoudnessMeter meter(channels, rate, false);
    meter.add(x.data(), static_cast<std::int64_t>(x.size() / channels));
    return meter.integratedLufs();
}

double truePeakDb(const std::vector<float>& x)
{
    TruePeakMeter meter(channels);
    meter.add(x.data(), static_cast<std::int64_t>(x.size() / channels));
    return meter.peakDb();
}

TEST(LimitingForecast, ForeseesWhatTheLimiterTakes)
{
    const auto speech = syllables(30.0, 7);
    const double peak = truePeakDb(speech), ceiling = -1.0;
    LimitingForecast forecast(channels, rate);
    forecast.add(speech.data(), static_cast<std::int64_t>(speech.size() / channels));
    EXPECT_EQ(forecast.lossDb(ceiling - peak - 0.1, ceiling, peak), 0.0); // under the ceiling
    for (const double over : { 1.0, 3.0, 6.0 })
    {
        SCOPED_TRACE(over);
        const double gainDb = ceiling - peak + over, factor = std::pow(10.0, gainDb / 20.0);
        std::vector<float> raised(speech.size());
        for (size_t i = 0; i < speech.size(); ++i)
            raised[i] = static_cast<float>(speech[i] * factor);
        std::vector<float> limited;
        TruePeakLimiter limiter(channels, rate, ceiling);
        const auto take = [&](const float* y, std::int64_t n)
        {
            limited.insert(limited.end(), y, y + n * channels);
            return true;
        };
        ASSERT_TRUE(limiter.push(raised.data(), static_cast<std::int64_t>(raised.size() / channels), take));
        ASSERT_TRUE(limiter.finish(take));
        const double taken = loudness(limited) - loudness(raised), foreseen = forecast.lossDb(gainDb, ceiling, peak);
        EXPECT_LT(taken, 0.0);
        // Near, and short rather than over: plain energy gives the bright onsets that the limiter
        // takes most from less weight than loudness does (here 0.03 of 0.07 dB, 0.10 of 0.33 and
        // 0.21 of 0.80). On recorded speech it is nearer: the chase's first trial is its last.
        EXPECT_NEAR(foreseen, taken, std::max(0.03, 0.35 * -taken));
        EXPECT_GE(foreseen, taken - 0.01);
    }
}

} // namespace
