// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The one static gain a file's levelled audio gets on its way out, and whether the limiter
// then holds its peaks: the target, met under the ceiling wherever the limiting it takes stays
// within its cap.

#include "tools/leveller/Delivery.h"

#include <functional>
#include <optional>
#include <string>

namespace quillon::level
{

// What set a file's gain.
enum class GainBound
{
    none,    // no target: the plug-in's level
    silent,  // nothing to measure: no gain
    target,  // the target, met within the chase's tolerance (or a note says by how much not)
    ceiling, // the limiting's cap: short of the target
};

// As the report writes it.
const char* boundName(GainBound bound);

struct GainChoice
{
    double gainDb = 0.0;
    GainBound bound = GainBound::none;
    bool limited = false;        // the limiter is in the chain
    double limiterCeiling = 0.0; // dBTP, where it holds the peaks
    int trials = 0;              // passes of the limited audio it took
    std::string note;            // why the target was not met, or by how much the chase missed it
};

// What the limited output reads (the integrated loudness, or the RMS level) at a gain and a
// limiter's ceiling; nullopt when the trial could not run (cancelled, the spill unreadable).
using GainTrial = std::function<std::optional<double>(double gainDb, double limiterCeiling)>;
// What the limiting is foreseen to take from the reading at a gain (dB, 0 or less).
using LossForecast = std::function<double(double gainDb)>;

// The chase stops within this of the target, or after this many trials.
inline constexpr double chaseTolerance = 0.05;
inline constexpr int mostTrials = 4;

// Levelled audio that reads `reading` with its true peak at `truePeakDb`: the gain is the target
// minus the reading. Where that puts the peaks over `limiterCeiling`, the limiter takes them
// down, which takes some loudness with it, so the gain is measured again through the limiter and
// corrected, each trial from the unlimited audio, until the output reads the target. The
// limiting never goes past the delivery's cap: there the gain stops, short of the target. With a
// `forecast`, the first trial is at the gain that it says meets the target, and the first
// correction follows its slope. A chase still off the target after its last trial keeps that
// gain, with a note of the reading and the miss. Returns nullopt when a trial failed.
std::optional<GainChoice> chooseGain(const Delivery& delivery, double target, double reading, double truePeakDb,
                                     double limiterCeiling, const GainTrial& trial, const LossForecast& forecast = {});

} // namespace quillon::level
