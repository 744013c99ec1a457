#pragma once

// Keeps the detector's results in step by sample position: base levels and low-band
// balance per sample, the last four spectral records, and on each envelope tick the
// feature frame for a position a fixed delay behind the newest sample. Owns the detector.

#include "dsp/DetectorFrames.h"
#include "dsp/OptoDetectorDSP.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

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

    // The timeline's one record. What it does every sample is inline, for the gain model's
    // loop; the lookups every 24 samples are not.
    struct State
    {
        OptoDetectorDSP detector;
        std::array<double, ringLength> levelValue {};
        std::array<std::uint64_t, ringLength> levelPosition {};
        std::array<double, ringLength> lowBandRing {};
        std::array<DetectorFeatureFrame, recordCapacity> records;
        std::uint64_t recordCount = 0;
        std::uint64_t sampleCount = 0;
        double peak = 0.4;
        TimelineMode mode = TimelineMode::InterpolatedRecords;
        std::int32_t delay = 256;
        bool extendedCalibration = false;
        bool prepared = false;
        bool ready = false;

        State() noexcept;

        void storeLowBand(double value) noexcept
        {
            lowBandRing[sampleCount % ringLength] = value;
            ++sampleCount;
        }

        bool storeLevel(std::uint64_t position, double levelDb) noexcept;
        void storeFeatureRecord(const DetectorFeatureFrame& record) noexcept;
        FeatureOutcome featureFrameAt(std::uint64_t position, DetectorFeatureFrame& frame) const noexcept;
        FeatureOutcome interpolatedFrame(std::uint64_t position, DetectorFeatureFrame& frame) const noexcept;
        FeatureOutcome latestFrame(std::uint64_t position, DetectorFeatureFrame& frame) const noexcept;
        bool levelAt(std::uint64_t position, double& levelDb) const noexcept;
    };

    OptoDetectorTimelineDSP();
    ~OptoDetectorTimelineDSP();
    OptoDetectorTimelineDSP(const OptoDetectorTimelineDSP&) = delete;
    OptoDetectorTimelineDSP& operator=(const OptoDetectorTimelineDSP&) = delete;

    // Takes the Peak Reduction and the mode, then resets. Throws std::invalid_argument(
    // "OptoDetectorTimelineDSP timeline mode is invalid") for a value that names no mode.
    void prepare(double peak, TimelineMode mode);
    // Clears the detector's dynamic state and every store; ready again if prepared.
    void reset() noexcept;

    // A base level for a position at most `delay()` samples back; false if the timeline is not
    // ready, the position is in the future or too late, or its level is already stored.
    bool storeLevel(std::uint64_t position, double levelDb) noexcept { return impl->storeLevel(position, levelDb); }
    // The low-band balance of the current sample; advances the sample count.
    void storeLowBand(double value) noexcept { impl->storeLowBand(value); }
    // Appends a spectral record, dropping the oldest of four.
    void storeFeatureRecord(const DetectorFeatureFrame& record) noexcept { impl->storeFeatureRecord(record); }

    // The feature frame for a position; `frame` is written only with FeatureOutcome::Frame.
    // The low-band fields are left for the caller to fill.
    FeatureOutcome featureFrameAt(std::uint64_t position, DetectorFeatureFrame& frame) const noexcept
    {
        return impl->featureFrameAt(position, frame);
    }
    // False when no level is stored for exactly this position.
    bool levelAt(std::uint64_t position, double& levelDb) const noexcept { return impl->levelAt(position, levelDb); }
    // Low-band balance stored for a position within the last 512 samples.
    double lowBandAt(std::uint64_t position) const noexcept { return impl->lowBandRing[position % ringLength]; }

    // New Peak Reduction for the level composition, which uses the extended calibration.
    void setPeak(double peak) noexcept;
    void markNotReady() noexcept;

    OptoDetectorDSP& detector() noexcept { return impl->detector; }
    const OptoDetectorDSP& detector() const noexcept { return impl->detector; }
    double peak() const noexcept { return impl->peak; }
    TimelineMode mode() const noexcept { return impl->mode; }
    int delay() const noexcept { return impl->delay; }
    bool extendedCalibration() const noexcept { return impl->extendedCalibration; }
    bool isPrepared() const noexcept { return impl->prepared; }
    bool isReady() const noexcept { return impl->ready; }
    std::uint64_t sampleCount() const noexcept { return impl->sampleCount; }
    std::size_t recordCount() const noexcept { return static_cast<std::size_t>(impl->recordCount); }
    // Record i of recordCount(), oldest first.
    const DetectorFeatureFrame& record(std::size_t i) const noexcept { return impl->records[i]; }

    State& record() noexcept { return *impl; }

private:
    std::unique_ptr<State> impl;
};

} // namespace quillon
