// SPDX-License-Identifier: AGPL-3.0-or-later
// The gain model per sample: preparation and its errors, frame cadence and seeding,
// failures, control updates, the calibration-variant correction, and where steady tones
// settle against levels and gains worked out here from the model's rules.

#include "dsp/OptoGainModelDSP.h"
#include "dsp/Biquad.h"
#include "dsp/ModelConstants.h"
#include "dsp/StaticGainCurve.h"

#include "tests/support/Comparison.h"
#include "tools/signals/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// Counts every allocation in this test program, so a test can show that the model's audio
// path allocates nothing.
static std::atomic<long> allocations { 0 };

void* operator new(std::size_t size)
{
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

// GCC sees free() meet memory from operator new, not that this program's operator new is the
// malloc above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quillon
{
namespace
{

using quillon::dbToGain;
using signals::sineSampleDb;
using signals::ToneBurst;

constexpr double sampleRate = modelSampleRate;
using quillon::testsupport::nan;
constexpr long never = std::numeric_limits<long>::max();

struct Produced
{
    long sample;
    GainModelFrame frame;
};

// Feeds samples [from, to) of a signal; returns the frames with the sample that yielded them.
template <typename Signal>
std::vector<Produced> run(OptoGainModelDSP& model, long from, long to, Signal signal)
{
    std::vector<Produced> frames;
    for (long n = from; n < to; ++n)
    {
        GainModelFrame frame {};
        if (model.processSample(signal(n), frame))
            frames.push_back({ n, frame });
    }
    return frames;
}

double resetGainOf(const DetectorLevelFrame& levels, double peak)
{
    return extendedStaticGain(peak, levels.lowBandLevelDb) + extendedStaticGain(peak, levels.emphasisLevelDb)
        - extendedStaticGain(peak, levels.levelDb);
}

// --- preparation --------------------------------------------------------------------------

TEST(GainModelLifecycle, BeforePrepareNothingIsWritten)
{
    OptoGainModelDSP model;
    EXPECT_FALSE(model.isPrepared());
    EXPECT_FALSE(model.isValid());
    GainModelFrame frame {};
    frame.position = 777;
    frame.gainDb = 1.5;
    for (long n = 0; n < 1000; ++n)
        ASSERT_FALSE(model.processSample(sineSampleDb(-10.0, 1000.0, n), frame));
    EXPECT_EQ(frame.position, 777u);
    EXPECT_EQ(frame.gainDb, 1.5);
    EXPECT_FALSE(model.updateControls(0.5, 1.0, false));
    model.reset();
    EXPECT_FALSE(model.isValid());
}

struct PrepareCase
{
    const char* name;
    double sampleRate;
    double peak;
    double emphasisNorm;
    TimelineMode mode;
    const char* error; // nullptr: accepted
};

class GainModelPrepare : public ::testing::TestWithParam<PrepareCase>
{};

// Checks run in a fixed order, so with several bad values the first one names the error.
TEST_P(GainModelPrepare, ChecksInOrderWithFixedTexts)
{
    const PrepareCase c = GetParam();
    OptoGainModelDSP model;
    if (c.error == nullptr)
    {
        EXPECT_NO_THROW(model.prepare(c.sampleRate, c.peak, c.emphasisNorm, false, c.mode));
        EXPECT_TRUE(model.isValid());
        return;
    }
    try
    {
        model.prepare(c.sampleRate, c.peak, c.emphasisNorm, false, c.mode);
        ADD_FAILURE() << "accepted";
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_EQ(std::string(e.what()), c.error);
    }
    EXPECT_FALSE(model.isValid());
    EXPECT_FALSE(model.isPrepared());
}

constexpr const char* rateError = "OptoBaseLevelDSP supports only the frozen 48 kHz domain";
constexpr const char* peakError = "OptoDetectorTimelineDSP Peak Reduct is outside the supported domain";
constexpr const char* emphasisError = "OptoDetectorDSP Emphasis is outside [0, 1]";
constexpr const char* modeError = "OptoDetectorTimelineDSP timeline mode is invalid";

// An integer that names no mode: the fixed underlying type carries it through to prepare().
constexpr TimelineMode unknownMode(int value) { return static_cast<TimelineMode>(value); }

INSTANTIATE_TEST_SUITE_P(
    Cases, GainModelPrepare,
    ::testing::Values(
        PrepareCase { "Accepted", 48000.0, 0.5, 0.5, TimelineMode::RebuiltRecord, nullptr },
        PrepareCase { "RateWithinTolerance", 48000.0 + 1e-10, 0.0, 1.0, TimelineMode::InterpolatedRecords, nullptr },
        PrepareCase { "NegativeZeroes", 48000.0, -0.0, -0.0, TimelineMode::LatestRecord, nullptr },
        PrepareCase { "RateFirst", 44100.0, 7.0, -1.0, unknownMode(9), rateError },
        PrepareCase { "RateJustOutside", 48000.0 + 1e-8, 0.5, 0.5, TimelineMode::RebuiltRecord, rateError },
        PrepareCase { "RateNaN", nan, 0.5, 0.5, TimelineMode::RebuiltRecord, rateError },
        PrepareCase { "PeakBeforeEmphasis", 48000.0, 1.2, 2.0, unknownMode(9), peakError },
        PrepareCase { "PeakNaN", 48000.0, nan, 0.5, TimelineMode::RebuiltRecord, peakError },
        PrepareCase { "PeakNegativeSubnormal", 48000.0, -std::numeric_limits<double>::denorm_min(), 0.5,
                      TimelineMode::RebuiltRecord, peakError },
        PrepareCase { "EmphasisBeforeMode", 48000.0, 0.5, -0.1, unknownMode(9), emphasisError },
        PrepareCase { "EmphasisInfinite", 48000.0, 0.5, std::numeric_limits<double>::infinity(),
                      TimelineMode::RebuiltRecord, emphasisError },
        PrepareCase { "ModeFour", 48000.0, 0.5, 0.5, unknownMode(4), modeError },
        PrepareCase { "ModeNegative", 48000.0, 0.5, 0.5, unknownMode(-1), modeError },
        PrepareCase { "ModeThree", 48000.0, 0.5, 0.5, unknownMode(3), modeError }),
    [](const ::testing::TestParamInfo<PrepareCase>& row) { return std::string(row.param.name); });

TEST(GainModelLifecycle, AFailedPreparationLeavesAWorkingModelUnusable)
{
    OptoGainModelDSP model;
    model.prepare(sampleRate, 0.5, 1.0, false, TimelineMode::RebuiltRecord);
    EXPECT_THROW(model.prepare(44100.0, 0.5, 1.0, false, TimelineMode::RebuiltRecord), std::invalid_argument);
    EXPECT_FALSE(model.isValid());
    EXPECT_TRUE(run(model, 0, 2000, [](long n) { return sineSampleDb(-10.0, 1000.0, n); }).empty());
    model.reset();
    EXPECT_FALSE(model.isValid());
    model.prepare(sampleRate, 0.5, 1.0, false, TimelineMode::RebuiltRecord);
    EXPECT_TRUE(model.isValid());
}

TEST(GainModelLifecycle, NothingAllocatesAfterPrepare)
{
    OptoGainModelDSP model;
    model.prepare(sampleRate, 0.5, 0.7, true, TimelineMode::RebuiltRecord);
    const ToneBurst louder { 1000.0, dbToGain(-30.0), dbToGain(-6.0), 10000, never };
    const long before = allocations.load();
    GainModelFrame frame {};
    int frames = 0;
    for (long n = 0; n < 20000; ++n)
    {
        frames += model.processSample(louder(n), frame) ? 1 : 0;
        if (n == 5000)
            model.updateControls(0.8, 0.2, false);
    }
    model.reset();
    frames += model.processSample(0.1, frame) ? 1 : 0;
    const long during = allocations.load() - before;
    EXPECT_EQ(during, 0);
    EXPECT_GT(frames, 800);
}

// --- frame cadence ------------------------------------------------------------------------

struct CadenceCase
{
    TimelineMode mode;
    long firstSample;
    std::uint64_t firstPosition;
};

class GainModelCadence : public ::testing::TestWithParam<CadenceCase>
{};

// Frames come every 24 samples once the timeline holds a record for the frame position;
// the first one seeds the followers, the second is their first tick.
TEST_P(GainModelCadence, FirstFrameSeedsTheEnvelopeAndTheNextOneTicksIt)
{
    const CadenceCase c = GetParam();
    const double peak = 0.7;
    OptoGainModelDSP model;
    model.prepare(sampleRate, peak, 1.0, false, c.mode);
    std::vector<Produced> frames;
    for (long n = 0; n < c.firstSample + 30; ++n)
    {
        GainModelFrame frame {};
        if (model.processSample(sineSampleDb(-12.0, 1000.0, n), frame))
        {
            frames.push_back({ n, frame });
            if (frames.size() == 1)
            {
                EXPECT_EQ(frame.gainDb, resetGainOf(frame.levelFrame, peak)) << "reset value, no tick";
                EXPECT_TRUE(std::isnan(model.envelope().programFollower().tablePeak));
            }
        }
        ASSERT_TRUE(model.isValid()) << n;
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].sample, c.firstSample);
    EXPECT_EQ(frames[0].frame.position, c.firstPosition);
    EXPECT_EQ(frames[1].sample, c.firstSample + 24);
    EXPECT_EQ(frames[1].frame.position, c.firstPosition + 24);
    EXPECT_EQ(model.envelope().programFollower().tablePeak, peak) << "the second frame ticked";
    EXPECT_EQ(frames[1].frame.gainDb, model.envelope().outputDb());
}

INSTANTIATE_TEST_SUITE_P(Modes, GainModelCadence,
                         ::testing::Values(CadenceCase { TimelineMode::RebuiltRecord, 271, 144 },
                                           CadenceCase { TimelineMode::LatestRecord, 271, 144 },
                                           CadenceCase { TimelineMode::InterpolatedRecords, 256, 0 }));

TEST(GainModelLifecycle, ResetStartsOverLikeAFreshModel)
{
    const auto signal = [](long n)
    { return sineSampleDb(n % 3000 < 1500 ? -30.0 : -6.0, 700.0, n) + 0.01 * std::sin(static_cast<double>(n) * 0.37); };
    OptoGainModelDSP fresh;
    fresh.prepare(sampleRate, 0.6, 0.4, true, TimelineMode::RebuiltRecord);
    OptoGainModelDSP used;
    used.prepare(sampleRate, 0.6, 0.4, true, TimelineMode::RebuiltRecord);
    run(used, 0, 5000, [](long n) { return sineSampleDb(-3.0, 3000.0, n); });
    used.reset();
    const std::vector<Produced> a = run(fresh, 0, 8000, signal);
    const std::vector<Produced> b = run(used, 0, 8000, signal);
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 300u);
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        ASSERT_EQ(a[i].sample, b[i].sample);
        EXPECT_EQ(a[i].frame, b[i].frame);
    }
}

