// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The detector: per-sample side-chain statistics in 256-sample rings and, every 128
// samples, a 256-point spectral analysis that yields a feature frame; and the
// composition of calibrated level frames from those features.

#include "dsp/Biquad.h"
#include "dsp/DetectorCalibration.h"
#include "dsp/DetectorFrames.h"
#include "dsp/DetectorStatistics.h"
#include "dsp/ModelConstants.h"
#include "dsp/SamplePair.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillon
{

class OptoDetectorDSP
{
public:
    static constexpr std::size_t ringLength = 256;
    static constexpr std::uint64_t analysisHop = 128;
    static constexpr std::size_t binCount = 106;

    OptoDetectorDSP() noexcept;

    // Coefficients, side-chain filter and its bin magnitudes; valid; clears the dynamic state.
    void prepare(double sampleRate, double emphasisNorm);
    // New filter for another Emphasis value, keeping its registers and all statistics.
    // A change of 1e-12 or less keeps the current design; a value that is not finite
    // or lies outside [0, 1] makes the detector invalid.
    void redesign(double emphasisNorm) noexcept;
    // Zeroes filter registers, rings, spectra and statistics; keeps the design.
    void clearDynamicState() noexcept;

    // One input sample. Returns true when a spectral analysis ran and `record` holds
    // its feature frame (for the sample 127 before this one). Does nothing when not valid.
    bool analyseSample(double x, DetectorFeatureFrame& record) noexcept
    {
        if (!state.valid)
            return false;
        updateStatistics(x);
        if (state.sampleCount < ringLength || (state.sampleCount - ringLength) % analysisHop != 0)
            return false;
        analyse(record);
        return true;
    }

    // Low-band balance after the latest sample, in [-1, 0].
    double lowBandBalance() const noexcept { return state.statistics.lowBandBalance; }
    bool isValid() const noexcept { return state.valid; }
    double emphasisNorm() const noexcept { return state.emphasisNorm; }
    std::uint64_t sampleCount() const noexcept { return state.sampleCount; }
    const Biquad& filter() const noexcept { return state.filter; }

    // Calibrated levels for a base level and a feature frame of the same position.
    // False, with `out` untouched, on a bad input; false also when a level is not finite.
    bool composeLevelFrame(double baseLevelDb, double peakNorm, const DetectorFeatureFrame& features,
                           DetectorLevelFrame& out, bool extendedCalibration) const noexcept;
    // The time-domain measures of an earlier position (at most 256 samples back) rebuilt
    // from the rings, with the spectral measures of `current`. False when out of reach
    // (`out` untouched) or when a rebuilt measure is not finite (`out` written).
    bool composeHistoricalFeatureFrame(std::uint64_t position, const DetectorFeatureFrame& current,
                                       DetectorFeatureFrame& out) const noexcept;

private:
    using BinArray = std::array<double, binCount>;

    // What the rings keep of one sample. Each pair holds the plain input's value and the
    // filtered input's side by side, and is worked out as one.
    struct Moment
    {
        SamplePair fastPower;     // 20 ms mean squares
        SamplePair slowPower;     // 250 ms mean squares
        SamplePair slowMagnitude; // 250 ms means of the absolute values
        double sample;
        double lowBandBalance;
    };

    struct State
    {
        double sampleRate = modelSampleRate;
        double emphasisNorm = 1.0;
        DetectorAverages averages = DetectorAverages::at(modelSampleRate);
        Biquad filter { 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };
        // Sample k's statistics in slot k mod 256.
        std::array<Moment, ringLength> ring {};
        BinArray spectrum {};
        BinArray weightedSpectrum {};
        BinArray emphasisMagnitude {};
        std::array<double, ringLength> transformRe {};
        std::array<double, ringLength> transformIm {};
        std::uint64_t sampleCount = 0;
        DetectorStatistics statistics;
        bool valid = false;
    };

    // The per-sample statistics, inline for the gain model's loop; the analysis every 128
    // samples is not.
    void updateStatistics(double x) noexcept
    {
        State& m = state;
        const double y = filterStep(m.filter, x);
        DetectorStatistics& now = m.statistics;
        now.update(x, y, m.averages);
        m.ring[static_cast<std::size_t>(m.sampleCount % ringLength)] = { now.fastPower, now.slowPower,
                                                                         now.slowMagnitude, x, now.lowBandBalance };
        m.sampleCount += 1;
    }

    void design(double emphasis) noexcept;
    void analyse(DetectorFeatureFrame& record) noexcept;
    double smoothSpectrumAndSpread(bool& spectrumValid) noexcept;

    State state;
};

} // namespace quillon
