// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-level's true-peak limiter. One table of signals, each checked against the rules it
// must keep: the meter reads no peak of its output above the ceiling; as many frames come out
// as went in, each multiplied by the gain reported for it (so output frame i is input frame i);
// below the ceiling, every sample as it went in. Then the limiter against a literal form of its
// own definition, to the last bit, however the stream is cut into calls: the detection skips
// blocks and sums eight frames side by side, and the gain skips frames at rest.
#include "tools/leveller/TruePeakLimiter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
namespace limiter
{
using quillon::level::TruePeakLimiter;
using quillon::level::TruePeakMeter;
using Settings = TruePeakLimiter::Settings;

double amplitudeOf(double db) { return std::pow(10.0, db / 20.0); }

// What the limiter handed on, and the gain it reported for each frame.
struct Limited
{
    std::vector<float> out;
    std::vector<double> gains;
};

// Through the limiter in calls of random sizes up to `largestCall` frames.
Limited limit(const std::vector<float>& in, int channels, double rate, double ceilingDb, const Settings& settings,
              long largestCall, unsigned seed)
{
    Limited result;
    TruePeakLimiter limiter(channels, rate, ceilingDb, settings,
                            [&](const double* g, std::int64_t n)
                            { result.gains.insert(result.gains.end(), g, g + n); });
    const auto take = [&](const float* x, std::int64_t n)
    {
        result.out.insert(result.out.end(), x, x + n * channels);
        return true;
    };
    std::mt19937 random(seed);
    const long frames = static_cast<long>(in.size()) / channels;
    for (long at = 0; at < frames;)
    {
        const long n = std::min(frames - at, std::uniform_int_distribution<long>(0, largestCall)(random));
        EXPECT_TRUE(limiter.push(in.data() + at * channels, n, take));
        at += n;
    }
    EXPECT_TRUE(limiter.finish(take));
    return result;
}

double peakDbOf(const std::vector<float>& x, int channels)
{
    TruePeakMeter meter(channels);
    meter.add(x.data(), static_cast<std::int64_t>(x.size()) / channels);
    return meter.peakDb();
}

float finiteOrSilent(float x) { return std::isfinite(x) ? x : 0.0f; }

// The sign pattern that makes the phase whose taps add up to the most reach the sum of their
// magnitudes: the interpolator's largest overshoot over the samples that feed it.
float overshootSign(long i)
{
    const auto& phase = TruePeakMeter::phases()[1];
    return phase[static_cast<size_t>(TruePeakMeter::taps - 1 - i % TruePeakMeter::taps)] < 0.0f ? -1.0f : 1.0f;
}

// The same with the signs of the seven newest taps turned over: those samples now take from the
// interpolator's output, and a gain ramping down across the newest of them gives it back.
float cancellingSign(long i)
{
    const long k = TruePeakMeter::taps - 1 - i % TruePeakMeter::taps;
    return k < 7 ? -overshootSign(i) : overshootSign(i);
}

// Frame i of n at `rate`, channel ch, with a standard normal deviate to hand; `c` is the
// ceiling's amplitude.
using Signal = std::function<float(long i, long n, int ch, double rate, double c, float noise)>;

// The true-peak test tone: a sine at a quarter of the rate with its phase at 45 degrees, whose
// samples fall 3 dB below its peak.
Signal quarterRateTone(double peakOverCeilingDb)
{
    return [=](long i, long, int, double, double c, float)
    {
        return static_cast<float>(c * amplitudeOf(peakOverCeilingDb)
                                  * std::sin(M_PI / 2.0 * static_cast<double>(i) + M_PI / 4.0));
    };
}

struct SignalRow
{
    const char* name;
    Signal signal;
    bool underTheCeiling; // every sample must come out as it went in
    // For a sustained signal over the ceiling, the output's peak must come within this of it
    // (the limiter takes off what it must, not more); 0: not checked.
    double within = 0.0;
};

const float notANumber = std::numeric_limits<float>::quiet_NaN();
const float infinite = std::numeric_limits<float>::infinity();

const SignalRow signalRows[] = {
    { "QuarterRateToneUnder", quarterRateTone(-0.5), true },
    { "QuarterRateToneJustOver", quarterRateTone(0.5), false, 0.1 },
    { "QuarterRateToneFarOver", quarterRateTone(12.0), false, 0.1 },
    { "QuarterRateToneSwellingPastTheCeiling",
      [](long i, long n, int, double, double c, float)
      {
          const double db = -6.0 + 18.0 * static_cast<double>(i) / static_cast<double>(n);
          return static_cast<float>(c * amplitudeOf(db) * std::sin(M_PI / 2.0 * static_cast<double>(i) + M_PI / 4.0));
      },
      false },
    { "ToneBurst",
      [](long i, long n, int ch, double rate, double c, float)
      {
          const bool loud = i > n / 4 && i < n / 2;
          return static_cast<float>(c * (loud ? 4.0 : 0.3)
                                    * std::sin(2.0 * M_PI * (1000.0 + 300.0 * ch) * static_cast<double>(i) / rate));
      },
      false },
    { "NoiseBurst",
      [](long i, long n, int, double, double c, float z)
      { return static_cast<float>(c * (i > n / 3 && i < n / 3 + n / 10 ? 10.0 : 0.05) * z); },
      false },
    { "Click",
      [](long i, long n, int, double, double c, float) { return i == n / 2 ? static_cast<float>(c * 30.0) : 0.0f; },
      false },
    { "ClickUnderTheCeiling",
      [](long i, long n, int, double, double c, float) { return i == n / 2 ? static_cast<float>(-c * 0.8) : 0.0f; },
      true },
    { "ClicksCloseTogether",
      [](long i, long, int ch, double, double c, float)
      { return i % 37 == 5 + ch ? static_cast<float>(c * (1.0 + static_cast<double>(i % 7))) : 0.0f; },
      false },
    { "DcOver", [](long, long, int, double, double c, float) { return static_cast<float>(c * 2.0); }, false, 0.1 },
    { "DcUnder", [](long, long, int, double, double c, float) { return static_cast<float>(-c * 0.7); }, true },
    { "Silence", [](long, long, int, double, double, float) { return 0.0f; }, true },
    { "NoiseUnderTheCeiling",
      [](long, long, int, double, double c, float z) { return static_cast<float>(c * 0.15 * z); }, true },
    { "SpeechLikeUnderTheCeiling",
      [](long i, long, int, double rate, double c, float z)
      {
          const double t = static_cast<double>(i) / rate;
          const double syllables = 0.5 + 0.5 * std::sin(2.0 * M_PI * 4.0 * t);
          return static_cast<float>(c * 0.3 * syllables * (std::sin(2.0 * M_PI * 140.0 * t) + 0.2 * z));
      },
      true },
    { "FullScaleSquare", [](long i, long, int, double, double, float) { return (i / 3) % 2 != 0 ? 1.0f : -1.0f; },
      false, 0.1 },
    { "FullScaleAlternation", [](long i, long, int, double, double, float) { return i % 2 != 0 ? 1.0f : -1.0f; }, false,
      0.1 },
    { "OvershootPattern",
      [](long i, long, int, double, double c, float) { return static_cast<float>(c * overshootSign(i)); }, false, 0.1 },
    // The overshooting pattern held just under the ceiling while the gain ramps down into, and
    // up out of, loud clicks close by: the ramp must not lift any interpolated peak over.
    { "RampsThroughTheOvershootPattern",
      [](long i, long, int, double rate, double c, float)
      {
          const auto period = static_cast<long>(rate * 0.011);
          const double level = c / 1.9118 * 0.999;
          return static_cast<float>(i % period == period / 2 ? c * 1000.0 : level * overshootSign(i));
      },
      false },
    // The cancelling pattern 5 dB over the ceiling, and a loud click placed so that the gain's
    // ramp down to it starts under the newest samples of the pattern's loudest window. Without
    // the ramp's allowance the meter reads 0.015 dB over at 48 kHz, 0.09 dB at 8 kHz.
    { "RampUnderACancellingPattern",
      [](long i, long n, int, double rate, double c, float)
      {
          const long window = n / 2 - (n / 2) % TruePeakMeter::taps + TruePeakMeter::taps - 1;
          const long lookAhead = std::lround(Settings {}.lookAheadSeconds * rate);
          return static_cast<float>(i == window + lookAhead - 8 ? c * 200.0 : c * 1.83 * cancellingSign(i));
      },
      false },
    // Random signs in segments of random level, from far under to far over the ceiling.
    { "RandomSignsAtRandomLevels",
      [](long i, long, int ch, double rate, double c, float z)
      {
          const auto segment = static_cast<unsigned>(static_cast<double>(i) / (rate * 0.004)) + 977u * ch;
          const double db = -12.0 + 36.0 * std::fmod(segment * 0.618033988749895, 1.0);
          return static_cast<float>(c * amplitudeOf(db) * (z < 0.0f ? -1.0 : 1.0));
      },
      false },
    { "OneLoudChannel",
      [](long i, long, int ch, double rate, double c, float)
      {
          return static_cast<float>(c * (ch == 0 ? 3.0 : 0.1)
                                    * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
      },
      false, 0.1 },
    { "NotFinite",
      [](long i, long n, int, double, double c, float z)
      {
          return i == n / 3    ? notANumber
              : i == n / 2     ? infinite
              : i == n / 2 + 1 ? -infinite
                               : static_cast<float>(c * 2.0 * z);
      },
      false },
    { "Huge",
      [](long i, long, int, double, double, float z)
      { return i % 100 == 0 ? std::numeric_limits<float>::max() : 1e30f * z; },
      false },
    { "Subnormal", [](long, long, int, double, double, float z) { return 1e-40f * z; }, true },
};

void PrintTo(const SignalRow& row, std::ostream* out) { *out << row.name; }

std::vector<float> render(const SignalRow& row, long frames, int channels, double rate, double c, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<float> x(static_cast<size_t>(frames * channels));
    for (long i = 0; i < frames; ++i)
        for (int ch = 0; ch < channels; ++ch)
            x[static_cast<size_t>(i * channels + ch)] = row.signal(i, frames, ch, rate, c, normal(random));
    return x;
}

class KeepsItsRules : public testing::TestWithParam<SignalRow>
{};

TEST_P(KeepsItsRules, AtEveryRateAndLayout)
{
    const auto& row = GetParam();
    struct Case
    {
        double rate, ceilingDb;
        int channels;
        bool close; // the ramp's allowance is small enough here to check how close the peak comes
        Settings settings;
    };
    // The settings as shipped, and steep ones: a short look-ahead, no hold, a quick release.
    const Settings steep { 0.0005, 0.0, 0.005 };
    for (const Case& c : { Case { 48000.0, -1.0, 2, true, {} }, Case { 44100.0, -1.0, 1, true, {} },
                           Case { 8000.0, -2.0, 2, false, {} }, Case { 384000.0, -0.1, 1, true, {} },
                           Case { 48000.0, -20.0, 1, true, {} }, Case { 48000.0, -1.0, 2, false, steep } })
    {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, ceiling " << c.ceilingDb << " dBTP, " << c.channels
                                        << " channel(s), look-ahead " << c.settings.lookAheadSeconds * 1000.0 << " ms");
        const long frames = static_cast<long>(c.rate * 0.4) + 7;
        const auto in = render(row, frames, c.channels, c.rate, amplitudeOf(c.ceilingDb), 5);
        const auto limited = limit(in, c.channels, c.rate, c.ceilingDb, c.settings, 3000, 6);
        ASSERT_EQ(limited.out.size(), in.size());
        ASSERT_EQ(static_cast<long>(limited.gains.size()), frames);

        const double peak = peakDbOf(limited.out, c.channels);
        EXPECT_LE(peak, c.ceilingDb);
        if (row.within > 0.0 && c.close)
        {
            EXPECT_GE(peak, c.ceilingDb - row.within);
        }
        long mismatches = 0, firstMismatch = -1;
        for (long i = 0; i < frames; ++i)
        {
            const double g = limited.gains[static_cast<size_t>(i)];
            EXPECT_TRUE(g >= 0.0 && g <= 1.0) << "frame " << i << ": gain " << g;
            for (int ch = 0; ch < c.channels; ++ch)
            {
                const auto at = static_cast<size_t>(i * c.channels + ch);
                const float x = finiteOrSilent(in[at]);
                const float expected = g == 1.0 ? x : static_cast<float>(g * static_cast<double>(x));
                if (std::memcmp(&expected, &limited.out[at], sizeof expected) != 0 && mismatches++ == 0)
                    firstMismatch = i;
            }
        }
        EXPECT_EQ(mismatches, 0) << "first at frame " << firstMismatch;
        if (row.underTheCeiling)
        {
            EXPECT_EQ(limited.out, in);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TruePeakLimiter, KeepsItsRules, testing::ValuesIn(signalRows),
                         [](const testing::TestParamInfo<SignalRow>& r) { return std::string(r.param.name); });

// The limiter as defined, the long way round: every window's peak summed tap by tap, the
// running minimum found by looking at the whole span, the box summed afresh for each frame.
Limited literalLimiter(const std::vector<float>& in, int channels, double rate, double ceilingDb, const Settings& s)
{
    constexpr int taps = TruePeakMeter::taps, factor = TruePeakMeter::factor;
    constexpr std::int64_t unity = std::int64_t(1) << 40;
    const auto& h = TruePeakMeter::phases();
    const auto& w = TruePeakLimiter::rampWeights();
    const long frames = static_cast<long>(in.size()) / channels;
    const long lookAhead = std::max(1L, std::lround(s.lookAheadSeconds * rate));
    const long span = lookAhead + taps - 1 + std::lround(s.holdSeconds * rate);
    const long delay = lookAhead + taps - 2;
    const double fall = std::exp(-1.0 / (s.releaseSeconds * rate));
    const double limit = std::pow(10.0, ceilingDb / 20.0) * (1.0 - TruePeakLimiter::ceilingRoom);
    double reach = 0.0;
    for (const auto& phase : h)
    {
        double sum = 0.0;
        for (float tap : phase)
            sum += std::abs(static_cast<double>(tap));
        reach = std::max(reach, sum);
    }
    const auto x = [&](long i, int ch)
    { return i < 0 || i >= frames ? 0.0f : finiteOrSilent(in[static_cast<size_t>(i * channels + ch)]); };

    const auto perRamp = static_cast<float>(1.0 / static_cast<double>(lookAhead));
    const auto room = static_cast<float>(TruePeakLimiter::peakRoom * reach);
    std::vector<std::int64_t> required(static_cast<size_t>(frames));
    for (long a = 0; a < frames; ++a)
    {
        float peak = 0.0f;
        for (int ch = 0; ch < channels; ++ch)
        {
            float windowPeak = std::abs(x(a, ch)), largest = 0.0f;
            for (int k = 0; k < taps; ++k)
                largest = std::max(largest, std::abs(x(a - k, ch)));
            for (int p = 0; p < factor; ++p)
            {
                float v = 0.0f, t = 0.0f;
                for (int k = 0; k < taps; ++k)
                {
                    v += h[static_cast<size_t>(p)][static_cast<size_t>(k)] * x(a - k, ch);
                    t += w[static_cast<size_t>(p)][static_cast<size_t>(k)] * std::abs(x(a - k, ch));
                }
                windowPeak = std::max(windowPeak, std::abs(v) + t * perRamp);
            }
            peak = std::max(peak, windowPeak + room * largest);
        }
        const auto wide = static_cast<double>(peak);
        required[static_cast<size_t>(a)] =
            wide <= limit ? unity : static_cast<std::int64_t>(std::floor(limit / wide * unity));
    }
    const auto requiredAt = [&](long a) { return a >= 0 && a < frames ? required[static_cast<size_t>(a)] : unity; };

    // The reduction (unity less the gain) decays from where a requirement last set it.
    std::vector<std::int64_t> released(static_cast<size_t>(frames + delay));
    std::int64_t pinned = 0;
    double decay = 1.0;
    for (long t = 0; t < frames + delay; ++t)
    {
        std::int64_t lowest = unity;
        for (long a = t - span + 1; a <= t; ++a)
            lowest = std::min(lowest, requiredAt(a));
        decay *= fall;
        auto reduction = static_cast<std::int64_t>(std::floor(static_cast<double>(pinned) * decay));
        if (reduction < (std::int64_t(1) << 27))
            reduction = 0;
        if (unity - lowest >= reduction)
        {
            pinned = reduction = unity - lowest;
            decay = 1.0;
        }
        released[static_cast<size_t>(t)] = unity - reduction;
    }
    Limited result;
    for (long j = 0; j < frames; ++j)
    {
        const long t = j + delay;
        std::int64_t sum = 0;
        for (long u = t - lookAhead + 1; u <= t; ++u)
            sum += u < 0 ? unity : released[static_cast<size_t>(u)];
        const double g =
            sum == unity * lookAhead ? 1.0 : static_cast<double>(sum) * (1.0 / static_cast<double>(unity * lookAhead));
        result.gains.push_back(g);
        for (int ch = 0; ch < channels; ++ch)
            result.out.push_back(static_cast<float>(g * static_cast<double>(x(j, ch))));
    }
    return result;
}

class MatchesItsLiteralForm : public testing::TestWithParam<SignalRow>
{};

TEST_P(MatchesItsLiteralForm, HoweverCut)
{
    const auto& row = GetParam();
    struct Case
    {
        double rate;
        int channels;
        Settings settings;
    };
    // The settings as shipped; the shortest look-ahead with no hold and a quick release, which
    // passes through rest and back often; and releases that end within the signal while the
    // look-ahead's box still holds lower gains.
    for (const Case& c :
         { Case { 48000.0, 2, {} }, Case { 8000.0, 1, {} }, Case { 44100.0, 2, Settings { 1e-5, 0.0, 0.002 } },
           Case { 48000.0, 1, Settings { 0.002, 0.0, 0.01 } } })
    {
        const long frames = 9000;
        const double ceilingDb = -1.0;
        const auto in = render(row, frames, c.channels, c.rate, amplitudeOf(ceilingDb), 8);
        const auto expected = literalLimiter(in, c.channels, c.rate, ceilingDb, c.settings);
        for (const long largestCall : { 1L, 700L, 1L << 20 })
        {
            SCOPED_TRACE(testing::Message()
                         << c.rate << " Hz, " << c.channels << " channel(s), calls of up to " << largestCall);
            const auto limited = limit(in, c.channels, c.rate, ceilingDb, c.settings, largestCall, 9);
            ASSERT_EQ(limited.out.size(), expected.out.size());
            EXPECT_EQ(std::memcmp(limited.out.data(), expected.out.data(), expected.out.size() * sizeof(float)), 0);
            EXPECT_EQ(limited.gains, expected.gains);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(TruePeakLimiter, MatchesItsLiteralForm, testing::ValuesIn(signalRows),
                         [](const testing::TestParamInfo<SignalRow>& r) { return std::string(r.param.name); });

// After a loud passage the gain comes back to exactly 1, and the samples through unchanged.
TEST(TruePeakLimiter, ReleaseComesBackToExactlyOne)
{
    const double rate = 48000.0, c = amplitudeOf(-1.0);
    const long frames = 3 * 48000;
    std::vector<float> in(static_cast<size_t>(frames));
    for (long i = 0; i < frames; ++i)
        in[static_cast<size_t>(i)] =
            static_cast<float>(c * (i < 24000 ? 2.0 : 0.5) * std::sin(0.05 * static_cast<double>(i)));
    const auto limited = limit(in, 1, rate, -1.0, {}, 5000, 1);
    long lastReduced = -1;
    for (long i = 0; i < frames; ++i)
        if (limited.gains[static_cast<size_t>(i)] != 1.0)
            lastReduced = i;
    // From 6 dB down, the release comes within 2^-13 of 1 in 8.3 time constants.
    const Settings shipped;
    EXPECT_GT(lastReduced, 24000);
    EXPECT_LT(
        lastReduced,
        24000 + std::lround(rate * (shipped.lookAheadSeconds + shipped.holdSeconds + 9.0 * shipped.releaseSeconds)));
    for (long i = lastReduced + 1; i < frames; ++i)
        ASSERT_EQ(limited.out[static_cast<size_t>(i)], in[static_cast<size_t>(i)]) << "frame " << i;
}

// As many frames out as in, for lengths around the delay and the limiter's chunks, with the
// end run out; frame i out is frame i in.
TEST(TruePeakLimiter, EveryFrameComesOutInItsPlace)
{
    for (const double rate : { 8000.0, 48000.0, 384000.0 })
    {
        const int delay = TruePeakLimiter(1, rate, -1.0).latency();
        EXPECT_EQ(delay, std::lround(0.005 * rate) + TruePeakMeter::taps - 2);
        for (const long frames : { 0L, 1L, static_cast<long>(delay) - 1, static_cast<long>(delay),
                                   static_cast<long>(delay) + 1, 1023L, 1025L, 5000L })
        {
            std::vector<float> in(static_cast<size_t>(frames * 2));
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = static_cast<float>(i % 7) * 0.01f - 0.03f;
            const auto limited = limit(in, 2, rate, -1.0, {}, 600, 3);
            EXPECT_EQ(limited.out, in) << rate << " Hz, " << frames << " frames";
        }
    }
}

TEST(TruePeakLimiter, RefusesWhatItCannotDo)
{
    struct Refused
    {
        int channels;
        double rate, ceilingDb;
        Settings settings;
    };
    for (const Refused& r :
         { Refused { 0, 48000.0, -1.0, {} }, Refused { 33, 48000.0, -1.0, {} }, Refused { 2, 0.0, -1.0, {} },
           Refused { 2, std::nan(""), -1.0, {} }, Refused { 2, 48000.0, std::nan(""), {} },
           Refused { 2, 48000.0, 10.0, {} }, Refused { 2, 48000.0, -1.0, Settings { 0.0, 0.015, 0.1 } },
           Refused { 2, 384000.0, -1.0, Settings { 0.05, 0.015, 0.1 } },
           Refused { 2, 48000.0, -1.0, Settings { 0.005, -1.0, 0.1 } },
           Refused { 2, 48000.0, -1.0, Settings { 0.005, 0.015, 0.0 } } })
        EXPECT_THROW(TruePeakLimiter(r.channels, r.rate, r.ceilingDb, r.settings), std::invalid_argument)
            << r.channels << " channels, " << r.rate << " Hz, ceiling " << r.ceilingDb;
}

} // namespace limiter
} // namespace