// --- failures and control updates ---------------------------------------------------------

TEST(GainModelFailures, ANaNInputInvalidatesTheModelUntilReset)
{
    OptoGainModelDSP model;
    model.prepare(sampleRate, 0.5, 1.0, false, TimelineMode::RebuiltRecord);
    ASSERT_FALSE(run(model, 0, 1000, [](long n) { return sineSampleDb(-10.0, 1000.0, n); }).empty());
    GainModelFrame frame {};
    EXPECT_FALSE(model.processSample(nan, frame));
    EXPECT_FALSE(model.isValid());
    EXPECT_TRUE(run(model, 1001, 3000, [](long n) { return sineSampleDb(-10.0, 1000.0, n); }).empty());
    EXPECT_FALSE(model.updateControls(0.5, 1.0, false));

    model.reset();
    EXPECT_TRUE(model.isValid());
    const std::vector<Produced> frames = run(model, 0, 300, [](long n) { return sineSampleDb(-10.0, 1000.0, n); });
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].sample, 271);
}

struct ControlCase
{
    const char* name;
    double peak;
    double emphasisNorm;
    bool accepted;
};

class GainModelControls : public ::testing::TestWithParam<ControlCase>
{};

TEST_P(GainModelControls, BadValuesInvalidateTheModel)
{
    const ControlCase c = GetParam();
    OptoGainModelDSP model;
    model.prepare(sampleRate, 0.5, 0.5, false, TimelineMode::RebuiltRecord);
    run(model, 0, 400, [](long n) { return sineSampleDb(-10.0, 1000.0, n); });
    EXPECT_EQ(model.updateControls(c.peak, c.emphasisNorm, false), c.accepted);
    EXPECT_EQ(model.isValid(), c.accepted);
    EXPECT_EQ(model.timeline().isReady(), c.accepted);
    const std::vector<Produced> later = run(model, 400, 600, [](long n) { return sineSampleDb(-10.0, 1000.0, n); });
    EXPECT_EQ(later.empty(), !c.accepted);
    if (c.accepted)
    {
        EXPECT_EQ(model.peak(), c.peak);
        EXPECT_EQ(model.timeline().peak(), c.peak);
        EXPECT_EQ(model.emphasisNorm(), c.emphasisNorm);
    }
}

