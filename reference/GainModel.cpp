// SPDX-License-Identifier: AGPL-3.0-or-later
// The reference engine's base level meter and the per-sample gain model that chains the meter,
// the detector, the timeline and the envelope stage into a gain frame every 24 samples.

#include "reference/ReferenceModel.h"

#include <cmath>
#include <stdexcept>

namespace quillon::reference
{

// ---------------------------------------------------------------- base level meter

void BaseLevel::prepare()
{
    // The raw weights sum to 127, so after normalising each weight is its raw value divided by
    // 127.
    for (std::size_t i = 0; i < 255; ++i)
        window[i] = std::cos(6.283185307179586 * static_cast<double>(i) / 254.0) * -0.5 + 0.5;
    double sum = 0.0;
    for (const double weight : window)
        sum += weight;
    if (!std::isfinite(sum) || sum < 0.0)
        throw std::runtime_error("OptoBaseLevelDSP Hann normalisation failed");
    for (double& weight : window)
        weight = weight / sum;
    floorAmplitude = 0.0039810837522890885;
    prepared = true;
    squareRing.fill(0.0);
    count = 0;
    ready = true;
}

void BaseLevel::reset()
{
    squareRing.fill(0.0);
    count = 0;
    ready = prepared;
}

void BaseLevel::push(double input)
{
    // The square is stored, so the ring holds power and centredLevel needs no further squaring.
    squareRing[count % 255] = input * input;
    count += 1;
}

// The Hann-weighted mean square around sample n - 127, scaled so that a sine reads its peak,
// in dB; samples before the first are left out.
double BaseLevel::centredLevel(std::uint64_t n) const
{
    double sum = 0.0;
    // The ring's 255 slots hold samples n - 254 through n, each read at its index mod 255.
    for (std::uint64_t i = 0; i <= 254; ++i)
        if (n + i >= 254)
            sum += window[i] * squareRing[(n - 254 + i) % 255];
    // The floor keeps log10 away from zero and bounds the level from below.
    const double a = atLeast(floorAmplitude, std::sqrt(2.0 * atLeast(0.0, sum)));
    return 20.0 * std::log10(a);
}

// ---------------------------------------------------------------- gain model

void GainModel::prepare(double sampleRate, double peakNorm, double emphasis, bool variant, int mode)
{
    // The rate is checked before anything is touched, so a wrong rate leaves all state as it was.
    if (!std::isfinite(sampleRate) || std::fabs(sampleRate - 48000.0) > 1e-9)
        throw std::invalid_argument("OptoBaseLevelDSP supports only the frozen 48 kHz domain");
    baseLevel.prepare();
    if (!std::isfinite(peakNorm) || peakNorm < 0.0 || peakNorm > 1.0)
        throw std::invalid_argument("OptoDetectorTimelineDSP Peak Reduct is outside the supported domain");
    if (!std::isfinite(emphasis) || emphasis < 0.0 || emphasis > 1.0)
        throw std::invalid_argument("OptoDetectorDSP Emphasis is outside [0, 1]");
    timeline.detector.prepare(sampleRate, emphasis);
    timeline.peak = peakNorm;
    // The engine reads its frames 127 samples back (mode 2); that is the only timeline here.
    if (mode != 2)
        throw std::invalid_argument("OptoDetectorTimelineDSP timeline mode is invalid");
    timeline.delay = static_cast<int>(frameDelay);
    timeline.extendedCalibration = timeline.prepared = true;
    timeline.reset();
    // One envelope tick per 24-sample frame at 48 kHz gives 2000 ticks per second.
    envelope.programFollower.tickRate = envelope.plainFollower.tickRate = envelope.emphasisFollower.tickRate =
        envelopeTickRate;
    envelope.initialised = false;
    peak = peakNorm;
    emphasisNorm = emphasis;
    calibrationVariant = variant;
    correctionCoefficient = 0.03076676552365587;
    prepared = true;
    reset();
}

void GainModel::reset()
{
    baseLevel.reset();
    timeline.reset();
    envelopeStarted = previousAbove = false;
    correctionAccumulator = 0.0;
    valid = prepared;
}

bool GainModel::updateControls(double peakNorm, double emphasis, bool variant, bool)
{
    if (!valid)
        return false;
    // The bounds are written as negations, so a NaN is caught by the isfinite test.
    const bool peakUsable = std::isfinite(peakNorm) && !(peakNorm < 0.0) && !(peakNorm > 1.0);
    const bool emphasisUsable = std::isfinite(emphasis) && !(emphasis < 0.0) && !(emphasis > 1.0);
    // Any failed check invalidates the whole model through timelineFailure.
    if (!timeline.ready || !peakUsable || !timeline.detector.valid || !emphasisUsable)
        return timelineFailure();
    // The filter keeps its registers and the statistics run on.
    if (std::fabs(emphasis - timeline.detector.emphasisNorm) > 1e-12)
        timeline.detector.redesign(emphasis);
    timeline.peak = peakNorm;
    timeline.extendedCalibration = true;
    peak = peakNorm;
    emphasisNorm = emphasis;
    // Switching the variant restarts the correction from zero.
    if (variant != calibrationVariant)
    {
        correctionAccumulator = 0.0;
        previousAbove = false;
    }
    calibrationVariant = variant;
    return true;
}

bool GainModel::timelineFailure()
{
    timeline.ready = false;
    valid = false;
    return false;
}

bool GainModel::processSample(double input, GainModelFrame& frame)
{
    if (!valid)
        return false;
    if (!std::isfinite(input) || !baseLevel.ready)
    {
        // A non-finite sample or an unready meter invalidates the model until it is reset.
        baseLevel.ready = valid = false;
        return false;
    }

    // The level centred 127 samples back goes to the timeline at that position.
    const std::uint64_t n = baseLevel.count;
    baseLevel.push(input);
    // n is the index before the push. The window centred on n - 127 is complete only once n
    // reaches 254.
    if (n >= frameDelay)
    {
        const double level = baseLevel.centredLevel(n);
        if (!std::isfinite(level))
        {
            baseLevel.ready = valid = false;
            return false;
        }
        if (!timeline.storeLevel(n - frameDelay, level))
            return timelineFailure();
    }
    else if (!timeline.ready)
    {
        return timelineFailure();
    }

    // The record is zero-initialised; it is stored only when the detector produces one.
    FeatureFrame record {};
    if (timeline.detector.valid && timeline.detector.analyseSample(input, record))
        timeline.storeFeatureRecord(record);
    const std::uint64_t m = timeline.sampleCount;
    timeline.storeLowBand(timeline.detector.statistics.lowBandBalance);

    // A frame for every 24th position once the timeline holds its delay.
    if (m < static_cast<std::uint64_t>(timeline.delay))
        return false;
    // The first frame comes when the sample count reaches the delay, at position 0.
    const std::uint64_t p = m - static_cast<std::uint64_t>(timeline.delay);
    if (p % frameInterval != 0)
        return false;

    FeatureFrame features {};
    const Timeline::Outcome outcome = timeline.featureFrameAt(p, features);
    // Having no frame yet is not a failure. A failed feature lookup or level lookup invalidates
    // the model.
    if (outcome == Timeline::Outcome::NoFrameYet)
        return false;
    double level = 0.0;
    if (outcome == Timeline::Outcome::Failure || !timeline.levelAt(p, level))
        return timelineFailure();
    // The low-band ring has 512 slots, indexed by position.
    features.lowBandBalance = timeline.lowBandRing[p % 512];
    features.lowBandOffsetDb = lowBandOffsetPerBalanceDb * features.lowBandBalance;

    LevelFrame l {};
    if (!timeline.detector.composeLevelFrame(level, timeline.peak, features, l, timeline.extendedCalibration))
        return timelineFailure();
    frame.baseLevelDb = level;

    // The first frame after a reset seeds the followers; they tick from the next one on.
    if (!envelopeStarted)
    {
        envelope.reset(l, peak);
        envelopeStarted = true;
    }
    else
    {
        if (!envelope.initialised)
            envelope.reset(l, peak);
        envelope.tick(l, peak, emphasisNorm);
    }
    // Both branches leave the envelope's output in result, so the seeded frame reads the seeded
    // value.
    const double u = envelope.result.outputDb;
    frame.gainDb = frame.envelopeGainDb = u;
    frame.variantCorrectionDb = 0.0;
    frame.calibrationVariant = calibrationVariant;

    // At the calibration variant a correction grows during a sustained attack.
    if (calibrationVariant)
    {
        const double m1 = envelope.result.emphasisMemoryFast;
        if (!envelope.result.valid || !std::isfinite(m1) || m1 < 0.0 || m1 > 1.0)
        {
            valid = false;
            return false;
        }
        const bool above = envelope.result.programAboveStatic;
        // The accumulator grows toward 1 on consecutive above-static frames and restarts at 0 on
        // the first one. It holds when the follower is below static.
        if (above && previousAbove)
            correctionAccumulator = (1.0 - correctionAccumulator) * correctionCoefficient + correctionAccumulator;
        else if (above)
            correctionAccumulator = 0.0;
        // Below an accumulator of about 0.41 the correction is negative and raises the gain; above
        // that it lowers the gain.
        frame.variantCorrectionDb = correctionAccumulator * 1.5285572854454985 * m1 + m1 * -0.6244591907650531;
        frame.gainDb = u - frame.variantCorrectionDb;
        previousAbove = above;
    }

    // A non-finite gain or correction invalidates the model, and no frame is reported.
    if (!std::isfinite(frame.gainDb) || !std::isfinite(frame.variantCorrectionDb))
    {
        valid = false;
        return false;
    }
    frame.position = p;
    frame.levelFrame = l;
    return true;
}

} // namespace quillon::reference
