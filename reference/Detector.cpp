// SPDX-License-Identifier: AGPL-3.0-or-later
// The reference engine's detector: per-sample statistics, the 256-point spectral analysis with
// its window and twiddles computed as it runs, and the calibrated frame compositions.

#include "reference/ReferenceModel.h"

#include <cmath>
#include <limits>
#include <utility>

namespace quillon::reference
{
namespace
{

// What a dB of crest counts for in the level, and a dB of shape in the emphasis correction.
constexpr double crestShapeWeight = -0.12199999999999998;

// The floor every ratio and logarithm of the detector takes: max(1e-30, v), NaN kept.
double floored(double v) { return atLeast(1e-30, v); }

// Bit-reversed order of the 256 indices, for the decimation-in-time transform.
std::size_t bitReversed(std::size_t i)
{
    std::size_t r = 0;
    for (std::size_t bit = 0; bit < 8; ++bit)
        if ((i >> bit) & 1u)
            r |= std::size_t { 1 } << (7 - bit);
    return r;
}

// In-place radix-2 decimation-in-time forward transform, unnormalised, with each stage's
// twiddles advanced by complex multiplication from 1 (the complex type's product keeps the C
// rules for infinities and NaN).
void forwardTransform(std::array<std::complex<double>, 256>& a)
{
    for (std::size_t i = 0; i < 256; ++i)
        if (i < bitReversed(i))
            std::swap(a[i], a[bitReversed(i)]);
    for (std::size_t span = 2; span <= 256; span *= 2)
    {
        const double angle = -6.283185307179586 / static_cast<double>(span);
        const std::complex<double> step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < 256; start += span)
        {
            std::complex<double> w(1.0, 0.0);
            for (std::size_t j = start; j < start + span / 2; ++j)
            {
                const std::complex<double> t = w * a[j + span / 2];
                const std::complex<double> u = a[j];
                a[j] = u + t;
                a[j + span / 2] = u - t;
                w = w * step;
            }
        }
    }
}

} // namespace

DetectorCoefficients detectorCoefficients(double rate)
{
    return { std::exp(-1.0 / (0.02 * rate)), std::exp(-1.0 / (0.25 * rate)), std::exp(-128.0 / (0.02 * rate)),
             std::exp(-21991.14857512855 / rate) };
}

void updateStatistics(RunningStatistics& r, double x, double y, const DetectorCoefficients& k)
{
    const double c = k.fast;
    const double s = k.slow;
    const double l = k.lowPass;
    r.fastPower = c * r.fastPower + (1.0 - c) * (x * x);
    r.fastFilteredPower = c * r.fastFilteredPower + (1.0 - c) * (y * y);
    r.slowPower = s * r.slowPower + (1.0 - s) * (x * x);
    r.slowFilteredPower = s * r.slowFilteredPower + (1.0 - s) * (y * y);
    r.slowMagnitude = s * r.slowMagnitude + (1.0 - s) * std::fabs(x);
    r.slowFilteredMagnitude = s * r.slowFilteredMagnitude + (1.0 - s) * std::fabs(y);
    r.lowPassState = l * r.lowPassState + (1.0 - l) * x;
    r.lowBandPower = c * r.lowBandPower + (1.0 - c) * (x * x);
    r.lowPassPower = c * r.lowPassPower + (1.0 - c) * (r.lowPassState * r.lowPassState);

    // The share of the 20 ms power that the 3500 Hz low-pass passes, minus 1.
    r.lowBandBalance = 0.0;
    if (r.lowBandPower > 1e-12)
    {
        const double ratio = r.lowPassPower / r.lowBandPower;
        r.lowBandBalance = ratio < 0.0 ? -1.0 : atMost(1.0, ratio) - 1.0;
    }
}

void Detector::prepare(double rate, double emphasis)
{
    sampleRate = rate;
    emphasisNorm = emphasis;
    coefficients = detectorCoefficients(sampleRate);
    filter = sidechainBiquad(emphasis);
    tabulateMagnitude();
    valid = true;
    clear();
}