INSTANTIATE_TEST_SUITE_P(Values, GainModelControls,
                         ::testing::Values(ControlCase { "PeakAboveOne", 1.2, 0.5, false },
                                           ControlCase { "PeakNaN", nan, 0.5, false },
                                           ControlCase { "EmphasisNegative", 0.5, -0.1, false },
                                           ControlCase { "EmphasisNegativeSubnormal", 0.5,
                                                         -std::numeric_limits<double>::denorm_min(), false },
                                           ControlCase { "EmphasisAboveOne", 0.5, 1.0000001, false },
                                           ControlCase { "EmphasisNegativeZero", 0.5, -0.0, true },
                                           ControlCase { "PeakNegativeZero", -0.0, 0.3, true },
                                           ControlCase { "Ordinary", 0.9, 1.0, true }),
                         [](const ::testing::TestParamInfo<ControlCase>& row) { return std::string(row.param.name); });

TEST(GainModelControlsUpdate, EmphasisChangesBelowTheToleranceKeepTheFilter)
{
    OptoGainModelDSP model;
    model.prepare(sampleRate, 0.5, 0.5, false, TimelineMode::RebuiltRecord);
    const OptoDetectorDSP& detector = model.timeline().detector();
    const double b0 = detector.filter().b0;

    ASSERT_TRUE(model.updateControls(0.5, 0.5 + 1e-13, false));
    EXPECT_EQ(detector.emphasisNorm(), 0.5);
    EXPECT_EQ(detector.filter().b0, b0);
    EXPECT_EQ(model.emphasisNorm(), 0.5 + 1e-13) << "the followers take the value as given";

    ASSERT_TRUE(model.updateControls(0.5, 0.5 + 1e-11, false));
    EXPECT_EQ(detector.emphasisNorm(), 0.5 + 1e-11);
    EXPECT_EQ(detector.filter().b0, sidechainBiquad(0.5 + 1e-11).b0);
    EXPECT_NE(detector.filter().b0, b0);
}

