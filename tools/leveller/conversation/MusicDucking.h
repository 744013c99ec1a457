// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/conversation/GainCurve.h"

#include <cstdint>
#include <vector>

namespace quillon::level::conversation
{

struct DuckingSettings
{
    double depthDb = 12.0;  // how far the music comes down under speech
    double downMs = 500.0;  // the fade down, over by the time the first word starts
    double holdMs = 1000.0; // after the last word, before the music comes back
    double upMs = 1000.0;   // the fade up
};

// A music bed's gain from the activity map's "anyone speaks" (ActivityMap::anyone): down by
// the depth while anyone speaks, faded down before the first word, and up again in a pause
// once it has lasted the hold. A pause shorter than the hold and both fades keeps the music
// down, so it does not pump between sentences.
GainCurve musicDucking(const std::vector<std::uint8_t>& anyoneSpeaks, const DuckingSettings& settings = {});

} // namespace quillon::level::conversation
