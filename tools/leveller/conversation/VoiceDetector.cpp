// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/VoiceDetector.h"

#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/conversation/LaneSums.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quillon::level::conversation
{
namespace
{
constexpr int samplesPerFrame = frameLength / Voicing::decimation; // 40 at 4 kHz

using Quad = double __attribute__((vector_size(32)));

// The window's products with itself moved back by `first + 7` down to `first` samples (lane k
// of the first result holds lag first + 3 - k, of the second first + 7 - k), summed over its even
// samples and over its odd ones, each in the order of the plain loop. Four lags side by side: a
// lane's sums never wait on another's, and the lags' samples lie next to each other.
[[gnu::always_inline]] inline void crossSums(const double* now, int first, Quad (&even)[2], Quad (&odd)[2])
{
    even[0] = even[1] = odd[0] = odd[1] = Quad {};
    for (int i = 0; i < Voicing::window; i += 2)
        for (int half = 0; half < 2; ++half)
        {
            Quad a, b;
            std::memcpy(&a, now + i - first - 3 - 4 * half, sizeof a);
            std::memcpy(&b, now + i + 1 - first - 3 - 4 * half, sizeof b);
            even[half] += now[i] * a;
            odd[half] += now[i + 1] * b;
        }
}

// Every lag's sum of products of the window `x[longestLag, history)` with itself moved back,
// summed over even and odd samples apart and then added (two sums side by side in the plain
// loop too): `cross[lag]` for lags from shortestLag - 1 up. Built for AVX and for SSE2.
__attribute__((target_clones("avx", "default"))) void allCrossSums(const double* now,
                                                                   std::array<double, Voicing::longestLag + 1>& cross)
{
    static_assert((Voicing::longestLag - Voicing::shortestLag + 2) % 8 == 0, "lags go eight at a time");
    for (int first = Voicing::shortestLag - 1; first <= Voicing::longestLag; first += 8)
    {
        Quad even[2], odd[2];
        crossSums(now, first, even, odd);
        for (int k = 0; k < 4; ++k)
            for (int half = 0; half < 2; ++half)
                cross[static_cast<std::size_t>(first + 3 + 4 * half - k)] = even[half][k] + odd[half][k];
    }
}

// The highest normalised autocorrelation of the window `x[longestLag, history)` against itself
// moved back by each lag of the pitch range: every other lag, then the two beside the best
// (a voice's peak is broader than two lags at 4 kHz).
float periodicity(const double* x)
{
    const double* now = x + Voicing::longestLag;
    double own = 0.0;
    for (int i = 0; i < Voicing::window; ++i)
        own += now[i] * now[i];
    if (own <= 0.0)
        return 0.0f;
    // The window moved back by each lag: its energy slides, one sample in and one out.
    std::array<double, Voicing::longestLag + 1> past {};
    for (int i = 0; i < Voicing::window; ++i)
        past[Voicing::shortestLag] +=
            static_cast<double>(now[i - Voicing::shortestLag]) * now[i - Voicing::shortestLag];
    for (int lag = Voicing::shortestLag + 1; lag <= Voicing::longestLag; ++lag)
    {
        const double in = now[-lag], out = now[Voicing::window - lag];
        past[static_cast<std::size_t>(lag)] = past[static_cast<std::size_t>(lag - 1)] + in * in - out * out;
    }
    // Every lag at once costs less than every other one alone.
    std::array<double, Voicing::longestLag + 1> cross {};
    allCrossSums(now, cross);
    const auto correlation = [&](int lag)
    {
        const double energy = past[static_cast<std::size_t>(lag)];
        return energy > 0.0 ? cross[static_cast<std::size_t>(lag)] / std::sqrt(own * energy) : 0.0;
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

// Within a stretch of speech, the frames that sound near a voiced one (a consonant before its
// vowel, a tail after it), and the short gaps between those: a breath taken just before a
// phrase sounds, but no vowel is near it.
void markSpeech(const std::vector<double>& levelDb, double gate, const std::vector<std::uint8_t>& voiced,
                std::size_t first, std::size_t end, const VoiceSettings& settings, std::vector<std::uint8_t>& speech)
{
    std::size_t lastMarked = end;
    for (std::size_t f = first; f < end; ++f)
    {
        if (levelDb[f] <= gate)
            continue;
        const std::size_t from = f > static_cast<std::size_t>(settings.tailFrames) ? f - settings.tailFrames : 0;
        const std::size_t to = std::min(end, f + static_cast<std::size_t>(settings.onsetFrames) + 1);
        if (std::find(voiced.begin() + static_cast<std::ptrdiff_t>(std::max(from, first)),
                      voiced.begin() + static_cast<std::ptrdiff_t>(to), std::uint8_t { 1 })
            == voiced.begin() + static_cast<std::ptrdiff_t>(to))
            continue;
        const bool bridged = lastMarked != end && f - lastMarked <= static_cast<std::size_t>(settings.bridgeFrames);
        std::fill(speech.begin() + static_cast<std::ptrdiff_t>(bridged ? lastMarked : f),
                  speech.begin() + static_cast<std::ptrdiff_t>(f + 1), std::uint8_t { 1 });
        lastMarked = f;
    }
}
} // namespace

Voicing::Voicing(int channelCount) : channels(channelCount)
{
    if (channels != 1 && channels != 2)
        throw std::invalid_argument("Voicing takes mono or stereo");
}

// The average of twelve samples takes the rate down to 4 kHz (what it lets alias is far above a
// voice's pitch), and its first difference keeps hum and rumble, which would pass for a low
// voice's period, out of the autocorrelation.
void Voicing::add(const float* interleaved, std::int64_t frames)
{
    const int groupValues = decimation * channels;
    const std::int64_t count = frames * channels;
    std::int64_t k = 0;
    // A 4 kHz sample begun in the last chunk...
    if (summed > 0)
    {
        const std::int64_t n = std::min(groupValues - summed, count);
        addFiniteInLanes(interleaved, n, summed, sum);
        summed += n;
        k = n;
        if (summed < groupValues)
            return;
        push(static_cast<float>(laneTotal(sum) / static_cast<double>(groupValues)));
    }
    // ...then the whole ones, a batch at a time...
    std::array<float, 256> means;
    while (count - k >= groupValues)
    {
        const auto groups = std::min<std::int64_t>((count - k) / groupValues, means.size());
        finiteMeans(interleaved + k, groups, groupValues, means.data());
        for (std::int64_t g = 0; g < groups; ++g)
            push(means[static_cast<std::size_t>(g)]);
        k += groups * groupValues;
    }
    // ...and the start of the next.
    sum = Lanes {};
    summed = count - k;
    addFiniteInLanes(interleaved + k, summed, 0, sum);
}

void Voicing::push(float sample)
{
    // The very first sample has no difference: it reads as 0.
    const double difference = written == 0 ? 0.0 : static_cast<double>(sample - last);
    last = sample;
    differences[place] = differences[place + history] = difference;
    place = place + 1 == history ? 0 : place + 1;
    ++written;
    if (++inFrame == samplesPerFrame)
        closeFrame();
}

void Voicing::finish()
{
    if (inFrame > 0 || summed > 0)
        closeFrame();
}

void Voicing::closeFrame()
{
    // The last `history` differences, oldest first; before `history` are written, the places
    // not yet written read as 0.
    voicing.push_back(periodicity(differences.data() + place));
    inFrame = 0;
}

std::vector<std::uint8_t> musicFrames(const std::vector<double>& levelDb, double gate,
                                      const std::vector<float>& voicing, const VoiceSettings& settings)
{
    const auto frames = std::min(levelDb.size(), voicing.size());
    std::vector<std::uint8_t> unlike(frames, 0);
    const auto half = static_cast<std::size_t>(settings.speechLikeWindowFrames / 2);
    // The sounding frames' levels in the second around the frame, kept in order as it slides.
    std::vector<double> sounding;
    const auto enter = [&](std::size_t g)
    {
        if (levelDb[g] > gate)
            sounding.insert(std::upper_bound(sounding.begin(), sounding.end(), levelDb[g]), levelDb[g]);
    };
    const auto leave = [&](std::size_t g)
    {
        if (levelDb[g] > gate)
            sounding.erase(std::lower_bound(sounding.begin(), sounding.end(), levelDb[g]));
    };
    for (std::size_t g = 0; g < std::min(frames, half); ++g)
        enter(g);
    for (std::size_t f = 0; f < frames; ++f)
    {
        if (f > half)
            leave(f - half - 1);
        if (f > 0 && f + half <= frames)
            enter(f + half - 1);
        if (sounding.empty())
            continue; // nothing sounds: nothing to call music
        const std::size_t from = f > half ? f - half : 0, to = std::min(frames, f + half);
        // The level of the quietest of the loudest frames, then how many of those are voiced.
        const auto loudest = std::max<std::size_t>(
            1, static_cast<std::size_t>(std::lround(settings.loudestShare * static_cast<double>(sounding.size()))));
        const double least = sounding[sounding.size() - loudest];
        std::size_t loud = 0, voiced = 0;
        for (std::size_t g = from; g < to; ++g)
            if (levelDb[g] > gate && levelDb[g] >= least)
            {
                ++loud;
                voiced += voicing[g] > settings.loudestVoicingAbove;
            }
        unlike[f] = static_cast<double>(voiced) < settings.loudestVoicedShare * static_cast<double>(loud);
    }
    std::vector<std::uint8_t> music(frames, 0);
    for (std::size_t f = 0; f < frames;)
    {
        std::size_t end = f;
        while (end < frames && unlike[end])
            ++end;
        if (end - f >= static_cast<std::size_t>(settings.shortestMusicFrames))
            for (std::size_t g = f; g < end; ++g)
                music[g] = levelDb[g] > gate;
        f = std::max(end, f + 1);
    }
    return music;
}

std::vector<std::uint8_t> speechFrames(const std::vector<float>& voicePower, const std::vector<float>& voicing,
                                       const VoiceSettings& settings)
{
    const auto frames = std::min(voicePower.size(), voicing.size());
    std::vector<std::uint8_t> speech(voicePower.size(), 0);
    if (frames == 0)
        return speech;
    std::vector<double> levelDb(frames);
    for (std::size_t f = 0; f < frames; ++f)
        levelDb[f] = powerToDb(std::max(static_cast<double>(voicePower[f]), 1e-20));
    const double gate = percentile(levelDb, settings.floorShare) + settings.gateDb;

    // Music's voiced frames (a bass note, a pitched drum) are no voice's.
    const auto music = musicFrames(levelDb, gate, voicing, settings);
    std::vector<std::uint8_t> voiced(frames, 0);
    for (std::size_t f = 0; f < frames; ++f)
        voiced[f] = levelDb[f] > gate && voicing[f] > settings.voicedAbove && !music[f];

    // Each stretch of sound, its short gaps bridged, holds speech where enough of it is voiced.
    std::size_t f = 0;
    while (f < frames)
    {
        if (levelDb[f] <= gate)
        {
            ++f;
            continue;
        }
        std::size_t end = f, lastSound = f;
        int voicedCount = 0;
        while (end < frames && end - lastSound <= static_cast<std::size_t>(settings.bridgeFrames))
        {
            if (levelDb[end] > gate)
            {
                lastSound = end;
                voicedCount += voiced[end];
            }
            ++end;
        }
        const auto length = static_cast<double>(lastSound + 1 - f);
        if (voicedCount >= settings.fewestVoiced && voicedCount >= settings.voicedShare * length
            && length < settings.longestPhraseFrames)
            markSpeech(levelDb, gate, voiced, f, lastSound + 1, settings, speech);
        f = lastSound + 1;
    }
    for (std::size_t g = 0; g < frames; ++g)
        speech[g] = speech[g] && !music[g];
    return speech;
}

} // namespace quillon::level::conversation