// --- calibration-variant correction -------------------------------------------------------

// The correction starts at m x -0.62 dB on an attack's first frame and approaches m x (1.53 -
// 0.62) dB with a 32-frame time constant while the attack lasts: k frames into the attack it
// has come 1 - e^(-k/32) of the way. Between attacks that share stays where the attack left it,
// and the correction follows m alone. m is the Emphasis follower's fast memory of the frame.
double expectedCorrection(double m, double share)
{
    const double start = m * -0.6244591907650531;
    const double end = m * (1.5285572854454985 + -0.6244591907650531);
    return start + share * (end - start);
}

TEST(GainModelCorrection, StartsAtTheAttackAndApproachesItsEndWithA32FrameTimeConstant)
{
    OptoGainModelDSP model;
    model.prepare(sampleRate, 0.55, 0.6, true, TimelineMode::RebuiltRecord);
    const ToneBurst burst { 1000.0, dbToGain(-15.0), dbToGain(-3.0), 24000, never };
    bool wasAbove = false;
    int framesIn = 0;
    int longestAttack = 0;
    double share = 0.0;
    for (long n = 0; n < 30000; ++n)
    {
        GainModelFrame frame {};
        if (!model.processSample(burst(n), frame))
            continue;
        ASSERT_TRUE(frame.calibrationVariant);
        const bool above = model.envelope().programAboveStatic();
        const double m = model.envelope().emphasisMemoryFast();
        if (above)
        {
            framesIn = wasAbove ? framesIn + 1 : 0;
            longestAttack = std::max(longestAttack, framesIn + 1);
            share = 1.0 - std::exp(-framesIn / 32.0);
        }
        if (above && !wasAbove && n > 24000)
        {
            EXPECT_EQ(frame.variantCorrectionDb, m * -0.6244591907650531) << "first attack frame";
            EXPECT_GT(m, 0.1);
            EXPECT_LT(m, 0.9);
        }
        ASSERT_NEAR(frame.variantCorrectionDb, expectedCorrection(m, share), 1e-12) << n;
        ASSERT_EQ(frame.gainDb, frame.envelopeGainDb - frame.variantCorrectionDb);
        wasAbove = above;
    }
    EXPECT_GT(longestAttack, 32) << "the attack lasted past one time constant";
    EXPECT_GT(share, 0.5) << "the correction approaches its end value";

    ASSERT_TRUE(model.updateControls(0.55, 0.6, false));
    const std::vector<Produced> off = run(model, 30000, 30500, burst);
    ASSERT_FALSE(off.empty());
    EXPECT_EQ(off.back().frame.variantCorrectionDb, 0.0);
    EXPECT_EQ(off.back().frame.gainDb, off.back().frame.envelopeGainDb);

    // Switched on again, the correction starts over from its beginning, mid-attack or not.
    ASSERT_TRUE(model.updateControls(0.55, 0.6, true));
    const std::vector<Produced> on = run(model, 30500, 30524, burst);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].frame.variantCorrectionDb, model.envelope().emphasisMemoryFast() * -0.6244591907650531);
}

