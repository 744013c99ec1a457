// SPDX-License-Identifier: AGPL-3.0-or-later
// The detector: side-chain filter and running statistics per sample, a windowed
// 256-point transform every 128 samples, and the frames composed from both.

#include "dsp/OptoDetectorDSP.h"

#include "dsp/AnalysisTransform.h"
#include "dsp/ModelConstants.h"

#include <array>
#include <cmath>
#include <cstddef>

namespace quillon
{
namespace
{

constexpr std::size_t ringLength = OptoDetectorDSP::ringLength;
// -20 log10 of a sine's mean-to-RMS ratio, so that a sine's crest reads 0 dB.
constexpr double sineCrestOffsetDb = 0.9120975839632404;

// Hann window of period 255 over 256 points: zero at both ends.
std::array<double, ringLength> makeAnalysisWindow() noexcept
{
    std::array<double, ringLength> window {};
    for (std::size_t i = 0; i < ringLength; ++i)
        window[i] = 0.5 - 0.5 * std::cos((twoPi * static_cast<double>(i)) / 255.0);
    return window;
}

// Worked out once, on first use.
const std::array<double, ringLength>& analysisWindow() noexcept
{
    static const std::array<double, ringLength> window = makeAnalysisWindow();
    return window;
}

// max(floor, v) that lets a NaN through.
double atLeast(double floor, double v) noexcept { return v < floor ? floor : v; }

double powerDb(double meanSquare) noexcept { return 10.0 * std::log10(meanSquare); }

double amplitudeDb(double amplitude) noexcept { return 20.0 * std::log10(amplitude); }

// A crest factor needs a signal. With nothing above the power floor over the slow window it
// reads as a sine's, 0 dB, which leaves the level as measured: the floors alone would read
// digital silence as an endlessly peaky signal, some 73 dB too loud, and close the cell on it.
double crestDb(double slowMagnitude, double slowPower) noexcept
{
    if (slowPower < 1e-30)
        return 0.0;
    return amplitudeDb(atLeast(1e-30, slowMagnitude / std::sqrt(slowPower))) + sineCrestOffsetDb;
}

} // namespace

void OptoDetectorDSP::design(double emphasis) noexcept
{
    State& m = state;
    const Biquad designed = sidechainBiquad(emphasis);
    m.filter = { designed.b0, designed.b1, designed.b2, designed.a1, designed.a2, m.filter.z1, m.filter.z2 };
    m.emphasisNorm = emphasis;
    for (std::size_t k = 1; k <= binCount; ++k)
        m.emphasisMagnitude[k - 1] = magnitudeSquared(m.filter, static_cast<double>(k) * m.sampleRate * 0.00390625);
}

// Smooths the bin powers of the latest transform and returns the spread. Too little
// energy gives spread 0 and an invalid spectrum, so that a signal fading far below
// audibility still yields usable frames.
double OptoDetectorDSP::smoothSpectrumAndSpread(bool& spectrumValid) noexcept
{
    State& m = state;
    const OnePoleAverage& average = m.averages.spectrum;
    double s1 = 0.0;
    double s2 = 0.0;
    double w1 = 0.0;
    double w2 = 0.0;
    for (std::size_t k = 1; k <= binCount; ++k)
    {
        const double re = m.transformRe[k];
        const double im = m.transformIm[k];
        const double power = std::isinf(re) || std::isinf(im) ? HUGE_VAL : re * re + im * im;
        m.spectrum[k - 1] = average(m.spectrum[k - 1], power);
        m.weightedSpectrum[k - 1] = average.weighted(m.weightedSpectrum[k - 1], power, m.emphasisMagnitude[k - 1]);
        s1 += m.spectrum[k - 1];
        s2 += m.spectrum[k - 1] * m.spectrum[k - 1];
        w1 += m.weightedSpectrum[k - 1];
        w2 += m.weightedSpectrum[k - 1] * m.weightedSpectrum[k - 1];
    }
    spectrumValid = s2 > 1e-30 && s1 > 1e-15 && w2 > 1e-30 && w1 > 1e-15;
    if (!spectrumValid)
        return 0.0;
    return std::log2(((w1 * w1) / w2) / ((s1 * s1) / s2));
}

void OptoDetectorDSP::analyse(DetectorFeatureFrame& record) noexcept
{
    State& m = state;
    // The oldest of the 256 samples sits in slot `first`: analyses come every 128 samples.
    const auto first = static_cast<std::size_t>((m.sampleCount - ringLength) % ringLength);
    const std::array<double, ringLength>& window = analysisWindow();
    std::array<double, ringLength> windowed;
    for (std::size_t i = 0; i < ringLength - first; ++i)
        windowed[i] = m.ring[first + i].sample * window[i];
    for (std::size_t i = ringLength - first; i < ringLength; ++i)
        windowed[i] = m.ring[i - (ringLength - first)].sample * window[i];
    forwardTransformOfReal(windowed, m.transformRe, m.transformIm, binCount);
    bool spectrumValid = false;
    const double spread = smoothSpectrumAndSpread(spectrumValid);

    const std::uint64_t q = m.sampleCount - analysisHop;
    const std::size_t i = static_cast<std::size_t>(q % ringLength);
    const Moment& at = m.ring[i];
    const double fP = atLeast(1e-30, at.fastPower[0]);
    const double sP = atLeast(1e-30, at.slowPower[0]);
    const double sM = at.slowMagnitude[0];
    const double ratioDb = powerDb(atLeast(1e-30, at.fastPower[1]) / fP);
    const double shapeDb = amplitudeDb(atLeast(1e-30, at.slowMagnitude[1]) / atLeast(1e-30, sM))
        - powerDb(atLeast(1e-30, at.slowPower[1]) / sP);
    record.position = q;
    record.fastLevelDb = powerDb(fP);
    record.emphasisRatioDb = ratioDb;
    record.spectralSpread = spread;
    record.crestDb = crestDb(sM, at.slowPower[0]);
    record.shapeDb = shapeDb;
    record.emphasisCorrectionDb = emphasisCorrection(ratioDb, spread, shapeDb, m.emphasisNorm);
    record.lowBandBalance = at.lowBandBalance;
    record.lowBandOffsetDb = lowBandOffsetFor(at.lowBandBalance);
    record.spectrumValid = spectrumValid;
}

OptoDetectorDSP::OptoDetectorDSP() noexcept
{
    // Build the window here rather than on the first analysis.
    analysisWindow();
}

void OptoDetectorDSP::prepare(double sampleRate, double emphasisNorm)
{
    State& m = state;
    m.sampleRate = sampleRate;
    m.averages = DetectorAverages::at(sampleRate);
    design(emphasisNorm);
    m.valid = true;
    clearDynamicState();
}

void OptoDetectorDSP::redesign(double emphasisNorm) noexcept
{
    State& m = state;
    if (!(emphasisNorm >= 0.0 && emphasisNorm <= 1.0))
    {
        m.valid = false;
        return;
    }
    if (std::fabs(emphasisNorm - m.emphasisNorm) <= controlTolerance)
        return;
    design(emphasisNorm);
}

void OptoDetectorDSP::clearDynamicState() noexcept
{
    State& m = state;
    m.filter.z1 = 0.0;
    m.filter.z2 = 0.0;
    m.ring.fill(Moment {});
    m.spectrum.fill(0.0);
    m.weightedSpectrum.fill(0.0);
    m.transformRe.fill(0.0);
    m.transformIm.fill(0.0);
    m.sampleCount = 0;
    m.statistics = DetectorStatistics {};
}

bool OptoDetectorDSP::composeLevelFrame(double baseLevelDb, double peakNorm, const DetectorFeatureFrame& features,
                                        DetectorLevelFrame& out, bool extendedCalibration) const noexcept
{
    const State& m = state;
    if (!std::isfinite(baseLevelDb) || !m.valid || !(peakNorm >= 0.0 && peakNorm <= 1.0))
        return false;
    if (!std::isfinite(features.crestDb) || !std::isfinite(features.shapeDb)
        || !std::isfinite(features.emphasisCorrectionDb) || !std::isfinite(features.lowBandOffsetDb)
        || !std::isfinite(features.fastLevelDb))
        return false;
    const double a = features.crestDb * crestShapeWeight + baseLevelDb;
    const double correction =
        emphasisCorrection(features.emphasisRatioDb, features.spectralSpread, features.shapeDb, m.emphasisNorm);
    out.levelDb = calibratedLevel(a, peakNorm, 1.0, extendedCalibration);
    out.lowBandLevelDb = calibratedLevel(features.lowBandOffsetDb + a, peakNorm, 1.0, extendedCalibration);
    out.emphasisLevelDb = calibratedLevel(correction + a, peakNorm, m.emphasisNorm, extendedCalibration);
    out.crestDb = features.crestDb;
    out.shapeDb = features.shapeDb;
    return std::isfinite(out.levelDb) && std::isfinite(out.lowBandLevelDb) && std::isfinite(out.emphasisLevelDb);
}

bool OptoDetectorDSP::composeHistoricalFeatureFrame(std::uint64_t position, const DetectorFeatureFrame& current,
                                                    DetectorFeatureFrame& out) const noexcept
{
    const State& m = state;
    const std::uint64_t n = m.sampleCount;
    if (!m.valid || position >= n || n - position > ringLength || !std::isfinite(current.spectralSpread))
        return false;
    const std::size_t i = static_cast<std::size_t>(position % ringLength);
    const Moment& at = m.ring[i];
    const double ratioFast = std::log10(atLeast(1e-30, at.fastPower[1]) / atLeast(1e-30, at.fastPower[0]));
    const double ratioSlow = powerDb(atLeast(1e-30, at.slowPower[1]) / atLeast(1e-30, at.slowPower[0]));
    const double ratioMag = amplitudeDb(atLeast(1e-30, at.slowMagnitude[1]) / atLeast(1e-30, at.slowMagnitude[0]));

    out = current;
    out.position = position;
    out.crestDb = crestDb(at.slowMagnitude[0], at.slowPower[0]);
    out.fastLevelDb = powerDb(atLeast(1e-30, at.fastPower[0]));
    out.emphasisRatioDb = 10.0 * ratioFast;
    out.shapeDb = ratioMag - ratioSlow;
    out.emphasisCorrectionDb =
        emphasisCorrection(out.emphasisRatioDb, current.spectralSpread, out.shapeDb, m.emphasisNorm);
    out.lowBandBalance = at.lowBandBalance;
    out.lowBandOffsetDb = lowBandOffsetFor(out.lowBandBalance);
    return std::isfinite(out.fastLevelDb) && std::isfinite(out.emphasisRatioDb) && std::isfinite(out.crestDb)
        && std::isfinite(out.shapeDb) && std::isfinite(out.emphasisCorrectionDb) && std::isfinite(out.lowBandOffsetDb);
}

} // namespace quillon
