// SPDX-License-Identifier: AGPL-3.0-or-later
// A track's levels per frame: held bit for bit to the plain per-sample loop (the levels run the
// band-pass and the K-weighting side by side in vector lanes), the band's edges where the
// filters' design puts them, and the loudness energy calibrated as BS.1770 reads a sine.
#include "tools/leveller/conversation/TrackLevels.h"
#include "dsp/ModelConstants.h"
#include "tools/leveller/FlushToZero.h"
#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/conversation/SpeechLevel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using namespace quillon::level::conversation;
using quillon::powerToDb;
using quillon::level::engineRate;

// One second-order section, one sample at a time, in the order the levels define: the
// feed-forward terms and the older output, then the last output.
struct LiteralSection
{
    Section s;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double operator()(double x)
    {
        const double y = s.b0 * x + s.b1 * x1 + s.b2 * x2 - s.a2 * y2 - s.a1 * y1;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

struct LiteralLevels
{
    std::vector<float> voice, loudness;
};

LiteralLevels literalLevels(const std::vector<float>& x, int channels)
{
    // As the levels are measured: a result below the smallest normal double becomes zero.
    const quillon::level::FlushToZero flush;
    const auto& band = TrackLevels::voiceBand();
    const auto& k = TrackLevels::kWeighting();
    LiteralSection high { band[0] }, low { band[1] }, shelf[2] { { k[0] }, { k[0] } }, rlb[2] { { k[1] }, { k[1] } };
    LiteralLevels out;
    const auto frames = static_cast<std::int64_t>(x.size()) / channels;
    double voiceSum = 0, kSum[2] = { 0, 0 };
    int n = 0;
    for (std::int64_t i = 0; i < frames; ++i)
    {
        const double left = x[static_cast<std::size_t>(i * channels)];
        const double right = x[static_cast<std::size_t>(i * channels + channels - 1)];
        const double mono = channels == 1 ? left : 0.5 * (left + right);
        const double v = low(high(mono));
        voiceSum += v * v;
        for (int c = 0; c < channels; ++c)
        {
            const double weighted = rlb[c](shelf[c](c == 0 ? left : right));
            kSum[c] += weighted * weighted;
        }
        if (++n == frameLength || i + 1 == frames)
        {
            out.voice.push_back(static_cast<float>(voiceSum / n));
            out.loudness.push_back(static_cast<float>((channels == 1 ? 2.0 * kSum[0] : kSum[0] + kSum[1]) / n));
            voiceSum = kSum[0] = kSum[1] = 0;
            n = 0;
        }
    }
    return out;
}

TEST(TrackLevels, EveryFrameIsThePlainLoopsBitForBit)
{
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_int_distribution<int> chunk(1, 1500);
    for (int channels : { 1, 2 })
    {
        // Noise that swells and fades, a tone, silence and a click: 10.4 s, a partial frame at the end.
        const std::int64_t frames = 499'213;
        std::vector<float> x(static_cast<std::size_t>(frames * channels));
        for (std::int64_t i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
            {
                const double t = static_cast<double>(i) / engineRate;
                float v = static_cast<float>(0.3 * std::sin(t) * std::sin(t)) * noise(random);
                if (t > 6 && t < 8)
                    v = static_cast<float>(0.5 * std::sin(quillon::twoPi * (440.0 + 100.0 * c) * t));
                if (t >= 8)
                    v = i == frames - 300 ? 0.9f : 0.0f;
                x[static_cast<std::size_t>(i * channels + c)] = v;
            }
        TrackLevels levels(channels);
        for (std::int64_t at = 0; at < frames;)
        {
            const auto n = std::min<std::int64_t>(chunk(random), frames - at);
            levels.add(x.data() + at * channels, n);
            at += n;
        }
        levels.finish();
        const auto literal = literalLevels(x, channels);
        EXPECT_EQ(levels.samples(), frames);
        ASSERT_EQ(levels.voicePower().size(), literal.voice.size());
        for (std::size_t f = 0; f < literal.voice.size(); ++f)
        {
            ASSERT_EQ(levels.voicePower()[f], literal.voice[f]) << channels << " channels, frame " << f;
            ASSERT_EQ(levels.loudnessEnergy()[f], literal.loudness[f]) << channels << " channels, frame " << f;
        }
    }
}

// A NaN or an infinity in the audio silences its own frame and nothing after: the filters
// start afresh, and a few frames on the levels are those of the audio without it.
TEST(TrackLevels, ANaNOrInfinityCountsAsSilenceInItsFrameAlone)
{
    std::mt19937 random(4);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> clean(static_cast<std::size_t>(2 * engineRate));
    for (auto& x : clean)
        x = noise(random);
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
    {
        auto spoilt = clean;
        spoilt[static_cast<std::size_t>(50 * frameLength + 7)] = bad;
        TrackLevels levels(1), reference(1);
        levels.add(spoilt.data(), static_cast<std::int64_t>(spoilt.size()));
        reference.add(clean.data(), static_cast<std::int64_t>(clean.size()));
        EXPECT_EQ(levels.voicePower()[50], 0.0f);
        EXPECT_EQ(levels.loudnessEnergy()[50], 0.0f);
        for (std::size_t f = 0; f < reference.voicePower().size(); ++f)
            if (f < 50 || f > 60)
            {
                EXPECT_NEAR(levels.voicePower()[f], reference.voicePower()[f], 1e-3 * reference.voicePower()[f]) << f;
                EXPECT_NEAR(levels.loudnessEnergy()[f], reference.loudnessEnergy()[f],
                            1e-3 * reference.loudnessEnergy()[f])
                    << f;
            }
    }
}

// A steady sine's voice power against its mean square (A^2 / 2), in dB, once the filters settle.
double voiceGainDb(double frequencyHz)
{
    std::vector<float> x(engineRate);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(quillon::twoPi * frequencyHz * static_cast<double>(i) / engineRate));
    TrackLevels levels(1);
    levels.add(x.data(), static_cast<std::int64_t>(x.size()));
    double sum = 0;
    for (std::size_t f = 50; f < 100; ++f)
        sum += levels.voicePower()[f];
    return powerToDb(sum / 50 / 0.5);
}

struct BandPoint
{
    double hz, lowestDb, highestDb;
};

// Second-order Butterworth sections: 3 dB down at their corners, flat between, 12 dB an octave
// beyond.
const BandPoint bandPoints[] = {
    { 1000.0, -0.02, 0.0 }, { 150.0, -3.06, -2.96 },   { 7000.0, -3.06, -2.96 },
    { 50.0, -60.0, -18.5 }, { 16000.0, -60.0, -14.0 },
};

TEST(TrackLevels, VoiceBandIsWhereItsDesignPutsIt)
{
    for (const auto& p : bandPoints)
    {
        const double gain = voiceGainDb(p.hz);
        EXPECT_GE(gain, p.lowestDb) << p.hz << " Hz";
        EXPECT_LE(gain, p.highestDb) << p.hz << " Hz";
    }
}

// BS.1770's calibration: a 997 Hz sine at -23 dBFS on both channels reads -23 LUFS, and a mono
// track counts as both channels; on one channel of a stereo track it reads 3 dB less.
TEST(TrackLevels, LoudnessEnergyReadsASineAsTheStandardDoes)
{
    const double amplitude = std::pow(10.0, -23.0 / 20.0);
    for (const auto& [channels, bothChannels, lufs] :
         { std::tuple { 1, false, -23.0 }, std::tuple { 2, true, -23.0 }, std::tuple { 2, false, -26.01 } })
    {
        std::vector<float> x(static_cast<std::size_t>(5 * engineRate * channels), 0.0f);
        for (std::size_t i = 0; i < x.size() / static_cast<std::size_t>(channels); ++i)
        {
            const auto v =
                static_cast<float>(amplitude * std::sin(quillon::twoPi * 997.0 * static_cast<double>(i) / engineRate));
            x[i * static_cast<std::size_t>(channels)] = v;
            if (bothChannels)
                x[i * 2 + 1] = v;
        }
        TrackLevels levels(channels);
        levels.add(x.data(), static_cast<std::int64_t>(x.size()) / channels);
        levels.finish();
        const std::vector<std::uint8_t> active(levels.loudnessEnergy().size(), 1);
        EXPECT_NEAR(speechLoudness(levels.loudnessEnergy(), active), lufs, 0.02) << channels << " channels";
    }
}

} // namespace