// --- steady tones -------------------------------------------------------------------------

// Calibration rows at 0.27, 0.58, 0.83, 1.0 with their interpolation slopes.
constexpr std::array<double, 4> calibrationNodes { 0.27, 0.58, 0.83, 1.0 };
constexpr std::array<double, 4> rowA { 1.556179813043683, 2.585655842245457, 3.696363153720864, 3.2082809432230395 };
constexpr std::array<double, 4> slopesA { 2.699817136373255, 3.8205118735621073, 0.0, -5.831460355746126 };
constexpr std::array<double, 4> rowB { 0.438791451932487, 0.4068938463876649, 0.4481893629044145, 1.9964339308969175 };
constexpr std::array<double, 4> slopesB { -0.251295583946047, 0.0, 0.3456426451965094, 12.726758170955748 };

double hermite(const std::array<double, 4>& values, const std::array<double, 4>& slopes, double x)
{
    std::size_t k = 0;
    while (k < 2 && x > calibrationNodes[k + 1])
        ++k;
    const double h = calibrationNodes[k + 1] - calibrationNodes[k];
    const double s = (x - calibrationNodes[k]) / h;
    return (2 * s * s * s - 3 * s * s + 1) * values[k] + (s * s * s - 2 * s * s + s) * h * slopes[k]
        + (3 * s * s - 2 * s * s * s) * values[k + 1] + (s * s * s - s * s) * h * slopes[k + 1];
}

double calibrationShiftFor(double peak, double emphasisNorm)
{
    constexpr double reference = 0.2774658203125;
    if (std::fabs(peak - reference) <= 1e-12)
        return 6.425;
    const double c = std::clamp(emphasisNorm, 0.27, 1.0);
    const double u = hermite(rowA, slopesA, c);
    if (peak < 0.4)
        return peak <= reference ? 6.425 : (u - 6.425) * ((peak - reference) / 0.12253417968750002) + 6.425;
    const double v = hermite(rowB, slopesB, c);
    return (v - u) * ((std::min(peak, 0.55) - 0.4) / 0.15000000000000002) + u;
}

// Shifted by the calibration, blended in over -35..-21 dB, capped.
double expectedCalibrated(double levelDb, double peak, double emphasisNorm)
{
    const double f = std::clamp((35.0 + levelDb) / 14.0, 0.0, 1.0);
    return std::min((3.0 - 2.0 * f) * f * f * calibrationShiftFor(peak, emphasisNorm) + levelDb, -2.6999708456034766);
}

// The side-chain cut as the model designs it (the design has tests of its own), run as a
// transposed direct form II and evaluated from its transfer function.
struct PlainFilter
{
    double b0, b1, b2, a1, a2, z1 = 0.0, z2 = 0.0;

    explicit PlainFilter(double emphasisNorm)
    {
        const Biquad designed = sidechainBiquad(emphasisNorm);
        b0 = designed.b0;
        b1 = designed.b1;
        b2 = designed.b2;
        a1 = designed.a1;
        a2 = designed.a2;
    }

