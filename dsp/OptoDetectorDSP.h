// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The detector: per-sample side-chain statistics in 256-sample rings and, every 128
// samples, a 256-point spectral analysis that yields a feature frame; and the
// composition of calibrated level frames from those features.

#include "dsp/Biquad.h"
#include "dsp/DetectorCalibration.h"
#include "dsp/DetectorFrames.h"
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
    double lowBandBalance() const noexcept { return state.lowBandBalance; }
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
        double fastCoefficient = 0.0;
        double slowCoefficient = 0.0;
        double spectrumCoefficient = 0.0;
        double lowPassCoefficient = 0.0;
        // 1 minus each coefficient above, the weight of a new value.
        double fastComplement = 0.0;
        double slowComplement = 0.0;
        double lowPassComplement = 0.0;
        Biquad filter { 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };
        // Sample k's statistics in slot k mod 256.
        std::array<Moment, ringLength> ring {};
        BinArray spectrum {};
        BinArray weightedSpectrum {};
        BinArray emphasisMagnitude {};
        std::array<double, ringLength> transformRe {};
        std::array<double, ringLength> transformIm {};
        std::uint64_t sampleCount = 0;
        SamplePair fastPower {};
        SamplePair slowPower {};
        SamplePair slowMagnitude {};
        double lowPassState = 0.0;
        double lowPassPower = 0.0;
        double lowBandBalance = 0.0;
        bool valid = false;
    };

    // The per-sample statistics, inline for the gain model's loop; the analysis every 128
    // samples is not.
    void updateStatistics(double x) noexcept
    {
        State& m = state;
        const double y = filterStep(m.filter, x);
        const SamplePair both { x, y };
        const SamplePair squares = both * both;
        m.fastPower = m.fastCoefficient * m.fastPower + m.fastComplement * squares;
        m.slowPower = m.slowCoefficient * m.slowPower + m.slowComplement * squares;
        m.slowMagnitude = m.slowCoefficient * m.slowMagnitude + m.slowComplement * magnitude(both);
        m.lowPassState = m.lowPassCoefficient * m.lowPassState + m.lowPassComplement * x;
        m.lowPassPower = m.fastCoefficient * m.lowPassPower + m.fastComplement * (m.lowPassState * m.lowPassState);
        // The low band's share is of the input's 20 ms mean square: the plain fast power.
        const double lowBandPower = m.fastPower[0];
        if (lowBandPower > 1e-12)
        {
            const double r = m.lowPassPower / lowBandPower;
            m.lowBandBalance = r < 0.0 ? -1.0 : (1.0 < r ? 1.0 : r) - 1.0;
        }
        else
        {
            m.lowBandBalance = 0.0;
        }
        m.ring[static_cast<std::size_t>(m.sampleCount % ringLength)] = { m.fastPower, m.slowPower, m.slowMagnitude, x,
                                                                         m.lowBandBalance };
        m.sampleCount += 1;
    }

    void setCoefficients(double rate) noexcept;
    void design(double emphasis) noexcept;
    void analyse(DetectorFeatureFrame& record) noexcept;
    double smoothSpectrumAndSpread(bool& spectrumValid) noexcept;

    State state;
};

} // namespace quillon
