// SPDX-License-Identifier: AGPL-3.0-or-later
#include "dsp/OptoEnvelopeDSP.h"

// The Program follower tracks the level with the low-band offset, the Plain follower the
// calibrated level alone, the Emphasis follower the level with the emphasis correction.

#include "dsp/ModelConstants.h"
#include "dsp/StaticGainCurve.h"

#include <algorithm>

namespace quillon
{

namespace
{

constexpr double lowPeakAttackScale = 4.0;

} // namespace

void OptoEnvelopeDSP::reset(const EnvelopeFrame& frame, const EnvelopeControls& controls) noexcept
{
    State& s = state;
    const double p = std::clamp(controls.peak, 0.0, 1.0);
    s.programFollower.reset(frame.lowBandLevelDb, p);
    s.plainFollower.reset(frame.levelDb, p);
    s.emphasisFollower.reset(frame.emphasisLevelDb, p);
    s.staticReductionDb = staticReduction(p, frame.levelDb);
    s.outputDb = s.programFollower.outputDb + s.emphasisFollower.outputDb - s.plainFollower.outputDb;
    s.resultValid = true;
    s.programAboveStatic = false;
    s.emphasisMemoryFast = s.emphasisFollower.memoryFast;
    s.initialised = true;
}

double OptoEnvelopeDSP::tick(const EnvelopeFrame& frame, const EnvelopeControls& controls) noexcept
{
    State& s = state;
    const double p = std::clamp(controls.peak, 0.0, 1.0);
    const double e = std::clamp(controls.emphasisNorm, 0.0, 1.0);
    // The followers hear the reduction of the previous tick.
    const double previous = s.staticReductionDb;
    const double attackScale = p < 0.4 ? lowPeakAttackScale : 1.0;

    FollowerDiagnostic program;
    FollowerDiagnostic emphasis;
    const double r0 = s.programFollower.process(frame.lowBandLevelDb, frame.crestDb, previous, p, 1.0,
                                                FollowerMode::Program, attackScale, &program);
    // Without emphasis all three followers read the same curve: the first one's tables serve all.
    s.plainFollower.ensureTables(p, Follower::feedbackFraction(FollowerMode::Plain, 1.0), &s.programFollower);
    const double r1 =
        s.plainFollower.process(frame.levelDb, frame.crestDb, previous, p, 1.0, FollowerMode::Plain, 1.0, nullptr);
    // The Plain follower has just worked out staticReduction(p, levelDb) for this tick.
    s.staticReductionDb = s.plainFollower.reductionDb;
    s.emphasisFollower.ensureTables(p, Follower::feedbackFraction(FollowerMode::Emphasis, e), &s.programFollower);
    const double r2 = s.emphasisFollower.process(frame.emphasisLevelDb, frame.shapeDb, previous, p, e,
                                                 FollowerMode::Emphasis, 1.0, &emphasis);
    s.outputDb = r2 + r0 - r1;
    s.resultValid = true;
    s.programAboveStatic = program.aboveStatic;
    s.emphasisMemoryFast = emphasis.memoryFast;
    return s.outputDb;
}

void OptoEnvelopeDSP::prepare() noexcept
{
    for (Follower* follower : { &state.programFollower, &state.plainFollower, &state.emphasisFollower })
        follower->tickRate = envelopeTickRate;
    state.initialised = false;
}

} // namespace quillon
