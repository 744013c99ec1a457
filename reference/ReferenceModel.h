// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The reference engine's gain model, written step by step in the plainest form: every curve
// re-derives its slopes when read, every surface row is interpolated on every call, windows
// and twiddles are computed where they are used, and every ring is read by position modulo
// its length. Records hold the model's quantities in groups, in the model's order.

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quillon::reference
{

// ---------------------------------------------------------------- values several files read

// The gain model answers every 24 samples, one envelope tick each: 2000 ticks a second.
inline constexpr std::uint64_t frameInterval = 24;
inline constexpr double envelopeTickRate = 2000.0;

// A base level describes the centre of its 255-sample window, 127 samples behind the newest
// sample, and frames are read there.
inline constexpr std::uint64_t frameDelay = 127;

// The low band's level offset: 5 dB per unit of balance.
inline constexpr double lowBandOffsetPerBalanceDb = 5.0;

// Plain comparisons that let a NaN through, the way the model's clamps are written.
inline double atLeast(double lo, double v) { return v < lo ? lo : v; }
inline double atMost(double hi, double v) { return v > hi ? hi : v; }
inline double clampTo(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline bool allFinite(std::initializer_list<double> values)
{
    for (const double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

// ---------------------------------------------------------------- measured curves

struct Biquad
{
    double b0, b1, b2, a1, a2; // already divided by a0
    double z1, z2;             // transposed direct form II registers
};

Biquad sidechainBiquad(double emphasis);
double magnitudeSquared(const Biquad& q, double frequency);

double extendedStaticGain(double peak, double levelDb);
double staticReduction(double peak, double levelDb);

double calibratedLevel(double levelDb, double peakNorm, double emphasisNorm, bool extended);

// ---------------------------------------------------------------- detector

struct FeatureFrame
{
    std::uint64_t position;
    double fastLevelDb, emphasisRatioDb, spectralSpread, crestDb, shapeDb, emphasisCorrectionDb;
    double lowBandBalance, lowBandOffsetDb;
    bool spectrumValid;
};

struct LevelFrame
{
    double levelDb, lowBandLevelDb, emphasisLevelDb, crestDb, shapeDb;
};

// What the detector keeps of one input sample, for frames composed later at its position.
struct SampleStatistics
{
    double sample;
    double fastPower, fastFilteredPower, slowPower, slowFilteredPower;
    double slowMagnitude, slowFilteredMagnitude;
    double lowBandBalance;
};

// The one-pole factors of the detector's statistics at a sample rate: 20 ms and 250 ms a sample,
// 20 ms for the spectrum that steps once in 128 samples, and the 3500 Hz low-pass.
struct DetectorCoefficients
{
    double fast, slow, spectrum, lowPass;
};

DetectorCoefficients detectorCoefficients(double sampleRate);

// What the detector keeps running from one sample to the next, each value on its own.
struct RunningStatistics
{
    double fastPower, fastFilteredPower, slowPower, slowFilteredPower;
    double slowMagnitude, slowFilteredMagnitude;
    double lowPassState, lowBandPower, lowPassPower;
    double lowBandBalance;
};

// One input sample x and the side-chain filter's output y into the statistics.
void updateStatistics(RunningStatistics& r, double x, double y, const DetectorCoefficients& k);

class Detector
{
public:
    void prepare(double rate, double emphasis);
    void redesign(double emphasis);
    void clear();
    // One input sample; true when a spectral analysis ran and wrote `record`.
    bool analyseSample(double x, FeatureFrame& record);
    bool composeLevelFrame(double baseLevelDb, double peakNorm, const FeatureFrame& features, LevelFrame& out,
                           bool extended) const;
    bool composeHistoricalFeatureFrame(std::uint64_t position, const FeatureFrame& current, FeatureFrame& out) const;

    bool valid = false;
    double emphasisNorm = 1.0;
    RunningStatistics statistics {};

private:
    FeatureFrame spectralAnalysis();
    double emphasisCorrection(double ratioDb, double spread, double shapeDb) const;
    void tabulateMagnitude();

    double sampleRate = 48000.0;
    DetectorCoefficients coefficients {};
    Biquad filter { 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };
    std::array<SampleStatistics, 256> history {};
    std::array<double, 106> spectrum {}, weightedSpectrum {}, emphasisMagnitude {};
    std::array<std::complex<double>, 256> transform {};
    std::uint64_t sampleCount = 0;
};

// Base levels and low-band values by position, and the last four spectral records; frames are
// read 127 samples behind the newest sample, the only timeline the engine asks for.
class Timeline
{
public:
    enum class Outcome
    {
        Frame,
        NoFrameYet,
        Failure
    };

    Timeline();
    void reset();
    bool storeLevel(std::uint64_t position, double levelDb);
    void storeLowBand(double value);
    void storeFeatureRecord(const FeatureFrame& record);
    Outcome featureFrameAt(std::uint64_t position, FeatureFrame& out) const;
    bool levelAt(std::uint64_t position, double& levelDb) const;

    Detector detector;
    std::array<double, 512> levelValue {}, lowBandRing {};
    std::array<std::uint64_t, 512> levelPosition {};
    std::array<FeatureFrame, 4> records;
    std::uint64_t recordCount = 0, sampleCount = 0;
    double peak = 0.4;
    int delay = 256;
    bool extendedCalibration = false, prepared = false, ready = false;
};

// ---------------------------------------------------------------- gain cell

enum class FollowerMode
{
    Program = 0,
    Plain = 1,
    Emphasis = 2
};

struct FollowerDiagnostic
{
    double staticGainDb, previousOutputDb, memoryFast;
    bool aboveStatic;
};

struct Follower
{
    Follower();
    void reset(double levelDb, double peak);
    double process(double levelDb, double detectorShapeDb, double previousReductionDb, double peak, double emphasisNorm,
                   FollowerMode mode, double attackScale, FollowerDiagnostic* diagnostic);

    double tickRate = envelopeTickRate;
    double reductionDb = 0.0, reductionFastDb = 0.0, reductionSlowDb = 0.0;
    double memoryFast = 0.0, memorySlow = 0.0;
    double tablePeak, tableFeedback;
    std::vector<double> levelTable, gainTable;
    double outputDb = 0.0;
    double attackOut[2] {}, attackRef[2] {};
    double releaseFast = 0.0, releaseMedium = 0.0, releaseSlow = 0.0;
    double releaseMemory[2] {};
    double memoryExponent = 0.0, attackSeconds = 0.0;
    bool attacking = false;
};

// What the envelope stage hands on after a reset or a tick.
struct EnvelopeResult
{
    double outputDb;
    bool valid, programAboveStatic;
    double emphasisMemoryFast;
};

struct Envelope
{
    void reset(const LevelFrame& frame, double peak);
    double tick(const LevelFrame& frame, double peak, double emphasisNorm);

    Follower programFollower, plainFollower, emphasisFollower;
    double staticReductionDb = 0.0;
    EnvelopeResult result {};
    bool initialised = false;
};

class BaseLevel
{
public:
    void prepare();
    void reset();
    void push(double input);
    double centredLevel(std::uint64_t n) const;

    std::array<double, 255> squareRing {}, window {};
    std::uint64_t count = 0;
    double floorAmplitude = 0.0;
    bool prepared = false, ready = false;
};

struct GainModelFrame
{
    std::uint64_t position;
    double baseLevelDb, gainDb, envelopeGainDb, variantCorrectionDb;
    bool calibrationVariant;
    LevelFrame levelFrame;
};

class GainModel
{
public:
    void prepare(double sampleRate, double peak, double emphasisNorm, bool variant, int mode);
    void reset();
    bool updateControls(double peak, double emphasisNorm, bool variant, bool);
    bool processSample(double input, GainModelFrame& frame);

    bool valid = false;

private:
    bool timelineFailure();

    BaseLevel baseLevel;
    Timeline timeline;
    Envelope envelope;
    double peak = 0.4, emphasisNorm = 1.0;
    bool prepared = false, envelopeStarted = false, calibrationVariant = false, previousAbove = false;
    double correctionAccumulator = 0.0, correctionCoefficient = 0.0;
};

} // namespace quillon::reference
