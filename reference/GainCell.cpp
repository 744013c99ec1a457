// The reference engine's gain cell: envelope followers, envelope stage, base level meter and the
// per-sample gain model, with every coefficient and table computed as it is needed.

#include "reference/MonotoneCubic.h"
#include "reference/ReferenceModel.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quillon::reference
{
namespace
{

// Moves x one step toward v as a one-pole smoother with time constant tau seconds at rate ticks
// per second. At tau 0.06 and rate 2000 the step is 1 - exp(-1/120), about 0.0083 of the gap.
double onePole(double x, double v, double tau, double rate)
{
    return x + (1.0 - std::exp(-1.0 / (tau * rate))) * (v - x);
}

// The peak settings at which the rows of attackQ are given. Peak values outside this span are
// clamped into it before interpolation.
const double attackPeakNodes[3] = { 0.4, 0.7, 1.0 };
// Three rows, one per peak node, each with three parameters: the logs of the two attack time
// constants and the logit of the blend weight between the two attack poles.
const double attackQ[9] = { -5.685047943013399, -1.3365481849542473, 1.764988252427946,
                            -6.505191315759072, -3.148498973759219,  1.7648778158788279,
                            -7.344037551326302, -4.294644572076982,  0.8470938247408103 };

} // namespace

// ---------------------------------------------------------------- follower

Follower::Follower()
    : tablePeak(std::numeric_limits<double>::quiet_NaN()),
      tableFeedback(std::numeric_limits<double>::quiet_NaN()),
      levelTable(4097, 0.0),
      gainTable(4097, 0.0)
{}

// Seeds every stage on the static curve for this level, so the first ticks start without a
// transient. The release memories and the attack timer start cleared.
void Follower::reset(double levelDb, double peak)
{
    const double r = staticReduction(peak, levelDb);
    reductionDb = r;
    reductionFastDb = r;
    reductionSlowDb = r;
    // The reduction is divided by 8.174814198512061 dB and held to [0, 1]. process uses the same
    // scale, so the seeded memories match what it produces.
    memoryFast = clampTo(r / 8.174814198512061, 0.0, 1.0);
    memorySlow = clampTo(r / 8.174814198512061, 0.0, 1.0);
    const double t = extendedStaticGain(peak, levelDb);
    outputDb = t;
    attackOut[0] = attackOut[1] = t;
    attackRef[0] = attackRef[1] = t;
    releaseFast = releaseMedium = releaseSlow = t;
    releaseMemory[0] = releaseMemory[1] = 0.0;
    memoryExponent = 0.0;
    attackSeconds = 0.0;
    attacking = false;
}

// Returns the follower's gain in dB for one tick. It attacks while the previous output lies above
// the static gain. Otherwise it releases through three smoothers, mixed by how deep the recent
// reduction has been.
double Follower::process(double levelDb, double detectorShapeDb, double previousReductionDb, double peak,
                         double emphasisNorm, FollowerMode mode, double attackScale, FollowerDiagnostic* diagnostic)
{
    // The previous output decides between attack and release, and it feeds back into the release
    // lookup below.
    const double p = outputDb;
    const double r = staticReduction(peak, levelDb);
    const double n = clampTo(r / 8.174814198512061, 0.0, 1.0);

    reductionDb = r;
    reductionFastDb = onePole(reductionFastDb, r, 0.06, tickRate);
    reductionSlowDb = onePole(reductionSlowDb, r, 2.0, tickRate);

    const double oldMemoryFast = memoryFast;
    const double oldMemorySlow = memorySlow;
    // Each memory rises with its short time constant and falls with the 1.95 s one, so it keeps a
    // recent deep reduction for a while.
    memoryFast = onePole(memoryFast, n, n > oldMemoryFast ? 0.040228235759800446 : 1.9520661234209047, tickRate);
    memorySlow = onePole(memorySlow, n, n > oldMemorySlow ? 0.22904703370348406 : 1.9520661234209047, tickRate);

    const double t = extendedStaticGain(peak, levelDb);
    if (diagnostic != nullptr)
    {
        diagnostic->staticGainDb = t;
        diagnostic->previousOutputDb = p;
        diagnostic->memoryFast = memoryFast;
        diagnostic->aboveStatic = p > t;
    }

    // The blend weight w is a logistic of q[2], so it stays in (0, 1).
    const double pa = clampTo(peak, 0.4, 1.0);
    double q[3];
    for (int j = 0; j < 3; ++j)
    {
        // Column j collects parameter j across the three peak nodes.
        const double column[3] = { attackQ[0 * 3 + j], attackQ[1 * 3 + j], attackQ[2 * 3 + j] };
        q[j] = pchip(attackPeakNodes, column, 3, pa);
    }
    const double tauA = std::exp(q[0]);
    const double tauB = std::exp(q[1]);
    const double w = 1.0 / (1.0 + std::exp(-q[2]));

    // In Emphasis mode the feedback falls from 0.175 to 0.125 as emphasisNorm goes from 1 to 0.
    const double f = mode == FollowerMode::Emphasis ? 0.175 + -0.05 * (1.0 - emphasisNorm) : 0.175;

    // The tables depend only on peak and feedback. tablePeak starts as NaN, which compares unequal
    // to everything, so the first call always builds them.
    if (peak != tablePeak || f != tableFeedback)
    {
        for (int i = 0; i <= 4096; ++i)
        {
            // 4097 input levels spaced evenly from about -48 dB to about -2.7 dB, in steps of
            // 45.3/4096 dB.
            const double x = static_cast<double>(i) * 0.000244140625 * 45.30000287086632 + -47.999973716469796;
            const double g = extendedStaticGain(peak, x);
            gainTable[i] = g;
            // levelTable holds the feedback-shifted level for each input level. The search below
            // then finds the gain whose shifted level matches the key.
            levelTable[i] = g * f + x;
        }
        tablePeak = peak;
        tableFeedback = f;
    }

    // Attack branch. On its first tick the attack smoothers restart from the previous output and
    // the attack timer restarts from zero.
    if (p > t)
    {
        if (attacking)
        {
            attackSeconds += 1.0 / tickRate;
        }
        else
        {
            attackSeconds = 0.0;
            attackOut[0] = attackOut[1] = p;
            attackRef[0] = attackRef[1] = p;
        }
        // Every attack time is multiplied by 2 to the power (0.1·exp(-t/0.004) + 0.4)·(1 -
        // emphasisNorm). The factor is 1 at emphasisNorm 1. At emphasisNorm 0 it is about 1.41 at
        // the start of an attack and settles near 1.32.
        const double k = std::exp2((std::exp(attackSeconds / -0.004) * 0.1 + 0.4) * (1.0 - emphasisNorm));
        // attackOut carries attackScale and forms the output. attackRef uses the unscaled times
        // and only seeds the release stage.
        attackOut[0] = onePole(attackOut[0], t, attackScale * tauA * k, tickRate);
        attackOut[1] = onePole(attackOut[1], t, attackScale * (tauA + tauB) * k, tickRate);
        attackRef[0] = onePole(attackRef[0], t, tauA * k, tickRate);
        attackRef[1] = onePole(attackRef[1], t, (tauA + tauB) * k, tickRate);
        // This uses the raw peak, not pa: below 0.4 the fast pole gets a fixed weight of 0.05.
        const double wPrime = peak < 0.4 ? 0.05 : w;
        outputDb = attackOut[1] * (1.0 - wPrime) + wPrime * attackOut[0];
        attacking = true;
        return outputDb;
    }

    // On the first release tick the release smoothers take over from the attack. Fast starts from
    // the last output, medium and slow start from the w-blend of the reference poles, and the
    // memories are captured as they stood before this tick's update.
    bool firstReleaseTick = false;
    if (attacking)
    {
        firstReleaseTick = true;
        releaseFast = p;
        const double rr = w * attackRef[0] + (1.0 - w) * attackRef[1];
        releaseMedium = rr;
        releaseSlow = rr;
        releaseMemory[0] = oldMemoryFast;
        releaseMemory[1] = oldMemorySlow;
        // Only Program mode, after a static reduction of at least 12.18 dB, lets the slow weight
        // shrink during release.
        memoryExponent = (mode == FollowerMode::Program && previousReductionDb >= 12.182372559418393) ? 0.5 : 0.0;
    }
    double m0 = releaseMemory[0];
    double m1 = releaseMemory[1];
    if (mode == FollowerMode::Program)
    {
        if (memoryExponent > 0.0 && m1 > 1e-15)
        {
            const double slow = firstReleaseTick ? oldMemorySlow : memorySlow;
            // m1 is scaled by the square root of how far the slow memory has fallen below its
            // captured value.
            const double ratio = clampTo(slow / m1, 0.0, 1.0);
            m1 = std::pow(ratio, memoryExponent) * m1;
        }
    }
    else if (mode == FollowerMode::Emphasis)
    {
        // Emphasis mode pulls both memories toward their 0.15th power, which raises any value in
        // [0, 1]. At emphasisNorm 1, m is 0 and the memories are left unchanged.
        double s = 0.0;
        if (!(m0 <= 1e-15))
        {
            const double c = clampTo(m1 / m0, 0.0, 1.0);
            s = c * c;
        }
        const double d = 1.0 - emphasisNorm;
        // Example: with d = 1, m is 1 whatever s is, so m0 = 0.5 becomes 0.5^0.15, about 0.90.
        const double m = (1.0 - s) * d + std::pow(d, 0.75) * s;
        m0 = m0 + m * (std::pow(m0, 0.15) - m0);
        m1 = m1 + m * (std::pow(m1, 0.15) - m1);
    }

    const double dd = reductionSlowDb - reductionFastDb;
    // The detector shape counts only when its sign opposes the gap between the slow and fast
    // reductions.
    const double gate = detectorShapeDb * dd < 0.0 ? detectorShapeDb : 0.0;
    const double adj = (reductionFastDb - r) * 0.1 + -0.0125 * dd + dd * 0.03 * gate;
    // The key is the level at which the table is searched. The Program and Plain callers pass
    // emphasisNorm 1, so the adjustment drops out for them.
    double key = f * p + (levelDb + (1.0 - emphasisNorm) * adj);

    double g;
    // A NaN key is passed straight through as the gain instead of being searched.
    if (std::isnan(key))
    {
        g = key;
    }
    else
    {
        // A key outside the table takes the end gains. Otherwise the search finds the first entry
        // at or above the key and interpolates linearly from the entry before it.
        key = clampTo(key, levelTable[0], levelTable[4096]);
        int i = 0;
        while (i < 4096 && !(levelTable[i] >= key))
            ++i;
        if (i == 0)
            g = gainTable[0];
        else
            g = gainTable[i - 1]
                + (key - levelTable[i - 1]) / (levelTable[i] - levelTable[i - 1]) * (gainTable[i] - gainTable[i - 1]);
    }

    // For memories in [0, 1], a is at most about 0.744 and b at most about 0.315. So wMedium +
    // wSlow stays below 1, and the three weights sum to 1.
    const double a = 0.7437179690677084 * m0;
    const double b = 0.31542571903753885 * m1;
    const double wMedium = (1.0 - b) * a;
    const double wSlow = b;
    const double wFast = atLeast(0.0, 1.0 - wMedium - b);

    // The three release time constants are about 12 ms, 105 ms and 1 s.
    releaseFast = onePole(releaseFast, g, 0.012092266430015618, tickRate);
    releaseMedium = onePole(releaseMedium, g, 0.10482958816257384, tickRate);
    releaseSlow = onePole(releaseSlow, g, 1.0061180450076195, tickRate);

    outputDb = wFast * releaseFast + wMedium * releaseMedium + wSlow * releaseSlow;
    // Clearing the timer here makes the next attack start timing from zero.
    attackSeconds = 0.0;
    attacking = false;
    return outputDb;
}

// ---------------------------------------------------------------- envelope stage

void Envelope::reset(const LevelFrame& frame, double peak)
{
    // The peak is clamped to [0, 1] here, so the followers only ever see that range.
    const double p = clampTo(peak, 0.0, 1.0);
    programFollower.reset(frame.lowBandLevelDb, p);
    plainFollower.reset(frame.levelDb, p);
    emphasisFollower.reset(frame.emphasisLevelDb, p);
    staticReductionDb = staticReduction(p, frame.levelDb);
    // The envelope gain is the program and emphasis gains less the plain gain.
    outputDb = programFollower.outputDb + emphasisFollower.outputDb - plainFollower.outputDb;
    resultValid = true;
    programAboveStatic = false;
    emphasisMemoryFast = emphasisFollower.memoryFast;
    initialised = true;
}

double Envelope::tick(const LevelFrame& frame, double peak, double emphasisNorm)
{
    const double p = clampTo(peak, 0.0, 1.0);
    const double e = clampTo(emphasisNorm, 0.0, 1.0);
    // The previous tick's static reduction, not this tick's, decides the Program memory exponent.
    const double previous = staticReductionDb;
    staticReductionDb = staticReduction(p, frame.levelDb);
    // Below peak 0.4 the program follower alone gets attack times four times longer.
    const double attackScale = p < 0.4 ? 4.0 : 1.0;
    FollowerDiagnostic programDiagnostic;
    FollowerDiagnostic emphasisDiagnostic;
    // The Program and Plain followers run at emphasisNorm 1; only the emphasis follower sees the
    // control.
    const double r0 = programFollower.process(frame.lowBandLevelDb, frame.crestDb, previous, p, 1.0,
                                              FollowerMode::Program, attackScale, &programDiagnostic);
    const double r1 =
        plainFollower.process(frame.levelDb, frame.crestDb, previous, p, 1.0, FollowerMode::Plain, 1.0, nullptr);
    const double r2 = emphasisFollower.process(frame.emphasisLevelDb, frame.shapeDb, previous, p, e,
                                               FollowerMode::Emphasis, 1.0, &emphasisDiagnostic);
    outputDb = r2 + r0 - r1;
    resultValid = true;
    programAboveStatic = programDiagnostic.aboveStatic;
    emphasisMemoryFast = emphasisDiagnostic.memoryFast;
    return outputDb;
}

// ---------------------------------------------------------------- base level meter

namespace
{
// The normalised Hann weights; returns their raw sum.
double hannWindow(double (&window)[255])
{
    // A symmetric Hann over 255 points, zero at both ends. The raw weights sum to 127, so each
    // normalised weight is its raw value divided by 127.
    for (int i = 0; i < 255; ++i)
        window[i] = std::cos(6.283185307179586 * static_cast<double>(i) / 254.0) * -0.5 + 0.5;
    double sum = 0.0;
    for (int i = 0; i < 255; ++i)
        sum += window[i];
    // The weights are normalised only when the sum is usable; prepare throws otherwise.
    if (std::isfinite(sum) && !(sum < 0.0))
        for (int i = 0; i < 255; ++i)
            window[i] = window[i] / sum;
    return sum;
}
} // namespace

void BaseLevel::prepare()
{
    const double sum = hannWindow(window);
    if (!std::isfinite(sum) || sum < 0.0)
        throw std::runtime_error("OptoBaseLevelDSP Hann normalisation failed");
    // The amplitude floor keeps log10 away from zero and bounds the level from below.
    floorAmplitude = 0.0039810837522890885;
    prepared = true;
    for (double& v : squareRing)
        v = 0.0;
    count = 0;
    // Only prepare sets ready. reset copies prepared into ready, so an unprepared meter stays not
    // ready.
    ready = true;
}

void BaseLevel::reset()
{
    for (double& v : squareRing)
        v = 0.0;
    count = 0;
    ready = prepared;
}

void BaseLevel::push(double square)
{
    // The ring holds exactly the last 255 squares, one per window weight. count is the total
    // number pushed.
    squareRing[count % 255] = square;
    count += 1;
}

// Takes the weighted mean square of samples n - 254 through n, so the window is centred on n -
// 127. The square root of twice it makes a sine of amplitude A read A, converted to dB.
double BaseLevel::centredLevel(std::uint64_t n) const
{
    double sum = 0.0;
    for (int i = 0; i <= 254; ++i)
    {
        // Positions before the first sample are skipped, so early levels are partial sums.
        if (n + static_cast<std::uint64_t>(i) < 254)
            continue;
        const std::uint64_t k = n - 254 + static_cast<std::uint64_t>(i);
        sum += window[i] * squareRing[k % 255];
    }
    double a = std::sqrt(2.0 * atLeast(0.0, sum));
    a = atLeast(floorAmplitude, a);
    return 20.0 * std::log10(a);
}

// ---------------------------------------------------------------- gain model

void GainModel::prepare(double sampleRate, double peakNorm, double emphasis, bool variant, int mode)
{
    // Cleared first, so a throw below leaves the model unprepared and invalid.
    prepared = false;
    valid = false;
    if (!std::isfinite(sampleRate) || std::fabs(sampleRate - 48000.0) > 1e-9)
        throw std::invalid_argument("OptoBaseLevelDSP supports only the frozen 48 kHz domain");
    baseLevel.prepare();
    if (!std::isfinite(peakNorm) || peakNorm < 0.0 || peakNorm > 1.0)
        throw std::invalid_argument("OptoDetectorTimelineDSP Peak Reduct is outside the supported domain");
    if (!std::isfinite(emphasis) || emphasis < 0.0 || emphasis > 1.0)
        throw std::invalid_argument("OptoDetectorDSP Emphasis is outside [0, 1]");
    timeline.detector.prepare(sampleRate, emphasis);
    timeline.peak = peakNorm;
    timeline.mode = mode;
    if (mode < 0 || mode >= 3)
        throw std::invalid_argument("OptoDetectorTimelineDSP timeline mode is invalid");
    // The timeline delay depends on the mode: 256 samples for mode 0, 127 for modes 1 and 2.
    const int delays[3] = { 256, 127, 127 };
    timeline.delay = delays[mode];
    timeline.extendedCalibration = true;
    timeline.prepared = true;
    timeline.reset();
    // One envelope tick per 24-sample frame at 48 kHz gives 2000 ticks per second.
    envelope.programFollower.tickRate = 2000.0;
    envelope.plainFollower.tickRate = 2000.0;
    envelope.emphasisFollower.tickRate = 2000.0;
    envelope.initialised = false;
    peak = peakNorm;
    emphasisNorm = emphasis;
    calibrationVariant = variant;
    correctionCoefficient = 0.03076676552365587;
    prepared = true;
    // reset copies prepared into valid and clears the meter, the timeline and the correction
    // state.
    reset();
}

void GainModel::reset()
{
    baseLevel.reset();
    timeline.reset();
    envelopeStarted = false;
    correctionAccumulator = 0.0;
    previousAbove = false;
    valid = prepared;
}

bool GainModel::updateControls(double peakNorm, double emphasis, bool variant, bool)
{
    // Once invalid, the model refuses controls until it is reset or prepared again.
    if (!valid)
        return false;
    // A bad control or an unready timeline invalidates the whole model, not just this update.
    const auto fail = [this]
    {
        timeline.ready = false;
        valid = false;
        return false;
    };
    if (!timeline.ready)
        return fail();
    if (!std::isfinite(peakNorm) || peakNorm < 0.0 || peakNorm > 1.0)
        return fail();
    if (!timeline.detector.valid)
        return fail();
    if (!std::isfinite(emphasis) || emphasis < 0.0 || emphasis > 1.0)
        return fail();
    // The detector is redesigned only when emphasis has actually changed.
    if (std::fabs(emphasis - timeline.detector.emphasisNorm) > 1e-12)
        timeline.detector.redesign(emphasis);
    timeline.peak = peakNorm;
    timeline.extendedCalibration = true;
    peak = peakNorm;
    emphasisNorm = emphasis;
    // Switching the variant restarts the correction from zero.
    if (variant != calibrationVariant)
    {
        correctionAccumulator = 0.0;
        previousAbove = false;
    }
    calibrationVariant = variant;
    return true;
}

bool GainModel::timelineFailure()
{
    timeline.ready = false;
    valid = false;
    return false;
}

// Per sample, this meters the level and feeds the detector. At every 24th delayed position it
// builds a gain frame, and it returns true only when frame holds a new one.
bool GainModel::processSample(double input, GainModelFrame& frame)
{
    if (!valid)
        return false;
    if (!std::isfinite(input) || !baseLevel.ready)
    {
        baseLevel.ready = false;
        valid = false;
        return false;
    }

    // n is the sample's index before the push. From n = 127 on, the level centred 127 samples back
    // is stored at position n - 127.
    const std::uint64_t n = baseLevel.count;
    baseLevel.push(input * input);
    if (n >= 127)
    {
        const double level = baseLevel.centredLevel(n);
        if (!std::isfinite(level))
        {
            baseLevel.ready = false;
            valid = false;
            return false;
        }
        if (!timeline.storeLevel(n - 127, level))
            return timelineFailure();
    }
    else if (!timeline.ready)
    {
        // Before the meter has 127 samples, only the timeline's readiness is checked.
        return timelineFailure();
    }

    if (timeline.detector.valid)
    {
        FeatureFrame record;
        if (timeline.detector.analyseSample(input, record))
            timeline.storeFeatureRecord(record);
    }

    const std::uint64_t m = timeline.sampleCount;
    timeline.storeLowBand(timeline.detector.lowBandBalance);

    // No frame comes until the sample count reaches the delay. That position is p = 0.
    if (m < static_cast<std::uint64_t>(timeline.delay))
        return false;
    const std::uint64_t p = m - static_cast<std::uint64_t>(timeline.delay);
    // Samples at positions that are not multiples of 24 return false with no frame.
    if (p % 24 != 0)
        return false;

    FeatureFrame features;
    const Timeline::Outcome outcome = timeline.featureFrameAt(p, features);
    if (outcome == Timeline::Outcome::NoFrameYet)
        return false;
    if (outcome == Timeline::Outcome::Failure)
        return timelineFailure();

    double level = 0.0;
    if (!timeline.levelAt(p, level))
        return timelineFailure();
    // The low-band ring has 512 slots, indexed by position.
    features.lowBandBalance = timeline.lowBandRing[p % 512];
    features.lowBandOffsetDb = 5.0 * features.lowBandBalance;

    LevelFrame l;
    if (!timeline.detector.composeLevelFrame(level, timeline.peak, features, l, timeline.extendedCalibration))
        return timelineFailure();
    frame.baseLevelDb = level;

    double u;
    // The first frame after a reset only seeds the envelope. Its gain is the seeded output, not a
    // tick.
    if (!envelopeStarted)
    {
        envelope.reset(l, peak);
        envelopeStarted = true;
        u = envelope.outputDb;
    }
    else
    {
        if (!envelope.initialised)
            envelope.reset(l, peak);
        u = envelope.tick(l, peak, emphasisNorm);
    }

    frame.gainDb = u;
    frame.envelopeGainDb = u;
    frame.variantCorrectionDb = 0.0;
    frame.calibrationVariant = calibrationVariant;

    // The accumulator moves toward 1 by correctionCoefficient on each further frame where the
    // program follower stays above static. It restarts at 0 on the first such frame and holds when
    // the follower is not above static. From 0 it reaches about 0.031 after one step and about
    // 0.060 after two.
    if (calibrationVariant)
    {
        const double m1 = envelope.emphasisMemoryFast;
        if (!envelope.resultValid || !std::isfinite(m1) || m1 < 0.0 || m1 > 1.0)
        {
            valid = false;
            return false;
        }
        if (envelope.programAboveStatic)
        {
            if (previousAbove)
                correctionAccumulator = (1.0 - correctionAccumulator) * correctionCoefficient + correctionAccumulator;
            else
                correctionAccumulator = 0.0;
        }
        // a = m1·(1.5286·acc - 0.6245). Below an accumulator of about 0.41 a is negative, so
        // subtracting it raises the gain; above that it lowers the gain.
        const double a = correctionAccumulator * 1.5285572854454985 * m1 + m1 * -0.6244591907650531;
        frame.variantCorrectionDb = a;
        frame.gainDb = u - a;
        previousAbove = envelope.programAboveStatic;
    }

    // A non-finite result invalidates the model, and the caller gets false with no frame.
    if (!std::isfinite(frame.gainDb) || !std::isfinite(frame.variantCorrectionDb))
    {
        valid = false;
        return false;
    }
    frame.position = p;
    frame.levelFrame = l;
    return true;
}

} // namespace quillon::reference
