// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Values that several stages of the model, and the tools around it, are built on. Each is
// written here once, with all its digits, so that every reader uses the very same double.

#include <cstdint>

namespace quillon
{

constexpr double twoPi = 6.283185307179586;

// The model runs at 48 kHz only; a rate this close to it counts as 48 kHz.
constexpr double modelSampleRate = 48000.0;
constexpr double sampleRateTolerance = 1e-9;

// The gain model answers once every 24 samples with one envelope tick: 2000 ticks a second.
constexpr std::uint64_t gainFrameInterval = 24;
constexpr double envelopeTickRate = 2000.0;
static_assert(envelopeTickRate * static_cast<double>(gainFrameInterval) == modelSampleRate,
              "one envelope tick per gain frame at the model's rate");

// Normalised controls this close to each other count as the same setting.
constexpr double controlTolerance = 1e-12;

// Peak Reduction 25 and Gain 30 on the front panel, normalised: the reference setting the
// calibration is anchored at.
constexpr double referencePeakReductionNorm = 0.2774658203125;
constexpr double referenceGainNorm = 0.321868896484375;

// The static curve's lowest measured level and the top of its linear continuation, in dB.
constexpr double staticCurveLowestLevelDb = -47.999973716469796;
constexpr double staticCurveHighestLevelDb = -2.6999708456034766;

} // namespace quillon
