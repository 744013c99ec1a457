#include "dsp/OptoDetectorTimelineDSP.h"

// Levels arrive 127 samples late (the centre of the base-level window) and spectral records
// every 128 samples for the sample 127 before the newest, so frames are read a fixed delay
// back, where both are known.

#include <array>
#include <stdexcept>

namespace quillon
{

namespace
{

constexpr std::size_t ringLength = OptoDetectorTimelineDSP::ringLength;
constexpr std::uint64_t noPosition = ~std::uint64_t { 0 };

// Frame delay per mode, in the order of TimelineMode. A 64-sample mode is not offered: base
// levels arrive 127 samples late, so every level would be rejected and the model would fail
// on its first one.
constexpr std::array<int, 3> delayForMode { 256, 127, 127 };

DetectorFeatureFrame emptyRecord() noexcept { return { 0, -300.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, true }; }

DetectorFeatureFrame interpolated(const DetectorFeatureFrame& a, const DetectorFeatureFrame& b,
                                  std::uint64_t position) noexcept
{
    const double t = static_cast<double>(position - a.position) / static_cast<double>(b.position - a.position);
    const auto mix = [t](double x, double y) { return x + t * (y - x); };
    DetectorFeatureFrame out = a;
    out.position = position;
    out.fastLevelDb = mix(a.fastLevelDb, b.fastLevelDb);
    out.emphasisRatioDb = mix(a.emphasisRatioDb, b.emphasisRatioDb);
    out.spectralSpread = mix(a.spectralSpread, b.spectralSpread);
    out.crestDb = mix(a.crestDb, b.crestDb);
    out.shapeDb = mix(a.shapeDb, b.shapeDb);
    out.emphasisCorrectionDb = mix(a.emphasisCorrectionDb, b.emphasisCorrectionDb);
    out.spectrumValid = a.spectrumValid && b.spectrumValid;
    return out;
}

} // namespace

OptoDetectorTimelineDSP::State::State() noexcept
    : records { emptyRecord(), emptyRecord(), emptyRecord(), emptyRecord() }
{}

OptoDetectorTimelineDSP::OptoDetectorTimelineDSP() : impl(std::make_unique<State>()) {}

OptoDetectorTimelineDSP::~OptoDetectorTimelineDSP() = default;

void OptoDetectorTimelineDSP::prepare(double peak, TimelineMode mode)
{
    impl->peak = peak;
    const auto index = static_cast<std::int32_t>(mode);
    if (index < 0 || index >= static_cast<std::int32_t>(delayForMode.size()))
        throw std::invalid_argument("OptoDetectorTimelineDSP timeline mode is invalid");
    impl->mode = mode;
    impl->delay = delayForMode[static_cast<std::size_t>(index)];
    impl->extendedCalibration = true;
    impl->prepared = true;
    reset();
}

void OptoDetectorTimelineDSP::reset() noexcept
{
    impl->detector.clearDynamicState();
    impl->levelValue.fill(-48.0);
    impl->levelPosition.fill(noPosition);
    impl->lowBandRing.fill(0.0);
    impl->records.fill(emptyRecord());
    impl->recordCount = 0;
    impl->sampleCount = 0;
    impl->ready = impl->prepared;
}

bool OptoDetectorTimelineDSP::State::storeLevel(std::uint64_t position, double levelDb) noexcept
{
    if (!ready || position > sampleCount || sampleCount > position + static_cast<std::uint64_t>(delay))
        return false;
    const std::size_t slot = position % ringLength;
    if (levelPosition[slot] == position)
        return false;
    levelValue[slot] = levelDb;
    levelPosition[slot] = position;
    return true;
}

void OptoDetectorTimelineDSP::State::storeFeatureRecord(const DetectorFeatureFrame& record) noexcept
{
    if (recordCount < recordCapacity)
    {
        records[recordCount++] = record;
        return;
    }
    for (std::size_t i = 1; i < recordCapacity; ++i)
        records[i - 1] = records[i];
    records[recordCapacity - 1] = record;
}

FeatureOutcome OptoDetectorTimelineDSP::State::interpolatedFrame(std::uint64_t position,
                                                                 DetectorFeatureFrame& frame) const noexcept
{
    if (recordCount == 0)
        return FeatureOutcome::Failure;
    if (position <= records[0].position)
    {
        frame = records[0];
        frame.position = position;
        return FeatureOutcome::Frame;
    }
    for (std::size_t k = 1; k < recordCount; ++k)
    {
        if (records[k].position >= position)
        {
            frame = interpolated(records[k - 1], records[k], position);
            return FeatureOutcome::Frame;
        }
    }
    return FeatureOutcome::Failure;
}

FeatureOutcome OptoDetectorTimelineDSP::State::latestFrame(std::uint64_t position,
                                                           DetectorFeatureFrame& frame) const noexcept
{
    if (recordCount == 0 || records[0].position > position)
        return FeatureOutcome::NotYet;
    std::size_t chosen = recordCount - 1;
    for (std::size_t k = 1; k < recordCount; ++k)
    {
        if (records[k].position > position)
        {
            chosen = k - 1;
            break;
        }
    }
    DetectorFeatureFrame latest = records[chosen];
    latest.position = position;
    if (mode == TimelineMode::LatestRecord)
    {
        frame = latest;
        return FeatureOutcome::Frame;
    }
    // The spectral measures stay those of the record; the time-domain ones are rebuilt
    // from the detector's rings for the exact position.
    DetectorFeatureFrame rebuilt = emptyRecord();
    if (!detector.composeHistoricalFeatureFrame(position, latest, rebuilt))
        return FeatureOutcome::Failure;
    frame = rebuilt;
    return FeatureOutcome::Frame;
}

FeatureOutcome OptoDetectorTimelineDSP::State::featureFrameAt(std::uint64_t position,
                                                              DetectorFeatureFrame& frame) const noexcept
{
    return mode == TimelineMode::InterpolatedRecords ? interpolatedFrame(position, frame)
                                                     : latestFrame(position, frame);
}

bool OptoDetectorTimelineDSP::State::levelAt(std::uint64_t position, double& levelDb) const noexcept
{
    const std::size_t slot = position % ringLength;
    if (levelPosition[slot] != position)
        return false;
    levelDb = levelValue[slot];
    return true;
}

void OptoDetectorTimelineDSP::setPeak(double peak) noexcept
{
    impl->peak = peak;
    impl->extendedCalibration = true;
}

void OptoDetectorTimelineDSP::markNotReady() noexcept { impl->ready = false; }

} // namespace quillon
