// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/ActivityMap.h"

#include "tools/leveller/conversation/Frames.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon::level::conversation
{
namespace
{
constexpr double silentPower = 1e-15; // -150 dB: digital silence, or a track's padding
constexpr double noBleed = -std::numeric_limits<double>::infinity();
// A track leads, for the bleed's measure, where it is this far above its floor and this near its
// loud level (its 95th percentile).
constexpr double loudAboveFloorDb = 20.0, loudBelowPeakDb = 15.0;
constexpr int fewestLoudFrames = 50; // half a second of speech, or no bleed is measured

using Powers = std::vector<float>;

double powerAt(const Powers& power, std::int64_t frame)
{
    return frame < static_cast<std::int64_t>(power.size()) ? power[static_cast<std::size_t>(frame)] : 0.0;
}

double audiblePercentile(const Powers& power, double share)
{
    std::vector<double> audible;
    for (float p : power)
        if (p > silentPower)
            audible.push_back(p);
    return audible.empty() ? silentPower : percentile(std::move(audible), share);
}

// A track's power held and dying away by `decayDb` a frame: what it can still be putting into
// another microphone, a few ms late and with the room's echo.
std::vector<double> echoEnvelope(const Powers& power, std::int64_t length, double decayDb)
{
    const double decay = dbToPower(-decayDb);
    std::vector<double> held(static_cast<std::size_t>(length));
    double last = 0.0;
    for (std::int64_t f = 0; f < length; ++f)
        held[static_cast<std::size_t>(f)] = last = std::max(powerAt(power, f), last * decay);
    return held;
}

// The frames where each track's person clearly speaks: its power well above its floor, near its
// loud level, and, against its loud level, the highest of all tracks' (in another person's
// turn a microphone holds only their bleed, well below its own loud level).
std::vector<std::vector<std::uint8_t>> leadingFrames(const std::vector<const Powers*>& power,
                                                     const std::vector<double>& floors,
                                                     const std::vector<double>& louds, std::int64_t length)
{
    const auto count = power.size();
    std::vector<std::vector<std::uint8_t>> leads(count, std::vector<std::uint8_t>(static_cast<std::size_t>(length), 0));
    for (std::int64_t f = 0; f < length; ++f)
    {
        std::size_t leader = 0;
        double highest = -1.0;
        for (std::size_t t = 0; t < count; ++t)
            if (const double relative = powerAt(*power[t], f) / louds[t]; relative > highest)
            {
                highest = relative;
                leader = t;
            }
        const double p = powerAt(*power[leader], f);
        if (p >= floors[leader] * dbToPower(loudAboveFloorDb) && p >= louds[leader] * dbToPower(-loudBelowPeakDb))
            leads[leader][static_cast<std::size_t>(f)] = 1;
    }
    return leads;
}

// The typical ratio, in dB, of `into`'s power above its floor to `from`'s held power, over the
// frames where `from` leads and `into` was recording. Where `into`'s person speaks as well the ratio is higher, so the
// low fifth of the ratios finds the bleed's own cluster, and its median within 6 dB of that
// is the bleed.
double bleedBetween(const Powers& into, double intoFloor, const std::vector<std::uint8_t>& fromLeads,
                    const std::vector<double>& fromHeld)
{
    std::vector<double> ratios;
    for (std::size_t f = 0; f < into.size(); ++f)
        if (fromLeads[f] && into[f] > silentPower) // where `into` was recording
        {
            const double above = std::max(into[f] - intoFloor, intoFloor * 1e-3);
            ratios.push_back(powerToDb(above) - powerToDb(fromHeld[f]));
        }
    if (static_cast<int>(ratios.size()) < fewestLoudFrames)
        return noBleed;
    const double lowFifth = percentile(ratios, 0.2);
    ratios.erase(std::remove_if(ratios.begin(), ratios.end(), [&](double r) { return r > lowFifth + 6.0; }),
                 ratios.end());
    return percentile(std::move(ratios), 0.5);
}

// Stretches where `going` holds throughout and `starting` holds on at least `shortest` frames.
std::vector<std::uint8_t> speech(const std::vector<std::uint8_t>& starting, const std::vector<std::uint8_t>& going,
                                 int shortest)
{
    const auto length = going.size();
    std::vector<std::uint8_t> active(length, 0);
    for (std::size_t f = 0; f < length;)
    {
        if (!going[f])
        {
            ++f;
            continue;
        }
        std::size_t end = f;
        int strong = 0;
        while (end < length && going[end])
            strong += starting[end++];
        if (strong >= shortest)
            std::fill(active.begin() + static_cast<std::ptrdiff_t>(f),
                      active.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t { 1 });
        f = end;
    }
    return active;
}

// Each stretch of speech lasting `hold` frames past its end, to bridge the gaps between words:
// a gap that short before the same track speaks again is always bridged. Otherwise the hold
// stops at the track's end, and where someone else starts to speak: it only guessed that more
// was coming, and the new speaker shows that nothing is.
std::vector<std::uint8_t> heldSpeech(const std::vector<std::uint8_t>& own, const std::vector<std::uint8_t>& othersStart,
                                     int hold, std::size_t trackLength)
{
    auto active = own;
    const auto length = own.size();
    for (std::size_t f = 1; f < length; ++f)
    {
        if (!own[f - 1] || own[f])
            continue;
        const std::size_t reach = std::min({ length, f + static_cast<std::size_t>(hold), trackLength });
        std::size_t next = f;
        while (next < reach && !own[next])
            ++next;
        const bool resumes = next < reach;
        for (std::size_t h = f; h < next && (resumes || !othersStart[h]); ++h)
            active[h] = 1;
    }
    return active;
}

// The frames where a track's person speaks: where its power rises above what its noise floor
// and, through the bleed found, the other tracks' held power explain.
std::vector<std::uint8_t> speechOf(const Powers& power, double floor, const std::vector<double>& bleedDb,
                                   const std::vector<std::vector<double>>& held, std::int64_t length,
                                   const ActivitySettings& settings)
{
    std::vector<double> coupling;
    for (double db : bleedDb)
        coupling.push_back(dbToPower(db)); // 0 for the track itself, whose bleed is -inf
    const double gate = dbToPower(settings.absoluteGateDb);
    const double start = dbToPower(settings.startDb), goOn = dbToPower(settings.continueDb);
    std::vector<std::uint8_t> starting(static_cast<std::size_t>(length)), going(static_cast<std::size_t>(length));
    for (std::int64_t f = 0; f < length; ++f)
    {
        const double p = powerAt(power, f);
        double explained = floor;
        for (std::size_t other = 0; other < held.size(); ++other)
            explained += coupling[other] * held[other][static_cast<std::size_t>(f)];
        const bool audible = p >= gate;
        starting[static_cast<std::size_t>(f)] = audible && p >= start * explained;
        going[static_cast<std::size_t>(f)] = audible && p >= goOn * explained;
    }
    return speech(starting, going, settings.shortestFrames);
}

// Every track's speech with its hold, which gives way where another track's speech starts.
std::vector<std::vector<std::uint8_t>> withHolds(const std::vector<std::vector<std::uint8_t>>& speech,
                                                 const std::vector<const Powers*>& power, int hold)
{
    std::vector<std::vector<std::uint8_t>> held;
    for (std::size_t t = 0; t < speech.size(); ++t)
    {
        std::vector<std::uint8_t> othersStart(speech[t].size(), 0);
        for (std::size_t other = 0; other < speech.size(); ++other)
            if (other != t)
                for (std::size_t f = 0; f < othersStart.size(); ++f)
                    othersStart[f] |= speech[other][f] && (f == 0 || !speech[other][f - 1]);
        held.push_back(heldSpeech(speech[t], othersStart, hold, power[t]->size()));
    }
    return held;
}
} // namespace

ActivityMap::ActivityMap(const std::vector<const std::vector<float>*>& voicePower, const ActivitySettings& settings)
{
    const auto count = voicePower.size();
    for (const auto* power : voicePower)
        length = std::max(length, static_cast<std::int64_t>(power->size()));
    std::vector<double> floors(count), louds(count);
    std::vector<std::vector<double>> held(count);
    for (std::size_t t = 0; t < count; ++t)
    {
        floors[t] = audiblePercentile(*voicePower[t], 0.1);
        louds[t] = audiblePercentile(*voicePower[t], 0.95);
        held[t] = echoEnvelope(*voicePower[t], length, settings.echoDecayDb);
        floorDb.push_back(powerToDb(floors[t]));
    }
    const auto leads = leadingFrames(voicePower, floors, louds, length);
    bleed.assign(count, std::vector<double>(count, noBleed));
    for (std::size_t into = 0; into < count; ++into)
        for (std::size_t from = 0; from < count; ++from)
            if (from != into)
                bleed[into][from] = bleedBetween(*voicePower[into], floors[into], leads[from], held[from]);

    std::vector<std::vector<std::uint8_t>> speech;
    for (std::size_t t = 0; t < count; ++t)
        speech.push_back(speechOf(*voicePower[t], floors[t], bleed[t], held, length, settings));
    activity = withHolds(speech, voicePower, settings.holdFrames);
}

std::vector<std::uint8_t> ActivityMap::anyone() const
{
    std::vector<std::uint8_t> any(static_cast<std::size_t>(length), 0);
    for (const auto& a : activity)
        for (std::size_t f = 0; f < a.size(); ++f)
            any[f] |= a[f];
    return any;
}

std::vector<std::vector<int>> ActivityMap::activeFramesEachSecond() const
{
    std::vector<std::vector<int>> seconds(static_cast<std::size_t>((length + framesPerSecond - 1) / framesPerSecond),
                                          std::vector<int>(activity.size(), 0));
    for (std::size_t t = 0; t < activity.size(); ++t)
        for (std::int64_t f = 0; f < length; ++f)
            seconds[static_cast<std::size_t>(f / framesPerSecond)][t] += activity[t][static_cast<std::size_t>(f)];
    return seconds;
}

std::vector<std::vector<int>> ActivityMap::speakersEachSecond(double shortestSeconds) const
{
    std::vector<std::vector<int>> speakers;
    for (const auto& second : activeFramesEachSecond())
    {
        speakers.emplace_back();
        for (std::size_t t = 0; t < second.size(); ++t)
            if (second[t] >= shortestSeconds * framesPerSecond)
                speakers.back().push_back(static_cast<int>(t));
    }
    return speakers;
}

} // namespace quillon::level::conversation