    double powerGain(double frequencyHz) const
    {
        const std::complex<double> z = std::polar(1.0, -twoPi * frequencyHz / sampleRate);
        return std::norm((b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z));
    }

    double step(double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// The detector's running statistics for a signal, read after sample `position`, and the
// base level centred there: what the level frame of that position is made of.
struct PlainLevels
{
    double baseLevelDb;
    double crestDb;
    double shapeDb;
    double emphasisRatioDb;
    double lowBandBalance;
};

template <typename Signal>
PlainLevels plainLevelsAt(std::uint64_t position, double emphasisNorm, Signal signal)
{
    const double c = std::exp(-1.0 / (0.02 * sampleRate));
    const double s = std::exp(-1.0 / (0.25 * sampleRate));
    const double l = std::exp(-twoPi * 3500.0 / sampleRate);
    PlainFilter filter(emphasisNorm);
    double fastPower = 0, fastFiltered = 0, slowPower = 0, slowFiltered = 0, slowMagnitude = 0,
           slowFilteredMagnitude = 0;
    double lowPass = 0, lowBandPower = 0, lowPassPower = 0;
    for (std::uint64_t n = 0; n <= position; ++n)
    {
        const double x = signal(static_cast<long>(n));
        const double y = filter.step(x);
        fastPower = c * fastPower + (1 - c) * x * x;
        fastFiltered = c * fastFiltered + (1 - c) * y * y;
        slowPower = s * slowPower + (1 - s) * x * x;
        slowFiltered = s * slowFiltered + (1 - s) * y * y;
        slowMagnitude = s * slowMagnitude + (1 - s) * std::fabs(x);
        slowFilteredMagnitude = s * slowFilteredMagnitude + (1 - s) * std::fabs(y);
        lowPass = l * lowPass + (1 - l) * x;
        lowBandPower = c * lowBandPower + (1 - c) * x * x;
        lowPassPower = c * lowPassPower + (1 - c) * lowPass * lowPass;
    }
    double windowSum = 0.0;
    double weighted = 0.0;
    for (int i = 0; i < 255; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos(twoPi * i / 254.0);
        const double x = signal(static_cast<long>(position) - 127 + i);
        windowSum += w;
        weighted += w * x * x;
    }
    return { 20.0 * std::log10(std::sqrt(2.0 * weighted / windowSum)),
             20.0 * std::log10(slowMagnitude / std::sqrt(slowPower)) + 0.9120975839632404,
             20.0 * std::log10(slowFilteredMagnitude / slowMagnitude) - 10.0 * std::log10(slowFiltered / slowPower),
             10.0 * std::log10(fastFiltered / fastPower), std::min(lowPassPower / lowBandPower, 1.0) - 1.0 };
}

// The spectral spread of the record for `position`: 106 bins of a Hann-windowed 256-point
// transform every 128 samples, smoothed over 20 ms, plain and weighted by the filter's power
// gain. Two hundred analyses before the record are enough for the smoothing to forget its start.
template <typename Signal>
double plainSpreadAt(std::uint64_t position, double emphasisNorm, Signal signal)
{
    const PlainFilter filter(emphasisNorm);
    const double p = std::exp(-128.0 / (0.02 * sampleRate));
    const long record = static_cast<long>(position / 128 * 128);
    std::array<std::complex<double>, 256> turn {};
    for (int i = 0; i < 256; ++i)
        turn[i] = std::polar(1.0, -twoPi * i / 256.0);
    std::array<double, 106> spectrum {};
    std::array<double, 106> weighted {};
    std::array<double, 256> windowed {};
    for (long q = record - 128 * 199; q <= record; q += 128)
    {
        for (int i = 0; i < 256; ++i)
            windowed[i] = signal(q - 128 + i) * (0.5 - 0.5 * std::cos(twoPi * i / 255.0));
        for (int k = 1; k <= 106; ++k)
        {
            std::complex<double> bin = 0.0;
            for (int i = 0; i < 256; ++i)
                bin += windowed[i] * turn[(k * i) % 256];
            const double power = std::norm(bin);
            spectrum[k - 1] = p * spectrum[k - 1] + (1 - p) * power;
            weighted[k - 1] = p * weighted[k - 1] + (1 - p) * power * filter.powerGain(k * 187.5);
        }
    }
    double s1 = 0, s2 = 0, w1 = 0, w2 = 0;
    for (int k = 0; k < 106; ++k)
    {
        s1 += spectrum[k];
        s2 += spectrum[k] * spectrum[k];
        w1 += weighted[k];
        w2 += weighted[k] * weighted[k];
    }
    return std::log2((w1 * w1 / w2) / (s1 * s1 / s2));
}

// Tones at whole kilohertz repeat their squares every 24 samples, so every frame sees the same
// levels and the followers come to rest.
struct ToneCase
{
    double amplitudeDb;
    double frequencyHz;
    double peak;
    double emphasisNorm;
};

class GainModelSteadyTone : public ::testing::TestWithParam<ToneCase>
{};

// Each follower settles on the static curve at its own calibrated level: the Program one at
// the level with the low-band offset, the Plain one at the level, the Emphasis one at the
// level with the emphasis correction; the gain is emphasis + program - plain.
TEST_P(GainModelSteadyTone, SettlesOnTheStaticCurveAtEachCalibratedLevel)
{
    const ToneCase c = GetParam();
    const auto tone = [&](long n) { return sineSampleDb(c.amplitudeDb, c.frequencyHz, n); };
    OptoGainModelDSP model;
    model.prepare(sampleRate, c.peak, c.emphasisNorm, false, TimelineMode::RebuiltRecord);
    const std::vector<Produced> frames = run(model, 0, 6 * 48000, tone);
    ASSERT_TRUE(model.isValid());
    const GainModelFrame& last = frames.back().frame;

    const PlainLevels plain = plainLevelsAt(last.position, c.emphasisNorm, tone);
    const double spread = plainSpreadAt(last.position, c.emphasisNorm, tone);
    const double a = plain.crestDb * -0.12199999999999998 + plain.baseLevelDb;
    const double correction = std::min(
        0.0,
        -0.12199999999999998 * plain.shapeDb
            + ((1.0 - c.emphasisNorm) * -0.16749999999999998 + (2.1050992452633364 * spread + plain.emphasisRatioDb)));
    const double levelDb = expectedCalibrated(a, c.peak, 1.0);
    const double lowBandDb = expectedCalibrated(5.0 * plain.lowBandBalance + a, c.peak, 1.0);
    const double emphasisDb = expectedCalibrated(correction + a, c.peak, c.emphasisNorm);
    const double expectedGain = extendedStaticGain(c.peak, emphasisDb) + extendedStaticGain(c.peak, lowBandDb)
        - extendedStaticGain(c.peak, levelDb);

    EXPECT_NEAR(last.baseLevelDb, plain.baseLevelDb, 1e-9);
    EXPECT_NEAR(last.levelFrame.crestDb, plain.crestDb, 1e-9);
    EXPECT_NEAR(last.levelFrame.shapeDb, plain.shapeDb, 1e-9);
    EXPECT_NEAR(last.levelFrame.levelDb, levelDb, 1e-9);
    EXPECT_NEAR(last.levelFrame.lowBandLevelDb, lowBandDb, 1e-9);
    EXPECT_NEAR(last.levelFrame.emphasisLevelDb, emphasisDb, 1e-9);
    EXPECT_NEAR(last.gainDb, expectedGain, 1e-4);
    EXPECT_EQ(last.gainDb, last.envelopeGainDb);
}

INSTANTIATE_TEST_SUITE_P(Tones, GainModelSteadyTone,
                         ::testing::Values(ToneCase { -30.0, 1000.0, 0.5, 1.0 }, ToneCase { -10.0, 1000.0, 0.5, 1.0 },
                                           ToneCase { -20.0, 1000.0, 0.8, 1.0 }, ToneCase { -3.0, 1000.0, 1.0, 1.0 },
                                           ToneCase { -20.0, 1000.0, 0.2774658203125, 1.0 },
                                           ToneCase { -30.0, 1000.0, 0.33, 1.0 }, ToneCase { -40.0, 1000.0, 0.7, 1.0 },
                                           ToneCase { -25.0, 10000.0, 0.6, 0.5 },
                                           ToneCase { -15.0, 10000.0, 0.9, 0.25 },
                                           ToneCase { -12.0, 5000.0, 0.45, 0.75 },
                                           ToneCase { -18.0, 2000.0, 0.7, 0.0 }));

} // namespace
} // namespace quillon
