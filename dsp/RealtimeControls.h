// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "dsp/ParameterTable.h"

#include <cstdint>

namespace quillon
{

// What the processor hands the engine once per block: the front panel as displayed, starting
// at the parameters' defaults.
struct RealtimeControls
{
    double peakReduction = parameters::peakReduction.defaultValue; // 0..100
    double gain = parameters::gain.defaultValue;                   // 0..100
    double emphasis = parameters::emphasis.defaultValue;           // 0..100
    double mix = parameters::mix.defaultValue;                     // wet share in percent
    bool limitMode = parameters::compLimit.defaultIsOn();
    bool power = parameters::power.defaultIsOn();
    bool bypass = parameters::bypass.defaultIsOn();
    bool highPeakCorrection = true;
    bool fractionalDelayWet = true;
};

// The engine's status, for its owner, tests and tools; not only a report, since the signal path
// reads part of it back. setControls keeps the normalised controls here and compares the next
// block's with peakReductionNorm, emphasisNorm and calibrationVariant to decide whether the gain
// model hears of a change; the mix reads mixFraction; the high-peak correction reads
// peakReductionNorm, emphasisNorm, gainNorm and mixFraction. The other fields are the owner's.
struct RealtimeDiagnostics
{
    bool modelled = false;
    bool atReference = false;
    std::uint8_t calibrationVariant = 0; // read: the restart check
    bool limitMemoryActive = false;
    bool fallback = false;
    bool outsideCalibration = false;
    bool limitMode = false;
    bool highPeakActive = false;
    bool fractionalDelayUsed = false;
    double peakReductionNorm = 0.0; // read: the restart check, the high-peak correction
    double emphasisNorm = 0.0;      // read: the restart check, the high-peak correction
    double gainNorm = 0.0;          // read: the high-peak correction
    double mixFraction = 0.0;       // read: the mix, the high-peak correction
    double correctionDb = 0.0;
};

} // namespace quillon
