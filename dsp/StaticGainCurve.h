// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The optical cell's steady-state gain (dB) over detector level (dB) and normalised
// Peak Reduction: a measured grid, continued linearly above its top level.

#include "dsp/Pchip.h"

#include <array>

namespace quillon
{

// The grid's top level in dB, its last input node; above it the curve goes on in a straight line.
constexpr double staticCurveTopGridLevelDb = -11.999973716469796;

// Gain read from the measured grid; level and peak are clamped to the grid's range.
double baseStaticGain(double peak, double levelDb) noexcept;

// The grid continued linearly up to staticCurveHighestLevelDb. Callers use this one.
double extendedStaticGain(double peak, double levelDb) noexcept;

// Slope of the continuation above staticCurveTopGridLevelDb, dB of gain per dB of level.
double upperGradient(double peak) noexcept;

// How far `peak` lowers the steady-state gain at this level, measured against peak 0.
double staticReduction(double peak, double levelDb) noexcept;

// The curve at one level, ready to be read at any Peak Reduction: the grid rows read at the
// level and their slopes along Peak Reduction. For reading many fixed levels at one peak
// (the followers' tables), keep the columns and locate the peak once.
struct StaticGainColumn
{
    double levelDb = 0.0;            // the level, clamped to the continued curve's range
    std::array<double, 8> gains {};  // the rows read at the level, or at the top grid level above it
    std::array<double, 8> slopes {}; // node slopes of `gains` along Peak Reduction
};
StaticGainColumn staticGainColumn(double levelDb) noexcept;

// A Peak Reduction setting located among the grid's peak nodes, with its continuation gradient.
struct StaticGainPeak
{
    pchipdetail::Point point;
    double gradient = 0.0;
};
StaticGainPeak staticGainPeak(double peak) noexcept;

// extendedStaticGain(peak, levelDb), bit for bit, from the level's column and the located peak.
double extendedStaticGain(const StaticGainColumn& column, const StaticGainPeak& peak) noexcept;

// extendedStaticGain at one level, for a located Peak Reduction and for Peak Reduction 0, bit for
// bit. Reads only the grid rows the peak's interval needs; at Peak Reduction 0 the curve is the
// grid's first row.
struct StaticGains
{
    double atPeak;
    double atZeroPeak;
};
StaticGains staticGains(const StaticGainPeak& peak, double levelDb) noexcept;

} // namespace quillon
