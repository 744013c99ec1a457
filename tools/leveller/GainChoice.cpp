// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/GainChoice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillon::level
{
namespace
{
// Names the delivery's own target: a lossy output's chase aims off it by what its encoder moves.
std::string capNote(const Delivery& d)
{
    const double target = d.target.value_or(0.0);
    char text[200];
    std::snprintf(text, sizeof text,
                  "the target of %g was not met: it would take more than %g dB of limiting (--max-limiting), "
                  "so the gain stops there",
                  target, d.maxLimitingDb);
    return text;
}

// The chase's last trial still off its aim: what it read, and by how much it missed.
std::string missNote(const Delivery& d, double aim, double measured, int trials)
{
    const bool rms = d.kind() == TargetKind::rms;
    char text[200];
    std::snprintf(text, sizeof text, "the chase stopped after %d trials %.2f %s off its aim of %.2f: it reads %.2f %s",
                  trials, std::fabs(measured - aim), rms ? "dB" : "LU", aim, measured, rms ? "dB RMS" : "LUFS");
    return text;
}
} // namespace

const char* boundName(GainBound bound)
{
    switch (bound)
    {
    case GainBound::none:
        return "none";
    case GainBound::silent:
        return "silent";
    case GainBound::target:
        return "target";
    case GainBound::ceiling:
        return "ceiling";
    }
    return "none";
}

std::optional<GainChoice> chooseGain(const Delivery& d, double target, double reading, double truePeakDb,
                                     double limiterCeiling, const GainTrial& trial, const LossForecast& forecast)
{
    GainChoice choice;
    choice.limiterCeiling = limiterCeiling;
    if (!d.target)
        return choice.bound = GainBound::none, choice;
    if (!std::isfinite(reading))
        return choice.bound = GainBound::silent, choice;
    choice.gainDb = target - reading;
    choice.bound = GainBound::target;
    // Nothing over the ceiling: the limiter would only delay the audio.
    if (!d.ceiling || !std::isfinite(truePeakDb) || truePeakDb + choice.gainDb <= limiterCeiling)
        return choice;
    choice.limited = true;
    const double capped = limiterCeiling + d.maxLimitingDb - truePeakDb;
    const auto stopAtCap = [&]
    {
        choice.gainDb = capped;
        choice.bound = GainBound::ceiling;
        choice.note = capNote(d);
        return choice;
    };
    if (choice.gainDb >= capped)
        return stopAtCap();
    if (forecast)
    {
        // Where the forecast meets the target: the gain less what it takes, a few times over
        // (what it takes grows slower than the gain).
        const double unlimited = choice.gainDb;
        for (int i = 0; i < 8; ++i)
            choice.gainDb = std::min(capped, unlimited - forecast(choice.gainDb));
    }

    // Each trial's miss corrects the gain. The limiting takes more loudness the higher the gain:
    // the first correction allows for that, by the forecast's slope, or else taking the loss to
    // grow as the overshoot to the power 1.5; later ones follow the line through the last two
    // trials.
    double lastGain = 0.0, lastMiss = 0.0;
    for (int k = 0; k < mostTrials; ++k)
    {
        const auto measured = trial(choice.gainDb, limiterCeiling);
        if (!measured)
            return std::nullopt;
        ++choice.trials;
        const double miss = target - *measured;
        if (std::fabs(miss) <= chaseTolerance)
            return choice;
        if (k + 1 == mostTrials)
        {
            choice.note = missNote(d, target, *measured, choice.trials);
            return choice;
        }
        const double overshoot = truePeakDb + choice.gainDb - limiterCeiling;
        double step = miss;
        if (k == 0 && forecast)
        {
            const double slope = 1.0 + (forecast(choice.gainDb + 0.1) - forecast(choice.gainDb)) / 0.1;
            step = miss / std::clamp(slope, 0.25, 1.0);
        }
        else if (k == 0 && miss > 0.0)
            for (int i = 0; i < 4; ++i)
                step = miss * std::pow(1.0 + step / overshoot, 1.5);
        else if (k > 0 && lastMiss - miss > 1e-6)
            step = miss * (choice.gainDb - lastGain) / (lastMiss - miss);
        lastGain = choice.gainDb;
        lastMiss = miss;
        choice.gainDb += std::fabs(step) > 4.0 * std::fabs(miss) ? 4.0 * miss : step;
        if (choice.gainDb >= capped)
            return stopAtCap();
    }
    return choice;
}

} // namespace quillon::level
