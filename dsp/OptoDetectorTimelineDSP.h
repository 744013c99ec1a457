// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Keeps the detector's results in step by sample position: base levels and low-band
// balance per sample, the last four spectral records, and on each envelope tick the
// feature frame for a position a fixed delay behind the newest sample. Owns the detector.

#include "dsp/DetectorFrames.h"
#include "dsp/OptoBaseLevelDSP.h"
#include "dsp/OptoDetectorDSP.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillon
{

// Where a feature frame comes from, and how far behind the newest sample it is read. The
// underlying type is fixed, so an integer a caller converts keeps its value for prepare()
// to refuse when it names no mode.
enum class TimelineMode : std::int32_t
{
    InterpolatedRecords = 0, // the records interpolated to the position, 256 samples back
    LatestRecord = 1,        // the latest record at or before the position, 127 back
    RebuiltRecord = 2        // that record rebuilt for the exact position, 127 back
};

// How far behind the newest sample a mode reads its frames. Base levels arrive 127 samples
// late (the centre of the meter's window) and spectral records describe the sample 127 before
// the newest, so the modes that take records as they are read both there. A shorter delay is
// not offered: every base level would arrive too late for it and the model would fail on the
// first. -1 for a value that names no mode.
constexpr int frameDelayOf(TimelineMode mode) noexcept
{
    switch (mode)
    {
    case TimelineMode::InterpolatedRecords:
        return 256;
    case TimelineMode::LatestRecord:
    case TimelineMode::RebuiltRecord:
        return static_cast<int>(OptoBaseLevelDSP::centreDelay);
    }
    return -1;
}

enum class FeatureOutcome
{
    Frame,
    NotYet,
    Failure
};

class OptoDetectorTimelineDSP
{
public:
    static constexpr std::size_t recordCapacity = 4;
    static constexpr std::size_t ringLength = 512;

    OptoDetectorTimelineDSP() noexcept;

    // Takes the Peak Reduction and the mode, then resets. Throws std::invalid_argument(
    // "OptoDetectorTimelineDSP timeline mode is invalid") for a value that names no mode.
    void prepare(double peak, TimelineMode mode);
    // Clears the detector's dynamic state and every store; ready again if prepared.
    void reset() noexcept;

    // A base level for a position at most `delay()` samples back; false if the timeline is not
    // ready, the position is in the future or too late, or its level is already stored.
    bool storeLevel(std::uint64_t position, double levelDb) noexcept;
    // The low-band balance of the current sample; advances the sample count.
    void storeLowBand(double value) noexcept
    {
        state.lowBandRing[state.sampleCount % ringLength] = value;
        ++state.sampleCount;
    }
    // Appends a spectral record, dropping the oldest of four.
    void storeFeatureRecord(const DetectorFeatureFrame& record) noexcept;

    // The feature frame for a position; `frame` is written only with FeatureOutcome::Frame.
    // The low-band fields are left for the caller to fill.
    FeatureOutcome featureFrameAt(std::uint64_t position, DetectorFeatureFrame& frame) const noexcept;
    // False when no level is stored for exactly this position.
    bool levelAt(std::uint64_t position, double& levelDb) const noexcept;
    // Low-band balance stored for a position within the last 512 samples.
    double lowBandAt(std::uint64_t position) const noexcept { return state.lowBandRing[position % ringLength]; }

    // New Peak Reduction for the level composition, which uses the extended calibration.
    void setPeak(double peak) noexcept;
    void markNotReady() noexcept { state.ready = false; }

    OptoDetectorDSP& detector() noexcept { return state.detector; }
    const OptoDetectorDSP& detector() const noexcept { return state.detector; }
    double peak() const noexcept { return state.peak; }
    TimelineMode mode() const noexcept { return state.mode; }
    int delay() const noexcept { return state.delay; }
    bool extendedCalibration() const noexcept { return state.extendedCalibration; }
    bool isPrepared() const noexcept { return state.prepared; }
    bool isReady() const noexcept { return state.ready; }
    std::uint64_t sampleCount() const noexcept { return state.sampleCount; }
    std::size_t recordCount() const noexcept { return static_cast<std::size_t>(state.recordCount); }
    // Record i of recordCount(), oldest first.
    const DetectorFeatureFrame& record(std::size_t i) const noexcept { return state.records[i]; }

private:
    struct State
    {
        OptoDetectorDSP detector;
        std::array<double, ringLength> levelValue {};
        std::array<std::uint64_t, ringLength> levelPosition {};
        std::array<double, ringLength> lowBandRing {};
        std::array<DetectorFeatureFrame, recordCapacity> records {};
        std::uint64_t recordCount = 0;
        std::uint64_t sampleCount = 0;
        double peak = 0.4;
        TimelineMode mode = TimelineMode::InterpolatedRecords;
        std::int32_t delay = 256;
        bool extendedCalibration = false;
        bool prepared = false;
        bool ready = false;
    };

    FeatureOutcome interpolatedFrame(std::uint64_t position, DetectorFeatureFrame& frame) const noexcept;
    FeatureOutcome latestFrame(std::uint64_t position, DetectorFeatureFrame& frame) const noexcept;

    State state;
};

} // namespace quillon
