// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/MusicDucking.h"

#include "tools/leveller/conversation/Frames.h"

namespace quillon::level::conversation
{

// Each run of speech frames becomes a stretch held `holdMs` past its last frame. The curve fades
// down over `downMs` before the stretch and up over `upMs` after it, at the ducked gain inside and
// 1 outside.
GainCurve musicDucking(const std::vector<std::uint8_t>& anyoneSpeaks, const DuckingSettings& settings)
{
    const auto speech = GainCurve::stretchesOf(anyoneSpeaks, 0, msToSamples(settings.holdMs),
                                               msToSamples(settings.downMs), msToSamples(settings.upMs));
    return GainCurve::ofStretches(speech, dbToGain(-settings.depthDb), 1.0);
}

} // namespace quillon::level::conversation
