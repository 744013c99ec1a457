// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Comparing what the model produces: doubles by their bits, and the model's records field by
// field, with printers so that GoogleTest shows every field of two records that differ.

#include "dsp/DetectorFrames.h"
#include "dsp/OptoGainModelDSP.h"
#include "dsp/RealtimeControls.h"

#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <ostream>

namespace quillon
{
namespace testsupport
{

// The non-finite values the tests feed the model.
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double inf = std::numeric_limits<double>::infinity();

inline std::uint64_t bitsOf(double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// Equal to the last bit: a NaN matches the same NaN, and -0 does not match +0.
inline bool sameBits(double a, double b) { return bitsOf(a) == bitsOf(b); }

} // namespace testsupport

// The frames compare their doubles as numbers: a NaN field never matches, and -0 matches +0.
inline bool operator==(const DetectorFeatureFrame& a, const DetectorFeatureFrame& b)
{
    return a.position == b.position && a.fastLevelDb == b.fastLevelDb && a.emphasisRatioDb == b.emphasisRatioDb
        && a.spectralSpread == b.spectralSpread && a.crestDb == b.crestDb && a.shapeDb == b.shapeDb
        && a.emphasisCorrectionDb == b.emphasisCorrectionDb && a.lowBandBalance == b.lowBandBalance
        && a.lowBandOffsetDb == b.lowBandOffsetDb && a.spectrumValid == b.spectrumValid;
}

inline bool operator==(const DetectorLevelFrame& a, const DetectorLevelFrame& b)
{
    return a.levelDb == b.levelDb && a.lowBandLevelDb == b.lowBandLevelDb && a.emphasisLevelDb == b.emphasisLevelDb
        && a.crestDb == b.crestDb && a.shapeDb == b.shapeDb;
}

inline bool operator==(const GainModelFrame& a, const GainModelFrame& b)
{
    return a.position == b.position && a.baseLevelDb == b.baseLevelDb && a.gainDb == b.gainDb
        && a.envelopeGainDb == b.envelopeGainDb && a.variantCorrectionDb == b.variantCorrectionDb
        && a.calibrationVariant == b.calibrationVariant && a.levelFrame == b.levelFrame;
}

// The diagnostics compare their doubles by their bits: the engine and its reference must
// agree exactly, NaN and the sign of zero included.
inline bool operator==(const RealtimeDiagnostics& a, const RealtimeDiagnostics& b)
{
    using testsupport::sameBits;
    return a.modelled == b.modelled && a.atReference == b.atReference && a.calibrationVariant == b.calibrationVariant
        && a.limitMemoryActive == b.limitMemoryActive && a.fallback == b.fallback
        && a.outsideCalibration == b.outsideCalibration && a.limitMode == b.limitMode
        && a.highPeakActive == b.highPeakActive && a.fractionalDelayUsed == b.fractionalDelayUsed
        && sameBits(a.peakReductionNorm, b.peakReductionNorm) && sameBits(a.emphasisNorm, b.emphasisNorm)
        && sameBits(a.gainNorm, b.gainNorm) && sameBits(a.mixFraction, b.mixFraction)
        && sameBits(a.correctionDb, b.correctionDb);
}

// Every double with all its digits, so that records differing in the last bit print differently.
inline void PrintTo(const DetectorFeatureFrame& f, std::ostream* os)
{
    const auto precision = os->precision(17);
    *os << "{position " << f.position << ", fastLevelDb " << f.fastLevelDb << ", emphasisRatioDb " << f.emphasisRatioDb
        << ", spectralSpread " << f.spectralSpread << ", crestDb " << f.crestDb << ", shapeDb " << f.shapeDb
        << ", emphasisCorrectionDb " << f.emphasisCorrectionDb << ", lowBandBalance " << f.lowBandBalance
        << ", lowBandOffsetDb " << f.lowBandOffsetDb << ", spectrumValid " << f.spectrumValid << "}";
    os->precision(precision);
}

inline void PrintTo(const DetectorLevelFrame& f, std::ostream* os)
{
    const auto precision = os->precision(17);
    *os << "{levelDb " << f.levelDb << ", lowBandLevelDb " << f.lowBandLevelDb << ", emphasisLevelDb "
        << f.emphasisLevelDb << ", crestDb " << f.crestDb << ", shapeDb " << f.shapeDb << "}";
    os->precision(precision);
}

inline void PrintTo(const GainModelFrame& f, std::ostream* os)
{
    const auto precision = os->precision(17);
    *os << "{position " << f.position << ", baseLevelDb " << f.baseLevelDb << ", gainDb " << f.gainDb
        << ", envelopeGainDb " << f.envelopeGainDb << ", variantCorrectionDb " << f.variantCorrectionDb
        << ", calibrationVariant " << f.calibrationVariant << ", levelFrame ";
    PrintTo(f.levelFrame, os);
    *os << "}";
    os->precision(precision);
}

inline void PrintTo(const RealtimeDiagnostics& d, std::ostream* os)
{
    const auto precision = os->precision(17);
    *os << "{modelled " << d.modelled << ", atReference " << d.atReference << ", calibrationVariant "
        << int { d.calibrationVariant } << ", limitMemoryActive " << d.limitMemoryActive << ", fallback " << d.fallback
        << ", outsideCalibration " << d.outsideCalibration << ", limitMode " << d.limitMode << ", highPeakActive "
        << d.highPeakActive << ", fractionalDelayUsed " << d.fractionalDelayUsed << ", peakReductionNorm "
        << d.peakReductionNorm << ", emphasisNorm " << d.emphasisNorm << ", gainNorm " << d.gainNorm << ", mixFraction "
        << d.mixFraction << ", correctionDb " << d.correctionDb << "}";
    os->precision(precision);
}

} // namespace quillon
