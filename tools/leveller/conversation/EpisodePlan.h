// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What an episode's mix applies to each track, worked out from every track's levels: who
// speaks when, each person's speech level and the gain to the common level, each idle
// microphone's lowering, and each music bed's ducking, as one gain curve per track.

#include "tools/leveller/conversation/ActivityMap.h"
#include "tools/leveller/conversation/GainCurve.h"
#include "tools/leveller/conversation/IdleGains.h"
#include "tools/leveller/conversation/MusicDucking.h"
#include "tools/leveller/conversation/TrackLevels.h"

#include <functional>
#include <memory>
#include <vector>

namespace quillon::level::conversation
{

// How idle microphones come down: gated (the default, by measurement) or not at all.
enum class IdleMode
{
    gate,
    none
};

// Each speech track's lowering from the tracks' voice power and their gains to the common level.
using Lowering = std::function<std::vector<GainCurve>(const std::vector<const std::vector<float>*>& voicePower,
                                                      const std::vector<double>& levelGainsDb)>;

struct PlanSettings
{
    IdleMode idleMode = IdleMode::gate;
    Lowering lowering; // where set, instead of idleMode: another way, to compare (the bench's)
    IdleSettings idle;
    DuckingSettings ducking;
};

struct EpisodePlan
{
    std::unique_ptr<ActivityMap> map;
    std::vector<double> speechLufs;       // each speech track's speech level; -inf: no speech, left out
    std::vector<double> levelGainsDb;     // to the common speech level
    std::vector<double> loweredDb;        // the mean lowering while idle
    std::vector<GainCurve> speech, music; // each track's whole gain, level and lowering in one
};

// One speech track's frames, lined up: its voice power as its microphone heard it (who speaks
// when is judged on that, where the other voices' bleed stands as far down as it was recorded)
// and its K-weighted energy as levelled (each person's speech level is read on that).
struct SpeechFrames
{
    const std::vector<float>* voicePower;
    const std::vector<float>* loudnessEnergy;
};

EpisodePlan planEpisode(const std::vector<SpeechFrames>& speech, std::size_t musicBeds,
                        const PlanSettings& settings = {});

} // namespace quillon::level::conversation
