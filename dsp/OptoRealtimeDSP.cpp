// SPDX-License-Identifier: AGPL-3.0-or-later
#include "dsp/OptoRealtimeDSP.h"

#include "dsp/ControlMapping.h"
#include "dsp/HighPeakCorrection.h"
#include "dsp/ModelConstants.h"
#include "dsp/OnePole.h"

#include <cmath>

namespace quillon
{
namespace
{
constexpr double variantPeakReduction = 0.51875;
constexpr double variantPeakTolerance = 0.0005;
constexpr double variantEmphasis = 0.535;
constexpr double variantEmphasisTolerance = 0.0051;
// 1 - e^(-1/40): the correction follows its target with a 40-frame (20 ms) time constant.
constexpr OnePoleToward correctionSmoothing { 0.024690087971667385 };

// Every control is read as a percentage, so a value passes only when it is finite and within [0,
// 100]. NaN and the infinities fail the isfinite test.
bool isControlValueValid(double v) noexcept
{
    // -0.0 passes (it compares equal to 0); a negative subnormal does not.
    return std::isfinite(v) && !(v < 0.0) && v <= 100.0;
}

// These are the diagnostics before any controls arrive: the reference Peak Reduction and gain, an
// emphasis norm of 1 (an Emphasis control of 0, since e = 1 - emphasis/100) and a fully wet mix.
RealtimeDiagnostics defaultDiagnostics() noexcept
{
    RealtimeDiagnostics d;
    d.peakReductionNorm = referencePeakReductionNorm;
    d.emphasisNorm = 1.0;
    d.gainNorm = referenceGainNorm;
    d.mixFraction = 1.0;
    return d;
}
} // namespace

OptoRealtimeDSP::OptoRealtimeDSP() noexcept : diagnosticsRecord(defaultDiagnostics()) {}

void OptoRealtimeDSP::prepare(double newSampleRate, int channels) noexcept
{
    sampleRate = newSampleRate;
    timelineMode = modelTimelineMode;
    alignmentDelay = modelAlignmentDelay;
    reportedLatency = static_cast<std::uint32_t>(modelLatency);
    channelCount = channels;

    domainValid = std::isfinite(newSampleRate) && channels >= 1 && channels <= 2;
    // Only a finite rate within sampleRateTolerance of the model's rate, with one or two channels,
    // runs the model. Anything else passes audio through with a reported latency of 0.
    const bool inModel = domainValid && std::fabs(newSampleRate - modelSampleRate) <= sampleRateTolerance;

    inputRing = {};
    dryHistory = {};
    wetHistory = {};
    gainFrames.clear();
    sampleCounter = 0;
    frameBase = 0;
    modelPrepared = false;
    modelActive = false;

    if (inModel)
    {
        wetAllpassActive = true;
        wetAllpassChannels = channels;
        wetAllpass.clear();
    }
    wetAllpassEnabled = inModel;
    modelDomain = inModel;

    auto& d = diagnosticsRecord;
    d.modelled = d.atReference = d.limitMemoryActive = d.fallback = false;
    d.outsideCalibration = d.limitMode = d.highPeakActive = false;
    d.calibrationVariant = 0;
    d.peakReductionNorm = referencePeakReductionNorm;
    d.emphasisNorm = 1.0;
    d.gainNorm = referenceGainNorm;
    d.mixFraction = 1.0;
    d.correctionDb = 0.0;
    d.fractionalDelayUsed = inModel;
    d.fallback = !inModel;

    limitMemory.reset();
    correctionDb = 0.0;

    // Applying the default controls here is what prepares the gain model. modelPrepared was just
    // cleared, so driveGainModel sees the controls as changed and prepares the model if the domain
    // and the defaults allow it.
    setControls(RealtimeControls {});
}

void OptoRealtimeDSP::reset() noexcept
{
    inputRing = {};
    dryHistory = {};
    wetHistory = {};
    sampleCounter = 0;
    frameBase = 0;
    wetAllpass.clear();

    // An allpass that failed stays off until the next prepare.
    wetAllpassEnabled = wetAllpassActive;

    correctionDb = 0.0;
    diagnosticsRecord.highPeakActive = false;
    diagnosticsRecord.correctionDb = 0.0;

    gainFrames.clear();
    diagnosticsRecord.fractionalDelayUsed = wetAllpassActive;

    limitMemory.reset();
    diagnosticsRecord.limitMemoryActive = false;

    // A prepared model is reset in place rather than prepared again, so it keeps its controls.
    // frameBase returns to 0 together with sampleCounter, so the model's frame position 0 meets
    // sample 0 again.
    if (modelPrepared)
    {
        gainModel.reset();
        modelActive = gainModel.isValid();
    }
}

int OptoRealtimeDSP::latencySamples() const noexcept { return modelDomain ? static_cast<int>(reportedLatency) : 0; }

// Clearing modelPrepared makes the next valid setControls inside the domain prepare the model from
// scratch.
void OptoRealtimeDSP::switchModelPathOff() noexcept
{
    modelPrepared = false;
    modelActive = false;
    auto& d = diagnosticsRecord;
    d.modelled = false;
    d.highPeakActive = false;
    d.fractionalDelayUsed = false;
    d.correctionDb = 0.0;
    d.fallback = true;
}

void OptoRealtimeDSP::setControls(const RealtimeControls& newControls) noexcept
{
    controls = newControls;

    // An invalid control drops the model path, and the diagnostics keep the normalised values of
    // the last valid controls.
    if (!isControlValueValid(controls.peakReduction) || !isControlValueValid(controls.gain)
        || !isControlValueValid(controls.emphasis) || !isControlValueValid(controls.mix))
    {
        switchModelPathOff();
        diagnosticsRecord.limitMemoryActive = false;
        return;
    }

    auto& d = diagnosticsRecord;
    const double k = normalisedPeakReduction(controls.peakReduction);
    const double m = normalisedGain(controls.gain);
    // Emphasis maps 0..100 onto e = 1..0. For example, an Emphasis of 46.5 gives e = 0.535, the
    // variant's emphasis.
    const double e = 1.0 - controls.emphasis / 100.0;
    const bool atReference =
        std::fabs(k - referencePeakReductionNorm) <= controlTolerance && std::fabs(e - 1.0) <= controlTolerance;
    // A Peak Reduction is outside calibration only when it is away from the reference and outside
    // [0.4, 0.55]. For example, k = 0.6 counts, while k at the reference never does.
    const bool outsideCalibration =
        std::fabs(k - referencePeakReductionNorm) > controlTolerance && (k < 0.4 || k > 0.55);
    const bool variant = std::fabs(k - variantPeakReduction) <= variantPeakTolerance
        && (std::fabs(e - variantEmphasis) <= variantEmphasisTolerance || std::fabs(e - 1.0) <= controlTolerance);
    // Gain, mix and the switches never reach the model: only these three restart its controls.
    const bool changed = !modelPrepared || std::fabs(d.peakReductionNorm - k) > controlTolerance
        || std::fabs(d.emphasisNorm - e) > controlTolerance
        || d.calibrationVariant != static_cast<std::uint8_t>(variant);
    d.peakReductionNorm = k;
    d.emphasisNorm = e;
    d.gainNorm = m;
    d.atReference = atReference;
    d.calibrationVariant = static_cast<std::uint8_t>(variant);
    d.outsideCalibration = outsideCalibration;

    d.mixFraction = controls.mix / 100.0;
    d.limitMode = controls.limitMode;
    d.limitMemoryActive = controls.limitMode && limitMemory.outputReady();

    makeupGain = makeupGainFor(m);

    // Outside the domain the makeup gain and the diagnostics are still updated, so the model can
    // use them once a later prepare brings it into the domain.
    if (!modelDomain)
    {
        switchModelPathOff();
        return;
    }

    driveGainModel(k, e, variant, changed);

    d.modelled = modelPrepared && modelActive;
    d.fractionalDelayUsed = wetAllpassEnabled;
    d.fallback = !d.modelled;
}

void OptoRealtimeDSP::driveGainModel(double k, double e, bool variant, bool changed) noexcept
{
    // A prepared model takes only changed controls, and a false return from updateControls stops
    // it.
    if (modelPrepared)
    {
        if (changed)
            modelActive = gainModel.updateControls(k, e, variant);
        return;
    }

    // If prepare throws, the model stays unprepared, so the next setControls tries again.
    try
    {
        gainModel.prepare(sampleRate, k, e, variant, timelineMode);
    }
    catch (...)
    {
        modelPrepared = false;
        modelActive = false;
        return;
    }
    modelPrepared = true;
    modelActive = gainModel.isValid();
    // The model counts its frame positions from 0 starting at this sample. frameBase + position is
    // therefore the engine's sample index.
    frameBase = sampleCounter;
    startFrames();
}

// A fresh time base for the model's frames: no stored frames, an empty limit memory and no
// correction carried over.
void OptoRealtimeDSP::startFrames() noexcept
{
    diagnosticsRecord.highPeakActive = false;
    diagnosticsRecord.correctionDb = 0.0;
    diagnosticsRecord.limitMemoryActive = false;
    limitMemory.reset();
    correctionDb = 0.0;
    gainFrames.clear();
}

bool OptoRealtimeDSP::processLimitMemoryFrame(std::uint64_t frameIndex, double gainDb, double& offsetDb,
                                              bool& offsetValid) noexcept
{
    return limitMemory.processFrame(frameIndex, gainDb, offsetDb, offsetValid);
}

void OptoRealtimeDSP::coupleFrame(const GainModelFrame& frame) noexcept
{
    double target = 0.0;
    const bool ok = highPeakFundamentalTargetDb(controls, diagnosticsRecord, frame.baseLevelDb, target);
    // When no target is available, the correction decays toward 0 with the same 40-frame constant.
    // For example, moving from 0 toward a 3 dB target gives about 0.074 dB after the first frame.
    correctionDb = correctionSmoothing(correctionDb, ok ? target : 0.0);
    diagnosticsRecord.correctionDb = correctionDb;
    diagnosticsRecord.highPeakActive = ok;

    const double g = frame.gainDb + correctionDb;
    if (!std::isfinite(g) || !std::isfinite(correctionDb))
    {
        modelActive = false;
        return;
    }

    // Model positions are multiples of 24, so p must share frameBase's remainder mod 24. For
    // example, frameBase 50 with position 24 gives p = 74, and both are 2 mod 24.
    const std::uint64_t p = frameBase + frame.position;
    if (p % gainFrameInterval != frameBase % gainFrameInterval)
    {
        modelActive = false;
        return;
    }

    double offset = 0.0;
    bool offsetValid = false;
    // A failure in the limit memory stops the model for this engine.
    if (!processLimitMemoryFrame(p, g, offset, offsetValid))
    {
        modelActive = false;
        return;
    }
    diagnosticsRecord.limitMemoryActive = controls.limitMode && offsetValid;

    // In limit mode the stored frame carries the limit memory's offset. gainFrames keeps the value
    // at p, and frameGain later reads it for the delayed sample.
    const double v = controls.limitMode ? g + offset : g;
    if (!gainFrames.store(p, v))
        modelActive = false;
}

} // namespace quillon
