// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The readings of audio as it is delivered: loudness, loudness range, true peak, the loudest
// moments, and for an audiobook store its RMS level, sample peak and noise floor.

#include "tools/leveller/Delivery.h"
#include "tools/leveller/Loudness.h"
#include "tools/leveller/Report.h"
#include "tools/leveller/TruePeak.h"
#include "tools/leveller/WaveformPeaks.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quillon::level
{

// The whole file's RMS level and sample peak over all its channels, and its noise floor: the
// quietest 500 ms, read every 100 ms (the whole file's RMS when it is shorter).
class LevelStatistics
{
public:
    LevelStatistics(int channels, int rate);
    void add(const float* interleaved, std::int64_t frames);

    double rmsDb() const;
    double samplePeakDb() const;
    double noiseFloorDb() const;

private:
    void endSegment();

    int channels;
    std::int64_t segment; // 100 ms in frames
    double total = 0.0;
    std::int64_t samples = 0;
    float peak = 0.0f;
    double segmentSum = 0.0;
    std::int64_t inSegment = 0;
    std::array<double, 5> recent {}; // the last five segments' sums, a ring
    std::int64_t segments = 0;
    double quietest = -1.0; // the smallest five-segment sum so far; below 0: none yet
};

class OutputMeters
{
public:
    enum class Readings
    {
        target,    // what the target reads alone: a trial of a gain
        everything // every figure of the report
    };
    // The RMS level, sample peak and noise floor are read where the target is an RMS level.
    // With `peaksPerSecond`, the waveform too.
    OutputMeters(int channels, int rate, Readings readings, TargetKind kind, bool series, int peaksPerSecond = 0);

    void add(const float* interleaved, std::int64_t frames);

    // The integrated loudness, or the RMS level, whichever the target reads.
    double targetReading(TargetKind kind) const;
    LoudnessFigures figures() const;
    // With Readings::everything under an RMS target: the RMS level, sample peak and noise floor.
    std::optional<AudiobookCheck> levels() const;
    const std::vector<double>& shortTermEachSecond() const { return loudness->shortTermEachSecond(); }
    std::vector<std::int8_t> waveform() const { return peaks ? peaks->pairs() : std::vector<std::int8_t>(); }

private:
    std::unique_ptr<LoudnessMeter> loudness;
    std::unique_ptr<TruePeakMeter> peak;
    std::unique_ptr<LevelStatistics> levelStatistics;
    std::unique_ptr<WaveformPeaks> peaks;
};

} // namespace quillon::level
