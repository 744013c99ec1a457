// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/voices/EvenVoice.h"

#include "tools/leveller/conversation/Frames.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace quillon::level::voices
{
namespace
{
using conversation::frameCount;

std::vector<Phrase> phrasesOf(const std::vector<float>& energy, const std::vector<std::uint8_t>& speech)
{
    std::vector<Phrase> phrases;
    const auto frames = static_cast<std::int64_t>(std::min(energy.size(), speech.size()));
    for (std::int64_t f = 0; f < frames;)
    {
        if (!speech[static_cast<std::size_t>(f)])
        {
            ++f;
            continue;
        }
        Phrase p { f, f, 0.0, 0.0 };
        double sum = 0.0;
        for (; p.end < frames && speech[static_cast<std::size_t>(p.end)]; ++p.end)
            sum += energy[static_cast<std::size_t>(p.end)];
        p.levelDb = powerToDb(std::max(sum / static_cast<double>(p.end - p.first), 1e-20));
        phrases.push_back(p);
        f = p.end;
    }
    return phrases;
}

// The level under which `share` of the phrases' time lies.
double levelByTime(std::vector<Phrase> phrases, double share)
{
    std::sort(phrases.begin(), phrases.end(), [](const Phrase& a, const Phrase& b) { return a.levelDb < b.levelDb; });
    double total = 0.0;
    for (const auto& p : phrases)
        total += static_cast<double>(p.end - p.first);
    double below = 0.0;
    for (const auto& p : phrases)
    {
        below += static_cast<double>(p.end - p.first);
        if (below >= share * total)
            return p.levelDb;
    }
    return phrases.back().levelDb;
}

// Frames [from, to) of `gain` moving in a straight line from `a` towards `b` (the frame at `to`
// reaching `b`), those outside the curve left out.
void ramp(std::vector<float>& gain, std::int64_t from, std::int64_t to, double a, double b)
{
    for (std::int64_t f = std::max<std::int64_t>(from, 0); f < std::min<std::int64_t>(to, frameCount(gain)); ++f)
        gain[static_cast<std::size_t>(f)] =
            static_cast<float>(a + (b - a) * static_cast<double>(f - from + 1) / static_cast<double>(to - from + 1));
}

// The pause [first, end) between the phrase before (if any) and the one after (if any): held at
// the lower of the two gains and none, so that no pause is lifted; the gain leaves the last
// phrase's value after its tail and reaches the next one's a little before it starts.
void shapePause(std::vector<float>& gain, std::int64_t first, std::int64_t end, std::optional<double> before,
                std::optional<double> after, const EvenVoiceSettings& s)
{
    const double held = std::min({ 0.0, before.value_or(0.0), after.value_or(0.0) });
    ramp(gain, first, end, held, held);
    const std::int64_t room = end - first;
    const bool bothRamps = room >= s.tailFrames + 2 * s.rampFrames + s.leadFrames;
    if (before && after && !bothRamps)
    {
        // Too short a pause to come down and go up again: one straight move across it.
        ramp(gain, first, end, *before, *after);
        return;
    }
    if (before)
    {
        ramp(gain, first, first + s.tailFrames, *before, *before);
        ramp(gain, first + s.tailFrames, first + s.tailFrames + s.rampFrames, *before, held);
    }
    if (after)
    {
        ramp(gain, end - s.leadFrames - s.rampFrames, end - s.leadFrames, held, *after);
        ramp(gain, end - s.leadFrames, end, *after, *after);
    }
}
} // namespace

double levelSpreadDb(const std::vector<Phrase>& phrases)
{
    return phrases.empty() ? 0.0 : levelByTime(phrases, 0.9) - levelByTime(phrases, 0.1);
}

std::vector<double> gainEachSecond(const EvenVoicePlan& plan)
{
    std::vector<double> seconds;
    for (std::size_t f = 0; f < plan.gainDb.size(); f += conversation::framesPerSecond)
    {
        const auto end = std::min(plan.gainDb.size(), f + conversation::framesPerSecond);
        double sum = 0.0;
        for (auto g = f; g < end; ++g)
            sum += plan.gainDb[g];
        seconds.push_back(sum / static_cast<double>(end - f));
    }
    return seconds;
}

EvenVoicePlan planEvenVoice(const std::vector<float>& loudnessEnergy, const std::vector<std::uint8_t>& speech,
                            const EvenVoiceSettings& settings)
{
    EvenVoicePlan plan;
    plan.gainDb.assign(loudnessEnergy.size(), 0.0f);
    plan.phrases = phrasesOf(loudnessEnergy, speech);
    if (plan.phrases.empty())
        return plan;
    plan.speechLevelDb = levelByTime(plan.phrases, settings.referenceShare);
    for (auto& p : plan.phrases)
    {
        p.gainDb = std::clamp(plan.speechLevelDb - p.levelDb, -settings.mostCutDb, settings.mostRaiseDb);
        plan.largestRaiseDb = std::max(plan.largestRaiseDb, p.gainDb);
        plan.largestCutDb = std::max(plan.largestCutDb, -p.gainDb);
        ramp(plan.gainDb, p.first, p.end, p.gainDb, p.gainDb);
    }
    plan.spreadInDb = levelSpreadDb(plan.phrases);

    std::optional<double> before;
    std::int64_t pauseFirst = 0;
    for (const auto& p : plan.phrases)
    {
        shapePause(plan.gainDb, pauseFirst, p.first, before, p.gainDb, settings);
        before = p.gainDb;
        pauseFirst = p.end;
    }
    shapePause(plan.gainDb, pauseFirst, frameCount(plan.gainDb), before, std::nullopt, settings);
    return plan;
}

} // namespace quillon::level::voices
