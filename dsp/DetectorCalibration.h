// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Level calibration of the detector: a shift that depends on Peak Reduction, Emphasis
// and the level itself, and the emphasis correction shared by the frame compositions.

namespace quillon
{

// What a dB of the detector's waveform measures counts for: of its crest factor in the level
// that is calibrated, and of its shape in the emphasis correction. Measured as one weight.
constexpr double crestShapeWeight = -0.12199999999999998;

// Calibrated detector level in dB for a level in dB, normalised Peak Reduction and
// normalised Emphasis. NaN outside the calibrated Peak Reduction region unless
// `extendedCalibration`; never above staticCurveHighestLevelDb (dsp/ModelConstants.h).
double calibratedLevel(double levelDb, double peakNorm, double emphasisNorm, bool extendedCalibration) noexcept;

// The full shift in dB that calibratedLevel applies from -21 dB up (NaN outside the
// calibrated region unless `extendedCalibration`).
double calibrationShift(double peakNorm, double emphasisNorm, bool extendedCalibration) noexcept;

// Level correction from the detector's emphasis features, never above 0 (NaN stays NaN).
double emphasisCorrection(double emphasisRatioDb, double spectralSpread, double shapeDb, double emphasisNorm) noexcept;

} // namespace quillon
