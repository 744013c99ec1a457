// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/conversation/ActivityMap.h"
#include "tools/leveller/conversation/GainCurve.h"

#include <vector>

namespace quillon::level::conversation
{

struct IdleSettings
{
    double depthDb = 15.0;    // how far an idle microphone comes down
    double lookAheadMs = 20.; // fully open this long before a stretch's first frame
    double openMs = 20.0;     // the ramp up, before that
    double closeMs = 150.0;   // the ramp down, after the stretch (and its hold) ends
    // Through a pause, whoever spoke last stays open until someone else starts, so the room
    // tone does not drop out between turns and come back with the next voice.
    bool lastSpeakerStaysOpen = true;
};

// Each speech track's gain: 1 while its person speaks (and, by default, through the pause after
// they stop until someone else starts), `depthDb` down otherwise, with smooth ramps that are
// fully open before a turn's first syllable. A single track, or any track alone in the
// conversation, is never lowered.
std::vector<GainCurve> idleGains(const ActivityMap& map, const IdleSettings& settings = {});

// How far a track was lowered while idle, for the report: the mean of its gain in dB over the
// frames where another track is active and it is not (0 when there are none).
double meanLoweringDb(const GainCurve& gain, const ActivityMap& map, int track);

} // namespace quillon::level::conversation
