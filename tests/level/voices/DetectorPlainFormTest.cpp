// SPDX-License-Identifier: AGPL-3.0-or-later
// The voice detector's arithmetic, as it is computed, against the plain form of the same
// arithmetic, value for value:
// - a frame's voicing (its sums in lanes, its history kept twice, four lags at a time), for a
//   voice-like tone with noise, in chunks of any size and with a last, partial frame;
// - music frame by frame (the second around each frame kept in order as it slides), against
//   each frame's second sorted afresh.
#include "tools/leveller/conversation/VoiceDetector.h"

#include "tools/leveller/conversation/Frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using quillon::level::conversation::frameLength;
using quillon::level::conversation::musicFrames;
using quillon::level::conversation::VoiceSettings;
using quillon::level::conversation::Voicing;

// The 4 kHz samples: each the mean of twelve samples of every channel, a NaN or infinite one
// counted as 0, summed in four lanes (a value's place in its group modulo 4), the lanes added
// in pairs.
std::vector<float> decimated(const std::vector<float>& x, int channelCount)
{
    const std::size_t group = static_cast<std::size_t>(Voicing::decimation * channelCount);
    std::vector<float> samples;
    for (std::size_t start = 0; start + group <= x.size(); start += group)
    {
        double lane[4] = {};
        for (std::size_t k = 0; k < group; ++k)
            lane[k % 4] += std::isfinite(x[start + k]) ? static_cast<double>(x[start + k]) : 0.0;
        samples.push_back(static_cast<float>(((lane[0] + lane[1]) + (lane[2] + lane[3])) / static_cast<double>(group)));
    }
    return samples;
}

// The periodicity of the window that ends before 4 kHz sample `end`, from the first differences
// of all of them: every other lag's correlation, then the two beside the best.
float plainPeriodicity(const std::vector<float>& samples, std::int64_t end)
{
    std::vector<double> x(Voicing::history, 0.0);
    for (int i = 0; i < Voicing::history; ++i)
        if (const std::int64_t n = end - Voicing::history + i; n >= 1)
            x[static_cast<std::size_t>(i)] =
                static_cast<double>(samples[static_cast<std::size_t>(n)] - samples[static_cast<std::size_t>(n - 1)]);
    const double* now = x.data() + Voicing::longestLag;
    double own = 0.0;
    for (int i = 0; i < Voicing::window; ++i)
        own += now[i] * now[i];
    if (own <= 0.0)
        return 0.0f;
    // The energy of the window moved back by each lag, sliding one sample in and one out.
    std::vector<double> past(Voicing::longestLag + 1, 0.0);
    for (int i = 0; i < Voicing::window; ++i)
        past[Voicing::shortestLag] += now[i - Voicing::shortestLag] * now[i - Voicing::shortestLag];
    for (int lag = Voicing::shortestLag + 1; lag <= Voicing::longestLag; ++lag)
        past[static_cast<std::size_t>(lag)] = past[static_cast<std::size_t>(lag - 1)] + now[-lag] * now[-lag]
            - now[Voicing::window - lag] * now[Voicing::window - lag];
    const auto correlation = [&](int lag)
    {
        double even = 0.0, odd = 0.0;
        for (int i = 0; i < Voicing::window; i += 2)
        {
            even += now[i] * now[i - lag];
            odd += now[i + 1] * now[i + 1 - lag];
        }
        const double energy = past[static_cast<std::size_t>(lag)];
        return energy > 0.0 ? (even + odd) / std::sqrt(own * energy) : 0.0;
    };
    double best = 0.0;
    int bestLag = Voicing::shortestLag;
    for (int lag = Voicing::shortestLag; lag <= Voicing::longestLag; lag += 2)
        if (const double r = correlation(lag); r > best)
        {
            best = r;
            bestLag = lag;
        }
    for (const int lag : { bestLag - 1, bestLag + 1 })
        if (lag >= Voicing::shortestLag && lag <= Voicing::longestLag)
            best = std::max(best, correlation(lag));
    return static_cast<float>(best);
}

// A voice-like tone (its fundamental gliding from 62.5 Hz, the longest lag, up to 250 Hz, with a
// harmonic) over noise, a stretch of silence and a NaN in it; `frames` samples of every channel.
std::vector<float> voiceLike(std::int64_t frames, int channelCount)
{
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> x(static_cast<std::size_t>(frames * channelCount));
    double phase = 0.0;
    for (std::int64_t i = 0; i < frames; ++i)
    {
        phase += 2.0 * M_PI * (62.5 + 187.5 * static_cast<double>(i) / static_cast<double>(frames)) / 48000.0;
        const bool silent = i > frames / 2 && i < frames / 2 + 9000;
        for (int ch = 0; ch < channelCount; ++ch)
            x[static_cast<std::size_t>(i * channelCount + ch)] = silent
                ? 0.0f
                : static_cast<float>(0.3 * std::sin(phase) + 0.1 * std::sin(3.0 * phase + ch)) + noise(random);
    }
    x[static_cast<std::size_t>(frames / 3 * channelCount)] = std::numeric_limits<float>::quiet_NaN();
    return x;
}

