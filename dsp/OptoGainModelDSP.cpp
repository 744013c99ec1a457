// SPDX-License-Identifier: AGPL-3.0-or-later
#include "dsp/OptoGainModelDSP.h"

// Per sample: base level, detector and timeline advance by one. Every 24 samples, once the
// timeline holds enough history: feature frame, calibrated levels, one envelope tick and,
// at the calibration variant, a small correction that grows during a sustained attack.

#include "dsp/ModelConstants.h"

#include <cmath>
#include <stdexcept>

namespace quillon
{

namespace
{

constexpr OnePoleToward correctionRate { 0.03076676552365587 }; // 1 - e^(-1/32): 32 frames
constexpr double correctionGrowthDb = 1.5285572854454985;
constexpr double correctionStartDb = -0.6244591907650531;

// -0.0 passes; NaN, infinities and negative subnormals do not.
bool inUnitRange(double v) noexcept { return v >= 0.0 && v <= 1.0; }

} // namespace

OptoGainModelDSP::OptoGainModelDSP() : state(std::make_unique<State>()) {}

OptoGainModelDSP::~OptoGainModelDSP() = default;

void OptoGainModelDSP::prepare(double sampleRate, double peak, double emphasisNorm, bool calibrationVariant,
                               TimelineMode timelineMode)
{
    State& s = *state;
    // Whatever an earlier preparation left, a model whose preparation throws must not run.
    s.prepared = false;
    s.valid = false;
    if (!std::isfinite(sampleRate) || std::fabs(sampleRate - modelSampleRate) > sampleRateTolerance)
        throw std::invalid_argument("OptoBaseLevelDSP supports only the frozen 48 kHz domain");
    s.baseLevel.prepare();
    if (!inUnitRange(peak))
        throw std::invalid_argument("OptoDetectorTimelineDSP Peak Reduct is outside the supported domain");
    if (!inUnitRange(emphasisNorm))
        throw std::invalid_argument("OptoDetectorDSP Emphasis is outside [0, 1]");
    s.timeline.detector().prepare(sampleRate, emphasisNorm);
    s.timeline.prepare(peak, timelineMode);
    s.envelope.prepare();
    s.peak = peak;
    s.emphasisNorm = emphasisNorm;
    s.calibrationVariant = calibrationVariant;
    s.correctionSmoothing = correctionRate;
    s.prepared = true;
    reset();
}

void OptoGainModelDSP::reset() noexcept
{
    State& s = *state;
    s.baseLevel.reset();
    s.timeline.reset();
    s.envelopeStarted = false;
    s.correctionAccumulator = 0.0;
    s.previousAbove = false;
    s.valid = s.prepared;
}

bool OptoGainModelDSP::updateControls(double peak, double emphasisNorm, bool calibrationVariant) noexcept
{
    State& s = *state;
    if (!s.valid)
        return false;
    OptoDetectorDSP& detector = s.timeline.detector();
    if (!s.timeline.isReady() || !inUnitRange(peak) || !detector.isValid() || !inUnitRange(emphasisNorm))
        return s.timelineFailure();
    // The filter keeps its registers and the statistics run on, so a change is seamless.
    if (std::fabs(emphasisNorm - detector.emphasisNorm()) > controlTolerance)
        detector.redesign(emphasisNorm);
    s.timeline.setPeak(peak);
    s.peak = peak;
    s.emphasisNorm = emphasisNorm;
    if (calibrationVariant != s.calibrationVariant)
    {
        s.correctionAccumulator = 0.0;
        s.previousAbove = false;
    }
    s.calibrationVariant = calibrationVariant;
    return true;
}

// The level for sample n, which the caller computes only where it is read or might not be
// finite (a level that is not finite fails the model at this very sample).
bool OptoGainModelDSP::State::storeLevel(std::uint64_t n, bool read) noexcept
{
    const double level = baseLevel.centredLevel(n);
    if (!std::isfinite(level))
        return baseLevelFailure();
    if (!read)
        return timeline.isReady() || timelineFailure();
    return timeline.storeLevel(n - OptoBaseLevelDSP::centreDelay, level) || timelineFailure();
}

// Grows from m x -0.62 dB at the start of an attack toward m x 0.90 dB as it persists.
void OptoGainModelDSP::State::applyCorrection(GainModelFrame& frame) noexcept
{
    const double m = envelope.emphasisMemoryFast();
    const bool above = envelope.programAboveStatic();
    if (above)
        correctionAccumulator = previousAbove ? correctionSmoothing(correctionAccumulator, 1.0) : 0.0;
    const double correction = correctionAccumulator * correctionGrowthDb * m + m * correctionStartDb;
    frame.variantCorrectionDb = correction;
    frame.gainDb = frame.envelopeGainDb - correction;
    previousAbove = above;
}

// The frame for `position`, once the timeline holds what it needs.
bool OptoGainModelDSP::State::completeFrame(std::uint64_t position, GainModelFrame& frame) noexcept
{
    DetectorFeatureFrame features;
    const FeatureOutcome outcome = timeline.featureFrameAt(position, features);
    if (outcome == FeatureOutcome::NotYet)
        return false;
    double levelDb = 0.0;
    if (outcome == FeatureOutcome::Failure || !timeline.levelAt(position, levelDb))
        return timelineFailure();
    features.lowBandBalance = timeline.lowBandAt(position);
    features.lowBandOffsetDb = lowBandOffsetFor(features.lowBandBalance);

    DetectorLevelFrame levels;
    if (!timeline.detector().composeLevelFrame(levelDb, timeline.peak(), features, levels,
                                               timeline.extendedCalibration()))
        return timelineFailure();

    const EnvelopeControls controls { peak, emphasisNorm };
    double gainDb = 0.0;
    if (!envelopeStarted)
    {
        // The first frame after a reset seeds the followers; they tick from the next one on.
        envelope.reset(levels, controls);
        envelopeStarted = true;
        gainDb = envelope.outputDb();
    }
    else
    {
        if (!envelope.isInitialised())
            envelope.reset(levels, controls);
        gainDb = envelope.tick(levels, controls);
    }

    GainModelFrame result { position, levelDb, gainDb, gainDb, 0.0, calibrationVariant, levels };
    if (calibrationVariant)
    {
        if (!envelope.resultValid() || !inUnitRange(envelope.emphasisMemoryFast()))
        {
            valid = false;
            return false;
        }
        applyCorrection(result);
    }
    if (!std::isfinite(result.gainDb) || !std::isfinite(result.variantCorrectionDb))
    {
        valid = false;
        return false;
    }
    frame = result;
    return true;
}

} // namespace quillon
