// SPDX-License-Identifier: AGPL-3.0-or-later
// The reference engine's envelope followers and the envelope stage that runs three of them,
// with every time constant, attack parameter and transfer table computed where it is needed.

#include "reference/MonotoneCubic.h"
#include "reference/ReferenceModel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon::reference
{
namespace
{

// One step toward v with time constant tau at `rate` steps a second.
double onePole(double x, double v, double tau, double rate)
{
    return x + (1.0 - std::exp(-1.0 / (tau * rate))) * (v - x);
}

const std::array<double, 3> attackPeakNodes { 0.4, 0.7, 1.0 };
// Row per attack peak node: log of the fast attack time, log of the added slow attack time,
// logit of the fast stage's weight.
// clang-format off
const std::array<double, 9> attackQ {
    -5.685047943013399, -1.3365481849542473, 1.764988252427946,
    -6.505191315759072, -3.148498973759219, 1.7648778158788279,
    -7.344037551326302, -4.294644572076982, 0.8470938247408103 };
// clang-format on

} // namespace

Follower::Follower()
    : tablePeak(std::numeric_limits<double>::quiet_NaN()),
      tableFeedback(std::numeric_limits<double>::quiet_NaN()),
      levelTable(4097, 0.0),
      gainTable(4097, 0.0)
{}

void Follower::reset(double levelDb, double peak)
{
    const double r = staticReduction(peak, levelDb);
    reductionDb = reductionFastDb = reductionSlowDb = r;
    memoryFast = memorySlow = clampTo(r / 8.174814198512061, 0.0, 1.0);
    const double t = extendedStaticGain(peak, levelDb);
    outputDb = t;
    attackOut[0] = attackOut[1] = attackRef[0] = attackRef[1] = t;
    releaseFast = releaseMedium = releaseSlow = t;
    releaseMemory[0] = releaseMemory[1] = 0.0;
    memoryExponent = attackSeconds = 0.0;
    attacking = false;
}

double Follower::process(double levelDb, double detectorShapeDb, double previousReductionDb, double peak,
                         double emphasisNorm, FollowerMode mode, double attackScale, FollowerDiagnostic* diagnostic)
{
    const double p = outputDb;
    const double r = staticReduction(peak, levelDb);
    const double n = clampTo(r / 8.174814198512061, 0.0, 1.0);

    reductionDb = r;
    reductionFastDb = onePole(reductionFastDb, r, 0.06, tickRate);
    reductionSlowDb = onePole(reductionSlowDb, r, 2.0, tickRate);

    // Both memories choose attack or release by their values before this tick.
    const double oldMemoryFast = memoryFast;
    const double oldMemorySlow = memorySlow;
    memoryFast = onePole(memoryFast, n, n > oldMemoryFast ? 0.040228235759800446 : 1.9520661234209047, tickRate);
    memorySlow = onePole(memorySlow, n, n > oldMemorySlow ? 0.22904703370348406 : 1.9520661234209047, tickRate);

    const double t = extendedStaticGain(peak, levelDb);
    if (diagnostic != nullptr)
        *diagnostic = { t, p, memoryFast, p > t };

    const double pa = clampTo(peak, 0.4, 1.0);
    double q[3];
    for (std::size_t j = 0; j < 3; ++j)
    {
        const std::array<double, 3> column { attackQ[0 * 3 + j], attackQ[1 * 3 + j], attackQ[2 * 3 + j] };
        q[j] = pchip(attackPeakNodes, column, pa);
    }
    const double tauA = std::exp(q[0]);
    const double tauB = std::exp(q[1]);
    const double w = 1.0 / (1.0 + std::exp(-q[2]));

    const double f = mode == FollowerMode::Emphasis ? 0.175 + -0.05 * (1.0 - emphasisNorm) : 0.175;

    // The transfer level + f x gain over the table span, kept until the curve changes.
    if (peak != tablePeak || f != tableFeedback)
    {
        for (std::size_t i = 0; i <= 4096; ++i)
        {
            const double x = static_cast<double>(i) * 0.000244140625 * 45.30000287086632 + -47.999973716469796;
            const double g = extendedStaticGain(peak, x);
            gainTable[i] = g;
            levelTable[i] = g * f + x;
        }
        tablePeak = peak;
        tableFeedback = f;
    }

    if (p > t)
    {
        if (attacking)
        {
            attackSeconds += 1.0 / tickRate;
        }
        else
        {
            attackSeconds = 0.0;
            attackOut[0] = attackOut[1] = attackRef[0] = attackRef[1] = p;
        }
        // Emphasis slows the attack, most of all in its first few milliseconds.
        const double k = std::exp2((std::exp(attackSeconds / -0.004) * 0.1 + 0.4) * (1.0 - emphasisNorm));
        attackOut[0] = onePole(attackOut[0], t, attackScale * tauA * k, tickRate);
        attackOut[1] = onePole(attackOut[1], t, attackScale * (tauA + tauB) * k, tickRate);
        attackRef[0] = onePole(attackRef[0], t, tauA * k, tickRate);
        attackRef[1] = onePole(attackRef[1], t, (tauA + tauB) * k, tickRate);
        const double wPrime = peak < 0.4 ? 0.05 : w;
        outputDb = attackOut[1] * (1.0 - wPrime) + wPrime * attackOut[0];
        attacking = true;
        return outputDb;
    }

    // The first release tick seeds the stages and captures the memory as the attack ended.
    const bool firstReleaseTick = attacking;
    if (firstReleaseTick)
    {
        releaseFast = p;
        releaseMedium = releaseSlow = w * attackRef[0] + (1.0 - w) * attackRef[1];
        releaseMemory[0] = oldMemoryFast;
        releaseMemory[1] = oldMemorySlow;
        memoryExponent = mode == FollowerMode::Program && previousReductionDb >= 12.182372559418393 ? 0.5 : 0.0;
    }
    double m0 = releaseMemory[0];
    double m1 = releaseMemory[1];
    if (mode == FollowerMode::Program && memoryExponent > 0.0 && m1 > 1e-15)
    {
        const double slow = firstReleaseTick ? oldMemorySlow : memorySlow;
        m1 = std::pow(clampTo(slow / m1, 0.0, 1.0), memoryExponent) * m1;
    }
    if (mode == FollowerMode::Emphasis)
    {
        double s = 0.0;
        if (!(m0 <= 1e-15))
        {
            const double ratio = clampTo(m1 / m0, 0.0, 1.0);
            s = ratio * ratio;
        }
        const double d = 1.0 - emphasisNorm;
        const double m = (1.0 - s) * d + std::pow(d, 0.75) * s;
        m0 = m0 + m * (std::pow(m0, 0.15) - m0);
        m1 = m1 + m * (std::pow(m1, 0.15) - m1);
    }

    const double drift = reductionSlowDb - reductionFastDb;
    const double gate = detectorShapeDb * drift < 0.0 ? detectorShapeDb : 0.0;
    const double adj = (reductionFastDb - r) * 0.1 + -0.0125 * drift + drift * 0.03 * gate;
    const double key = clampTo(f * p + (levelDb + (1.0 - emphasisNorm) * adj), levelTable[0], levelTable[4096]);

    // The transfer inverted: the gain where the table first reaches the key, linear between entries.
    std::size_t i = 0;
    while (i < 4096 && !(levelTable[i] >= key))
        ++i;
    double goal = gainTable[0];
    if (i > 0)
        goal = gainTable[i - 1]
            + (key - levelTable[i - 1]) / (levelTable[i] - levelTable[i - 1]) * (gainTable[i] - gainTable[i - 1]);

    const double a = 0.7437179690677084 * m0;
    const double b = 0.31542571903753885 * m1;
    const double wMedium = (1.0 - b) * a;
    const double wSlow = b;
    const double wFast = std::max(1.0 - wMedium - b, 0.0);

    releaseFast = onePole(releaseFast, goal, 0.012092266430015618, tickRate);
    releaseMedium = onePole(releaseMedium, goal, 0.10482958816257384, tickRate);
    releaseSlow = onePole(releaseSlow, goal, 1.0061180450076195, tickRate);

    outputDb = wFast * releaseFast + wMedium * releaseMedium + wSlow * releaseSlow;
    attackSeconds = 0.0;
    attacking = false;
    return outputDb;
}

// ---------------------------------------------------------------- envelope stage

void Envelope::reset(const LevelFrame& frame, double peak)
{
    const double p = clampTo(peak, 0.0, 1.0);
    programFollower.reset(frame.lowBandLevelDb, p);
    plainFollower.reset(frame.levelDb, p);
    emphasisFollower.reset(frame.emphasisLevelDb, p);
    staticReductionDb = staticReduction(p, frame.levelDb);
    result = { programFollower.outputDb + emphasisFollower.outputDb - plainFollower.outputDb, true, false,
               emphasisFollower.memoryFast };
    initialised = true;
}

// The Plain follower is subtracted: the Emphasis follower adds only what emphasis changes on
// top of the Program follower. All three hear the static reduction of the previous tick.
double Envelope::tick(const LevelFrame& frame, double peak, double emphasisNorm)
{
    const double p = clampTo(peak, 0.0, 1.0);
    const double e = clampTo(emphasisNorm, 0.0, 1.0);
    const double previous = staticReductionDb;
    staticReductionDb = staticReduction(p, frame.levelDb);
    FollowerDiagnostic program {};
    FollowerDiagnostic emphasis {};
    const double r0 = programFollower.process(frame.lowBandLevelDb, frame.crestDb, previous, p, 1.0,
                                              FollowerMode::Program, p < 0.4 ? 4.0 : 1.0, &program);
    const double r1 =
        plainFollower.process(frame.levelDb, frame.crestDb, previous, p, 1.0, FollowerMode::Plain, 1.0, nullptr);
    const double r2 = emphasisFollower.process(frame.emphasisLevelDb, frame.shapeDb, previous, p, e,
                                               FollowerMode::Emphasis, 1.0, &emphasis);
    result = { r2 + r0 - r1, true, program.aboveStatic, emphasis.memoryFast };
    return result.outputDb;
}

} // namespace quillon::reference
