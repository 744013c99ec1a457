// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/conversation/GainCurve.h"

#include <vector>

namespace quillon::level::conversation
{

struct SharingSettings
{
    double floorDb = 15.0;     // no track comes down further than this
    double lookAheadMs = 20.0; // a rise in level takes effect this early
    double releaseDb = 1.0;    // per frame: how fast a track's level is taken to fall
};

// The other way of lowering idle microphones, kept in the bench to compare with IdleGains
// (planEpisode takes it as PlanSettings::lowering): each track's
// gain is its share of the power of all tracks (in dB: its level against the level of their
// sum), from each track's voice power after its level gain, held (falling by `releaseDb` a frame)
// and read `lookAheadMs` early, and never below -floorDb. With one person talking, their share
// is near 1 and the others' near the bleed; in a pause or an overlap the tracks share alike,
// so the sum of the tracks' noise stays that of one.
std::vector<GainCurve> sharedGains(const std::vector<const std::vector<float>*>& voicePower,
                                   const std::vector<double>& levelGainsDb, const SharingSettings& settings = {});

} // namespace quillon::level::conversation