void Detector::redesign(double emphasis)
{
    Biquad designed = sidechainBiquad(emphasis);
    designed.z1 = filter.z1;
    designed.z2 = filter.z2;
    filter = designed;
    emphasisNorm = emphasis;
    tabulateMagnitude();
}

void Detector::tabulateMagnitude()
{
    for (std::size_t k = 1; k <= 106; ++k)
        emphasisMagnitude[k - 1] = magnitudeSquared(filter, static_cast<double>(k) * sampleRate * 0.00390625);
}

// The dynamic state only: the design of the filter and its magnitude table stay.
void Detector::clear()
{
    filter.z1 = filter.z2 = 0.0;
    history = {};
    spectrum = weightedSpectrum = {};
    transform = {};
    sampleCount = 0;
    statistics = {};
}

bool Detector::analyseSample(double x, FeatureFrame& record)
{
    const double y = filter.b0 * x + filter.z1;
    filter.z1 = (filter.b1 * x - filter.a1 * y) + filter.z2;
    filter.z2 = filter.b2 * x - filter.a2 * y;

    updateStatistics(statistics, x, y, coefficients);
    const RunningStatistics& r = statistics;
    history[sampleCount % 256] = { x,
                                   r.fastPower,
                                   r.fastFilteredPower,
                                   r.slowPower,
                                   r.slowFilteredPower,
                                   r.slowMagnitude,
                                   r.slowFilteredMagnitude,
                                   r.lowBandBalance };
    sampleCount += 1;

    // The first analysis after the 256th sample, then one every 128.
    if (sampleCount < 256 || (sampleCount - 256) % 128 != 0)
        return false;
    record = spectralAnalysis();
    return true;
}

double Detector::emphasisCorrection(double ratioDb, double spread, double shapeDb) const
{
    const double c = crestShapeWeight * shapeDb
        + ((1.0 - emphasisNorm) * -0.16749999999999998 + (spread * 2.1050992452633364 + ratioDb));
    return c > 0.0 ? 0.0 : c;
}

FeatureFrame Detector::spectralAnalysis()
{
    // The last 256 samples under a Hann window of period 255: zero at both ends.
    for (std::size_t i = 0; i < 256; ++i)
    {
        const double sample = history[(sampleCount - 256 + i) % 256].sample;
        const double weight = 0.5 - 0.5 * std::cos(6.283185307179586 * static_cast<double>(i) / 255.0);
        transform[i] = std::complex<double>(sample * weight, 0.0);
    }
    forwardTransform(transform);

    const double p = coefficients.spectrum;
    for (std::size_t k = 1; k <= 106; ++k)
    {
        const double re = transform[k].real();
        const double im = transform[k].imag();
        const double power =
            std::isinf(re) || std::isinf(im) ? std::numeric_limits<double>::infinity() : re * re + im * im;
        spectrum[k - 1] = p * spectrum[k - 1] + (1.0 - p) * power;
        weightedSpectrum[k - 1] = p * weightedSpectrum[k - 1] + (1.0 - p) * power * emphasisMagnitude[k - 1];
    }

    double s1 = 0.0, s2 = 0.0, w1 = 0.0, w2 = 0.0;
    for (std::size_t k = 0; k < 106; ++k)
    {
        s1 += spectrum[k];
        s2 += spectrum[k] * spectrum[k];
        w1 += weightedSpectrum[k];
        w2 += weightedSpectrum[k] * weightedSpectrum[k];
    }
    // The base-2 log of the factor by which the emphasis weighting changes the number of
    // occupied bins. Too little energy for it reads 0, not NaN, and marks the spectrum invalid,
    // so that a signal fading far below audibility still yields usable frames.
    const bool spectrumValid = s2 > 1e-30 && s1 > 1e-15 && w2 > 1e-30 && w1 > 1e-15;
    const double spread = spectrumValid ? std::log2((w1 * w1 / w2) / (s1 * s1 / s2)) : 0.0;

    // The time-domain measures of the sample 127 before the newest one.
    const std::uint64_t q = sampleCount - 128;
    const SampleStatistics& at = history[q % 256];
    const double fastLevelDb = 10.0 * std::log10(floored(at.fastPower));
    const double ratioDb = 10.0 * std::log10(floored(at.fastFilteredPower) / floored(at.fastPower));
    // Over the floor the crest is mean magnitude over root mean square, offset so that a sine
    // reads 0 dB; below it there is no signal to have a crest, and it reads as a sine's.
    const double crestDb = at.slowPower < 1e-30
        ? 0.0
        : 20.0 * std::log10(floored(at.slowMagnitude / std::sqrt(floored(at.slowPower)))) + 0.9120975839632404;
    const double shapeDb = 20.0 * std::log10(floored(at.slowFilteredMagnitude) / floored(at.slowMagnitude))
        - 10.0 * std::log10(floored(at.slowFilteredPower) / floored(at.slowPower));
    return { q,
             fastLevelDb,
             ratioDb,
             spread,
             crestDb,
             shapeDb,
             emphasisCorrection(ratioDb, spread, shapeDb),
             at.lowBandBalance,
             lowBandOffsetPerBalanceDb * at.lowBandBalance,
             spectrumValid };
}

