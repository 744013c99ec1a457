// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-level's loudness meter against libebur128 itself, to the last bit: the integrated
// loudness, the loudness range and the short-term loudness each second. The meter filters both
// channels in one pass and sums its blocks later and side by side; neither may change a figure,
// at any rate (libebur128's ring of 30 or 31 blocks of 100 ms, a second that is not ten of
// them), whatever the signal, and however it is cut into calls.
#include "tools/leveller/Loudness.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

namespace
{
using quillon::level::LoudnessMeter;
using quillon::level::MetersSideBySide;

// libebur128 asked as the meter answers: the short-term loudness read at each second's end.
class LibraryMeter
{
public:
    LibraryMeter(int channelCount, int sampleRate, bool series)
        : channels(channelCount), rate(sampleRate), eachSecond(series)
    {
        state = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                             EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S);
        if (channels == 1)
            ebur128_set_channel(state, 0, EBUR128_DUAL_MONO);
    }
    LibraryMeter(const LibraryMeter&) = delete;
    LibraryMeter& operator=(const LibraryMeter&) = delete;
    ~LibraryMeter() { ebur128_destroy(&state); }

    void add(const float* x, long frames)
    {
        while (frames > 0)
        {
            const long n = eachSecond ? std::min(frames, rate - intoSecond) : frames;
            ebur128_add_frames_float(state, x, static_cast<size_t>(n));
            x += n * channels;
            frames -= n;
            if (eachSecond && (intoSecond += n) == rate)
            {
                double lufs = 0.0;
                const bool valid = ebur128_loudness_shortterm(state, &lufs) == EBUR128_SUCCESS && std::isfinite(lufs);
                shortTerm.push_back(valid ? lufs : std::numeric_limits<double>::quiet_NaN());
                intoSecond = 0;
            }
        }
    }

    double integratedLufs() const
    {
        double lufs = 0.0;
        return ebur128_loudness_global(state, &lufs) == EBUR128_SUCCESS && std::isfinite(lufs)
            ? lufs
            : -std::numeric_limits<double>::infinity();
    }

    double rangeLu() const
    {
        double lu = 0.0;
        return ebur128_loudness_range(state, &lu) == EBUR128_SUCCESS && std::isfinite(lu) ? lu : 0.0;
    }

    std::vector<double> shortTerm;

private:
    ebur128_state* state = nullptr;
    int channels;
    long rate;
    bool eachSecond;
    long intoSecond = 0;
};