TEST(Voicing, IsThePlainFormValueForValueInChunksOfAnySize)
{
    for (const int channelCount : { 1, 2 })
        for (const std::int64_t chunk : { std::int64_t { 1 }, std::int64_t { 7 }, std::int64_t { 4096 } })
        {
            const std::int64_t frames = 3 * 48000 + 250; // a last, partial frame
            const auto x = voiceLike(frames, channelCount);
            Voicing voicing(channelCount);
            for (std::int64_t at = 0; at < frames; at += chunk)
                voicing.add(x.data() + at * channelCount, std::min(chunk, frames - at));
            voicing.finish();

            const auto samples = decimated(x, channelCount);
            const auto written = static_cast<std::int64_t>(samples.size());
            const std::int64_t perFrame = frameLength / Voicing::decimation;
            const auto expected = static_cast<std::size_t>((frames + frameLength - 1) / frameLength);
            ASSERT_EQ(voicing.values().size(), expected) << channelCount << " channels, chunks of " << chunk;
            int voiced = 0;
            for (std::size_t f = 0; f < expected; ++f)
            {
                const auto end = std::min(perFrame * static_cast<std::int64_t>(f + 1), written);
                ASSERT_EQ(voicing.values()[f], plainPeriodicity(samples, end))
                    << "frame " << f << ", " << channelCount << " channels, chunks of " << chunk;
                voiced += voicing.values()[f] > 0.5f;
            }
            // The tone is found voiced: the comparison is not between two zeros.
            EXPECT_GT(voiced, static_cast<int>(expected) / 2);
        }
}

// Music frame by frame: a frame's second holds the sounding frames within half a second of it;
// the second is unlike speech where too few of its loudest 30 % are voiced; a run of such
// seconds half a second long is music, wherever it sounds.
std::vector<std::uint8_t> plainMusic(const std::vector<double>& levelDb, double gate, const std::vector<float>& voicing,
                                     const VoiceSettings& s)
{
    const std::size_t frames = levelDb.size(), half = static_cast<std::size_t>(s.speechLikeWindowFrames / 2);
    std::vector<std::uint8_t> unlike(frames, 0), music(frames, 0);
    for (std::size_t f = 0; f < frames; ++f)
    {
        const std::size_t from = f > half ? f - half : 0, to = std::min(frames, f + half);
        std::vector<double> sounding;
        for (std::size_t g = from; g < to; ++g)
            if (levelDb[g] > gate)
                sounding.push_back(levelDb[g]);
        if (sounding.empty())
            continue;
        std::sort(sounding.begin(), sounding.end());
        const auto loudest = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::lround(s.loudestShare * static_cast<double>(sounding.size()))));
        const double least = sounding[sounding.size() - loudest];
        std::size_t loud = 0, voiced = 0;
        for (std::size_t g = from; g < to; ++g)
            if (levelDb[g] > gate && levelDb[g] >= least)
            {
                ++loud;
                voiced += voicing[g] > s.loudestVoicingAbove;
            }
        unlike[f] = static_cast<double>(voiced) < s.loudestVoicedShare * static_cast<double>(loud);
    }
    for (std::size_t f = 0; f < frames;)
    {
        std::size_t end = f;
        while (end < frames && unlike[end])
            ++end;
        if (end - f >= static_cast<std::size_t>(s.shortestMusicFrames))
            for (std::size_t g = f; g < end; ++g)
                music[g] = levelDb[g] > gate;
        f = std::max(end, f + 1);
    }
    return music;
}

TEST(MusicFrames, IsThePlainFormFrameForFrame)
{
    // Stretches of voiced and unvoiced sound and of silence, at levels on a coarse grid, so that
    // equal levels meet in a second; and lengths short of a second and of half a window.
    std::mt19937 random(5);
    for (const std::size_t frames : { std::size_t { 30 }, std::size_t { 99 }, std::size_t { 4000 } })
    {
        std::vector<double> levelDb;
        std::vector<float> voicing;
        std::uniform_int_distribution<int> length(5, 120), kind(0, 2), step(0, 40);
        while (levelDb.size() < frames)
        {
            const int k = kind(random), n = length(random);
            for (int i = 0; i < n && levelDb.size() < frames; ++i)
            {
                levelDb.push_back(k == 2 ? -80.0 : -40.0 + 0.5 * step(random));
                voicing.push_back(k == 0 ? 0.8f : 0.1f);
            }
        }
        const VoiceSettings settings;
        const auto music = musicFrames(levelDb, -60.0, voicing, settings);
        EXPECT_EQ(music, plainMusic(levelDb, -60.0, voicing, settings)) << frames << " frames";
        if (frames == 4000)
        {
            EXPECT_GT(std::count(music.begin(), music.end(), 1), 100); // not a comparison of two silences
        }
    }
}

} // namespace
