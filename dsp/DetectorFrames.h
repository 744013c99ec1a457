// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The detector's records: the features it measures for one sample position, and the
// calibrated levels composed from them that drive the envelope followers.

#include <cstdint>

namespace quillon
{

struct DetectorFeatureFrame
{
    std::uint64_t position;      // detector sample index the measures describe
    double fastLevelDb;          // 20 ms mean square of the input, dB
    double emphasisRatioDb;      // 20 ms mean square, filtered over plain, dB
    double spectralSpread;       // log2 change of the occupied bin count under the emphasis weighting
    double crestDb;              // 250 ms mean abs over RMS, dB; 0 for a sine
    double shapeDb;              // filtered-over-plain mean abs against mean square, dB
    double emphasisCorrectionDb; // never above 0
    double lowBandBalance;       // in [-1, 0]
    double lowBandOffsetDb;      // lowBandOffsetFor(lowBandBalance)
    bool spectrumValid;          // the spectral measure had enough energy
};

// The level offset of a low-band balance: 5 dB per unit, so from -5 dB (no low band) to 0.
constexpr double lowBandOffsetPerBalanceDb = 5.0;
inline double lowBandOffsetFor(double lowBandBalance) noexcept { return lowBandOffsetPerBalanceDb * lowBandBalance; }

struct DetectorLevelFrame
{
    double levelDb;         // calibrated base level
    double lowBandLevelDb;  // calibrated, with the low-band offset
    double emphasisLevelDb; // calibrated, with the emphasis correction
    double crestDb;
    double shapeDb;
};

} // namespace quillon
