// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The envelope stage: three followers turn each tick's calibrated detector levels into
// the cell gain. The Emphasis follower adds only what emphasis changes on top of the
// Program follower, so the output is emphasis + program - plain.

#include "dsp/DetectorFrames.h"
#include "dsp/Follower.h"

namespace quillon
{

// A tick's input: the five values of the detector's level frame.
using EnvelopeFrame = DetectorLevelFrame;

// Normalised Peak Reduction (all a reset reads) and Emphasis (1 means none).
struct EnvelopeControls
{
    double peak;
    double emphasisNorm;
};

class OptoEnvelopeDSP
{
public:
    // Back to the envelope tick rate (2000 a second), waiting for a reset.
    void prepare() noexcept;
    // Seeds every follower with the steady state of this frame.
    void reset(const EnvelopeFrame& frame, const EnvelopeControls& controls) noexcept;
    // One tick of all three followers; returns the new output in dB. Needs a reset first.
    double tick(const EnvelopeFrame& frame, const EnvelopeControls& controls) noexcept;

    double outputDb() const noexcept { return state.outputDb; }
    double staticReductionDb() const noexcept { return state.staticReductionDb; }
    bool resultValid() const noexcept { return state.resultValid; }
    // The Program follower's last tick was an attack tick.
    bool programAboveStatic() const noexcept { return state.programAboveStatic; }
    // The Emphasis follower's fast reduction memory after its last tick or reset.
    double emphasisMemoryFast() const noexcept { return state.emphasisMemoryFast; }
    bool isInitialised() const noexcept { return state.initialised; }

    const Follower& programFollower() const noexcept { return state.programFollower; }
    const Follower& plainFollower() const noexcept { return state.plainFollower; }
    const Follower& emphasisFollower() const noexcept { return state.emphasisFollower; }

private:
    struct State
    {
        Follower programFollower;
        Follower plainFollower;
        Follower emphasisFollower;
        double staticReductionDb = 0.0;
        double outputDb = 0.0;
        bool resultValid = false;
        bool programAboveStatic = false;
        double emphasisMemoryFast = 0.0;
        bool initialised = false;
    };

    State state;
};

} // namespace quillon