bool Detector::composeLevelFrame(double l, double k, const FeatureFrame& f, LevelFrame& out, bool ext) const
{
    const bool peakUsable = !std::isnan(k) && !std::isinf(k) && !(k < 0.0) && !(k > 1.0);
    const bool featuresUsable =
        allFinite({ f.crestDb, f.shapeDb, f.emphasisCorrectionDb, f.lowBandOffsetDb, f.fastLevelDb });
    if (!std::isfinite(l) || !valid || !peakUsable || !featuresUsable)
        return false;
    // The correction is worked out afresh from the frame's measures.
    const double a = f.crestDb * crestShapeWeight + l;
    const double correction = emphasisCorrection(f.emphasisRatioDb, f.spectralSpread, f.shapeDb);
    out = { calibratedLevel(a, k, 1.0, ext), calibratedLevel(f.lowBandOffsetDb + a, k, 1.0, ext),
            calibratedLevel(correction + a, k, emphasisNorm, ext), f.crestDb, f.shapeDb };
    return allFinite({ out.levelDb, out.lowBandLevelDb, out.emphasisLevelDb });
}

bool Detector::composeHistoricalFeatureFrame(std::uint64_t position, const FeatureFrame& current,
                                             FeatureFrame& out) const
{
    const std::uint64_t n = sampleCount;
    if (!valid || position >= n || n - position > 256 || !std::isfinite(current.spectralSpread))
        return false;
    const SampleStatistics& at = history[position % 256];
    const double ratioFast = std::log10(floored(at.fastFilteredPower) / floored(at.fastPower));
    const double ratioSlow = 10.0 * std::log10(floored(at.slowFilteredPower) / floored(at.slowPower));
    const double ratioMag = 20.0 * std::log10(floored(at.slowFilteredMagnitude) / floored(at.slowMagnitude));
    const double crestDb = at.slowPower < 1e-30
        ? 0.0
        : 20.0 * std::log10(floored(at.slowMagnitude / std::sqrt(at.slowPower))) + 0.9120975839632404;
    const double fastLevelDb = 10.0 * std::log10(floored(at.fastPower));
    const double ratioDb = 10.0 * ratioFast;
    const double shapeDb = ratioMag - ratioSlow;
    // The spectral measures stay those of the current frame.
    out = { position,
            fastLevelDb,
            ratioDb,
            current.spectralSpread,
            crestDb,
            shapeDb,
            emphasisCorrection(ratioDb, current.spectralSpread, shapeDb),
            at.lowBandBalance,
            lowBandOffsetPerBalanceDb * at.lowBandBalance,
            current.spectrumValid };
    return allFinite({ out.fastLevelDb, out.emphasisRatioDb, out.crestDb, out.shapeDb, out.emphasisCorrectionDb,
                       out.lowBandOffsetDb });
}

} // namespace quillon::reference
