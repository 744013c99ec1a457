// SPDX-License-Identifier: AGPL-3.0-or-later
#include "dsp/OptoDetectorTimelineDSP.h"

// Levels arrive 127 samples late (the centre of the base-level window) and spectral records
// every 128 samples for the sample 127 before the newest, so frames are read a fixed delay
// back, where both are known (frameDelayOf).

#include <stdexcept>

namespace quillon
{

namespace
{

// Marks an empty level slot: storeLevel and levelAt compare a slot's stored position with the one
// asked for, and no position reached by counting samples equals this value.
constexpr std::uint64_t noPosition = ~std::uint64_t { 0 };

// Fills unused record slots and is the starting value of a rebuilt frame; readers look only at the
// first recordCount records.
DetectorFeatureFrame emptyRecord() noexcept { return { 0, -300.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, true }; }

DetectorFeatureFrame interpolated(const DetectorFeatureFrame& a, const DetectorFeatureFrame& b,
                                  std::uint64_t position) noexcept
{
    // interpolatedFrame calls this only with a.position < position <= b.position, so the divisor
    // is positive and t lies in (0, 1]. Example: a at 1000, b at 1128, position 1064 gives t =
    // 0.5.
    const double t = static_cast<double>(position - a.position) / static_cast<double>(b.position - a.position);
    const auto mix = [t](double x, double y) { return x + t * (y - x); };
    // Fields not mixed below, such as the low-band ones, stay those of `a`.
    DetectorFeatureFrame out = a;
    out.position = position;
    out.fastLevelDb = mix(a.fastLevelDb, b.fastLevelDb);
    out.emphasisRatioDb = mix(a.emphasisRatioDb, b.emphasisRatioDb);
    out.spectralSpread = mix(a.spectralSpread, b.spectralSpread);
    out.crestDb = mix(a.crestDb, b.crestDb);
    out.shapeDb = mix(a.shapeDb, b.shapeDb);
    out.emphasisCorrectionDb = mix(a.emphasisCorrectionDb, b.emphasisCorrectionDb);
    // The mixed frame's spectrum counts as valid only when both neighbours' spectra are.
    out.spectrumValid = a.spectrumValid && b.spectrumValid;
    return out;
}

} // namespace

OptoDetectorTimelineDSP::OptoDetectorTimelineDSP() noexcept { state.records.fill(emptyRecord()); }

void OptoDetectorTimelineDSP::prepare(double peak, TimelineMode mode)
{
    state.peak = peak;
    // Checked before anything is stored, so a refused mode leaves the earlier mode and delay in
    // place.
    const int delay = frameDelayOf(mode);
    if (delay < 0)
        throw std::invalid_argument("OptoDetectorTimelineDSP timeline mode is invalid");
    state.mode = mode;
    state.delay = delay;
    state.extendedCalibration = true;
    state.prepared = true;
    reset();
}

void OptoDetectorTimelineDSP::reset() noexcept
{
    state.detector.clearDynamicState();
    // The value is only a filler: noPosition in every slot makes levelAt refuse them all until
    // storeLevel writes.
    state.levelValue.fill(-48.0);
    state.levelPosition.fill(noPosition);
    state.lowBandRing.fill(0.0);
    state.records.fill(emptyRecord());
    state.recordCount = 0;
    state.sampleCount = 0;
    // Ready only after prepare; markNotReady clears it until the next reset.
    state.ready = state.prepared;
}

bool OptoDetectorTimelineDSP::storeLevel(std::uint64_t position, double levelDb) noexcept
{
    const std::uint64_t received = state.sampleCount;
    // Accepts positions from received - delay up to received. Example: delay 127 and 1000 samples
    // received accept 873 to 1000.
    if (!state.ready || position > received || received > position + static_cast<std::uint64_t>(state.delay))
        return false;
    // Positions 512 apart share a slot, so the stored position tells which one the slot holds.
    const std::size_t slot = position % ringLength;
    // A second store for the same position is refused and the first level kept.
    if (state.levelPosition[slot] == position)
        return false;
    state.levelValue[slot] = levelDb;
    state.levelPosition[slot] = position;
    return true;
}

void OptoDetectorTimelineDSP::storeFeatureRecord(const DetectorFeatureFrame& record) noexcept
{
    // Records fill in arrival order up to four, then shift down one, so records[0] is always the
    // oldest.
    if (state.recordCount < recordCapacity)
    {
        state.records[state.recordCount++] = record;
        return;
    }
    for (std::size_t i = 1; i < recordCapacity; ++i)
        state.records[i - 1] = state.records[i];
    state.records[recordCapacity - 1] = record;
}

FeatureOutcome OptoDetectorTimelineDSP::interpolatedFrame(std::uint64_t position,
                                                          DetectorFeatureFrame& frame) const noexcept
{
    if (state.recordCount == 0)
        return FeatureOutcome::Failure;
    // A position at or before the oldest record takes that record unchanged, with only its
    // position replaced.
    if (position <= state.records[0].position)
    {
        frame = state.records[0];
        frame.position = position;
        return FeatureOutcome::Frame;
    }
    // The first record at or past the position pairs with the one before it, which the earlier
    // checks leave below the position.
    for (std::size_t k = 1; k < state.recordCount; ++k)
    {
        if (state.records[k].position >= position)
        {
            frame = interpolated(state.records[k - 1], state.records[k], position);
            return FeatureOutcome::Frame;
        }
    }
    // Past the newest record nothing can be interpolated.
    return FeatureOutcome::Failure;
}

FeatureOutcome OptoDetectorTimelineDSP::latestFrame(std::uint64_t position, DetectorFeatureFrame& frame) const noexcept
{
    // Before the oldest record the answer is NotYet, not Failure, so the caller waits.
    if (state.recordCount == 0 || state.records[0].position > position)
        return FeatureOutcome::NotYet;
    // The last record at or before the position; the newest when none lies beyond it.
    std::size_t chosen = state.recordCount - 1;
    for (std::size_t k = 1; k < state.recordCount; ++k)
    {
        if (state.records[k].position > position)
        {
            chosen = k - 1;
            break;
        }
    }
    DetectorFeatureFrame latest = state.records[chosen];
    latest.position = position;
    if (state.mode == TimelineMode::LatestRecord)
    {
        frame = latest;
        return FeatureOutcome::Frame;
    }
    // The spectral measures stay those of the record; the time-domain ones are rebuilt
    // from the detector's rings for the exact position.
    DetectorFeatureFrame rebuilt = emptyRecord();
    // Fails when the position is not yet counted by the detector or lies more than 256 samples
    // back; `frame` stays untouched then.
    if (!state.detector.composeHistoricalFeatureFrame(position, latest, rebuilt))
        return FeatureOutcome::Failure;
    frame = rebuilt;
    return FeatureOutcome::Frame;
}

FeatureOutcome OptoDetectorTimelineDSP::featureFrameAt(std::uint64_t position,
                                                       DetectorFeatureFrame& frame) const noexcept
{
    return state.mode == TimelineMode::InterpolatedRecords ? interpolatedFrame(position, frame)
                                                           : latestFrame(position, frame);
}

bool OptoDetectorTimelineDSP::levelAt(std::uint64_t position, double& levelDb) const noexcept
{
    const std::size_t slot = position % ringLength;
    if (state.levelPosition[slot] != position)
        return false;
    levelDb = state.levelValue[slot];
    return true;
}

void OptoDetectorTimelineDSP::setPeak(double peak) noexcept
{
    state.peak = peak;
    // Every Peak change switches the composition to the extended calibration.
    state.extendedCalibration = true;
}

} // namespace quillon
