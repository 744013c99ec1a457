// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/IdleGains.h"

#include "tools/leveller/conversation/Frames.h"

#include <algorithm>
#include <cmath>

namespace quillon::level::conversation
{
namespace
{
// Which frames each track is open in: its own activity, and the pauses it spoke last before.
std::vector<std::vector<std::uint8_t>> openFrames(const ActivityMap& map, bool lastSpeakerStaysOpen)
{
    std::vector<std::vector<std::uint8_t>> open;
    for (int t = 0; t < map.tracks(); ++t)
        open.push_back(map.track(t));
    if (!lastSpeakerStaysOpen)
        return open;
    const auto anyone = map.anyone();
    const auto length = static_cast<std::int64_t>(anyone.size());
    // Each pause goes to whoever was active just before it; the first, to whoever starts.
    for (std::int64_t f = 0; f < length;)
    {
        if (anyone[static_cast<std::size_t>(f)])
        {
            ++f;
            continue;
        }
        std::int64_t end = f;
        while (end < length && !anyone[static_cast<std::size_t>(end)])
            ++end;
        const std::int64_t owner = f > 0 ? f - 1 : end;
        if (owner < length)
            for (auto& track : open)
                if (track[static_cast<std::size_t>(owner)])
                    std::fill(track.begin() + f, track.begin() + end, std::uint8_t { 1 });
        f = end;
    }
    return open;
}

} // namespace

std::vector<GainCurve> idleGains(const ActivityMap& map, const IdleSettings& settings)
{
    const auto lookAhead = msToSamples(settings.lookAheadMs), opening = msToSamples(settings.openMs);
    const auto open = openFrames(map, settings.lastSpeakerStaysOpen);
    // Where a track's open stretch ends because another's starts, it is handed over: this one
    // ramps down while the next ramps up, so that the next turn's start holds its voice alone.
    const auto handedOver = [&](std::size_t track, std::int64_t end)
    {
        const auto f = static_cast<std::size_t>(end / frameLength);
        if (f == 0 || f >= open[track].size())
            return false;
        for (std::size_t other = 0; other < open.size(); ++other)
            if (other != track && open[other][f] && !open[other][f - 1])
                return true;
        return false;
    };
    std::vector<GainCurve> curves;
    for (std::size_t t = 0; t < open.size(); ++t)
    {
        auto stretches = GainCurve::stretchesOf(open[t], lookAhead, 0, opening, msToSamples(settings.closeMs));
        for (auto& s : stretches)
            if (handedOver(t, s.to))
            {
                s.to = std::max(s.from, s.to - lookAhead - opening);
                s.rampOut = opening;
            }
        curves.push_back(GainCurve::ofStretches(stretches, 1.0, dbToGain(-settings.depthDb)));
    }
    return curves;
}

double meanLoweringDb(const GainCurve& gain, const ActivityMap& map, int track)
{
    const auto anyone = map.anyone();
    const auto& own = map.track(track);
    double sum = 0.0;
    std::int64_t count = 0;
    for (std::size_t f = 0; f < own.size(); ++f)
        if (anyone[f] && !own[f])
        {
            sum += 20.0 * std::log10(gain.at(framesToSamples(static_cast<std::int64_t>(f)) + frameLength / 2));
            ++count;
        }
    return count > 0 ? -sum / static_cast<double>(count) : 0.0;
}

} // namespace quillon::level::conversation