// The same double, NaN included.
bool same(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// Sample i at `rate`, with a standard normal deviate to hand.
using LoudnessSignal = std::function<float(long i, int rate, float noise)>;

struct LoudnessCase
{
    const char* name;
    LoudnessSignal signal;
    double seconds;
};

// Speech-like: noise in phrases at levels 10 and 30 dB apart, and pauses, so that both gates
// and the range have blocks on either side.
float phrases(long i, int rate, float z)
{
    const long phrase = i / (rate * 7 / 10);
    const float level[] = { 0.2f, 0.02f, 0.0f, 0.3f, 0.006f };
    return level[phrase % 5] * z;
}

const float nanSample = std::numeric_limits<float>::quiet_NaN();

const LoudnessCase loudnessSignals[] = {
    { "Phrases", phrases, 14.0 },
    { "Tone",
      [](long i, int rate, float)
      { return 0.1f * static_cast<float>(std::sin(2.0 * M_PI * 997.0 * static_cast<double>(i) / rate)); },
      7.0 },
    { "ShorterThanABlock", phrases, 0.3 },
    { "Silence", [](long, int, float) { return 0.0f; }, 4.0 },
    { "BelowTheAbsoluteGate", [](long, int, float z) { return 2e-5f * z; }, 5.0 },
    // The filter rings on after a click until its state would be subnormal: flushed to zero.
    { "ClickThenSilence", [](long i, int, float) { return i == 100 ? 1.0f : 0.0f; }, 9.0 },
    { "Subnormal", [](long, int, float z) { return 1e-40f * z; }, 2.0 },
    { "OneNaN", [](long i, int rate, float z) { return i == rate * 4 ? nanSample : 0.1f * z; }, 6.0 },
    { "FullScaleSquare", [](long i, int, float) { return (i / 40) % 2 != 0 ? 1.0f : -1.0f; }, 5.0 },
};

void PrintTo(const LoudnessCase& c, std::ostream* out) { *out << c.name; }

class LoudnessMatchesLibebur128 : public testing::TestWithParam<LoudnessCase>
{};

TEST_P(LoudnessMatchesLibebur128, AtEveryRateAndCut)
{
    std::mt19937 random(26);
    std::normal_distribution<float> normal;
    // 44104 Hz: libebur128's ring holds 31 blocks of 100 ms; 11025 Hz and 44056 Hz: a second is
    // not ten of them.
    for (const int rate : { 8000, 11025, 44056, 44100, 44104, 48000, 96000 })
        for (const int channels : { 1, 2 })
        {
            const long frames = std::lround(GetParam().seconds * rate);
            std::vector<float> x(static_cast<size_t>(frames * channels));
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = GetParam().signal(static_cast<long>(i) / channels, rate, normal(random));
            for (const bool eachSecond : { false, true })
                for (const long largestCall : { 37L, 30000L, 1L << 30 })
                {
                    LoudnessMeter meter(channels, rate, eachSecond);
                    LibraryMeter library(channels, rate, eachSecond);
                    for (long at = 0; at < frames;)
                    {
                        const long n =
                            std::min(frames - at, std::uniform_int_distribution<long>(1, largestCall)(random));
                        meter.add(x.data() + at * channels, n);
                        library.add(x.data() + at * channels, n);
                        at += n;
                    }
                    const auto where = testing::Message()
                        << rate << " Hz, " << channels << " channel(s), calls of up to " << largestCall
                        << (eachSecond ? ", each second" : "");
                    EXPECT_PRED2(same, meter.integratedLufs(), library.integratedLufs()) << where;
                    EXPECT_PRED2(same, meter.rangeLu(), library.rangeLu()) << where;
                    const auto& shortTerm = meter.shortTermEachSecond();
                    ASSERT_EQ(shortTerm.size(), library.shortTerm.size()) << where;
                    for (size_t s = 0; s < shortTerm.size(); ++s)
                        EXPECT_PRED2(same, shortTerm[s], library.shortTerm[s]) << where << ", second " << s + 1;
                }
        }
}

INSTANTIATE_TEST_SUITE_P(Signals, LoudnessMatchesLibebur128, testing::ValuesIn(loudnessSignals),
                         [](const testing::TestParamInfo<LoudnessCase>& c) { return std::string(c.param.name); });

// Reading a figure takes the sums due so far; more audio after it counts as before.
TEST(LoudnessMeter, ReadsPartWayAndGoesOn)
{
    std::mt19937 random(7);
    std::normal_distribution<float> normal;
    const int rate = 48000;
    std::vector<float> x(static_cast<size_t>(rate * 12 * 2));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = phrases(static_cast<long>(i / 2), rate, normal(random));
    LoudnessMeter meter(2, rate, true);
    LibraryMeter library(2, rate, true);
    for (long at = 0; at < rate * 12; at += rate * 5 / 2)
    {
        const long n = std::min<long>(rate * 5 / 2, rate * 12 - at);
        meter.add(x.data() + at * 2, n);
        library.add(x.data() + at * 2, n);
        EXPECT_PRED2(same, meter.integratedLufs(), library.integratedLufs()) << "after " << at + n << " frames";
        EXPECT_PRED2(same, meter.rangeLu(), library.rangeLu()) << "after " << at + n << " frames";
        EXPECT_EQ(meter.shortTermEachSecond(), library.shortTerm) << "after " << at + n << " frames";
    }
}

// Two meters side by side, fed at different times and in pieces of every size, the first ahead
// of the second for a while (by 1 s, which waits; by 4 s, part of which it measures alone): each
// reads as libebur128 reads its own stream alone.
TEST(LoudnessMeter, SideBySideAsEachAlone)
{
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    struct Stream
    {
        int rate, channels;
        std::vector<float> x;
    };
    // Rates and channels of the two (the same, or not), and the first's head start in seconds.
    const int pairs[][5] = { { 44100, 2, 44100, 2, 1 }, { 44100, 1, 44100, 1, 1 }, { 44100, 1, 32000, 2, 4 } };
    for (const auto& pair : pairs)
    {
        Stream streams[2] = { { pair[0], pair[1], {} }, { pair[2], pair[3], {} } };
        for (auto& s : streams)
        {
            s.x.resize(static_cast<size_t>(s.rate * 11 * s.channels));
            for (size_t i = 0; i < s.x.size(); ++i)
                s.x[i] = phrases(static_cast<long>(i) / s.channels, s.rate, normal(random));
        }
        LoudnessMeter meters[2] = { { streams[0].channels, streams[0].rate, true },
                                    { streams[1].channels, streams[1].rate, true } };
        MetersSideBySide sideBySide(meters[0], meters[1]);
        long at[2] = { 0, 0 };
        const long frames[2] = { static_cast<long>(streams[0].x.size()) / streams[0].channels,
                                 static_cast<long>(streams[1].x.size()) / streams[1].channels };
        const auto feed = [&](int which, long n)
        {
            n = std::min(n, frames[which] - at[which]);
            const float* x = streams[which].x.data() + at[which] * streams[which].channels;
            which == 0 ? sideBySide.addFirst(x, n) : sideBySide.addSecond(x, n);
            at[which] += n;
        };
        while (at[0] < streams[0].rate * pair[4])
            feed(0, std::uniform_int_distribution<long>(1, 20000)(random));
        while (at[0] < frames[0] || at[1] < frames[1])
        {
            const long n = std::uniform_int_distribution<long>(1, 20000)(random);
            feed(1, n);
            feed(0, n);
        }
        sideBySide.finish();
        for (int which = 0; which < 2; ++which)
        {
            LibraryMeter library(streams[which].channels, streams[which].rate, true);
            library.add(streams[which].x.data(), frames[which]);
            EXPECT_PRED2(same, meters[which].integratedLufs(), library.integratedLufs()) << "meter " << which;
            EXPECT_PRED2(same, meters[which].rangeLu(), library.rangeLu()) << "meter " << which;
            EXPECT_EQ(meters[which].shortTermEachSecond(), library.shortTerm) << "meter " << which;
        }
    }
}

} // namespace
