// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/EpisodePlan.h"

#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/conversation/SpeechLevel.h"

#include <cmath>

namespace quillon::level::conversation
{

namespace
{
// The idle microphones together, not each alone, stay the set depth under the one that is open:
// each comes down by 10 log10 of their number more. Their room tone and their share of the
// speaker's voice (bleed, which adds in step with the voice itself) then stay as far under it
// with eight people as with two.
IdleSettings idleFor(const std::vector<double>& speechLufs, IdleSettings idle)
{
    int speaking = 0;
    for (double level : speechLufs)
        speaking += std::isfinite(level);
    if (speaking > 2 && idle.depthDb > 0.0)
        idle.depthDb += 10.0 * std::log10(static_cast<double>(speaking - 1));
    return idle;
}
} // namespace

EpisodePlan planEpisode(const std::vector<SpeechFrames>& speech, std::size_t musicBeds, const PlanSettings& settings)
{
    EpisodePlan p;
    std::vector<const std::vector<float>*> voice;
    for (const auto& frames : speech)
        voice.push_back(frames.voicePower);
    p.map = std::make_unique<ActivityMap>(voice);
    for (std::size_t t = 0; t < speech.size(); ++t)
    {
        // Over the person's turns alone where there are any: where two talk at once, each
        // microphone also holds the other's voice.
        const auto& own = p.map->track(static_cast<int>(t));
        std::vector<std::uint8_t> alone = own;
        for (std::size_t other = 0; other < speech.size(); ++other)
            if (other != t)
                for (std::size_t f = 0; f < alone.size(); ++f)
                    alone[f] = alone[f] && !p.map->track(static_cast<int>(other))[f];
        const double level = speechLoudness(*speech[t].loudnessEnergy, alone);
        p.speechLufs.push_back(std::isfinite(level) ? level : speechLoudness(*speech[t].loudnessEnergy, own));
    }
    p.levelGainsDb = commonLevelGains(p.speechLufs);
    if (settings.lowering)
        p.speech = settings.lowering(voice, p.levelGainsDb);
    else if (settings.idleMode == IdleMode::gate)
        p.speech = idleGains(*p.map, idleFor(p.speechLufs, settings.idle));
    else
        p.speech.assign(speech.size(), GainCurve());
    for (std::size_t t = 0; t < speech.size(); ++t)
    {
        p.loweredDb.push_back(meanLoweringDb(p.speech[t], *p.map, static_cast<int>(t)));
        // A track with no speech level has nothing to bring to the common level: it is left out.
        p.speech[t].scale(std::isfinite(p.speechLufs[t]) ? dbToGain(p.levelGainsDb[t]) : 0.0);
    }
    p.music.assign(musicBeds, musicDucking(p.map->anyone(), settings.ducking));
    return p;
}

} // namespace quillon::level::conversation
