// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/bench/GainSharing.h"

#include "tools/leveller/conversation/Frames.h"

#include <algorithm>
#include <cmath>

namespace quillon::level::conversation
{

// Levels are per-frame powers, the longest track setting the length; shorter tracks read as silent
// past their end.
std::vector<GainCurve> sharedGains(const std::vector<const std::vector<float>*>& voicePower,
                                   const std::vector<double>& levelGainsDb, const SharingSettings& settings)
{
    const auto tracks = voicePower.size();
    std::size_t length = 0;
    for (const auto* power : voicePower)
        length = std::max(length, power->size());
    // With 10 ms frames the 20 ms default looks 2 frames ahead; `release` is a power factor, about
    // 0.79 for 1 dB.
    const auto ahead = static_cast<std::size_t>(std::ceil(settings.lookAheadMs / 1000.0 * framesPerSecond));
    const double release = dbToPower(-settings.releaseDb);

    // Each track's level as it reaches the mix, held, then read `ahead` frames early (the
    // greatest over the frames to come).
    std::vector<std::vector<double>> level(tracks, std::vector<double>(length, 0.0));
    for (std::size_t t = 0; t < tracks; ++t)
    {
        const double gain = dbToPower(levelGainsDb[t]);
        const auto& power = *voicePower[t];
        double held = 0.0;
        for (std::size_t f = 0; f < length; ++f)
            level[t][f] = held = std::max(f < power.size() ? gain * power[f] : 0.0, held * release);
        for (std::size_t f = 0; f < length; ++f)
            for (std::size_t k = 1; k <= ahead && f + k < length; ++k)
                level[t][f] = std::max(level[t][f], level[t][f + k]);
    }

    const double floor = dbToGain(-settings.floorDb);
    std::vector<GainCurve> curves(tracks);
    for (std::size_t f = 0; f < length; ++f)
    {
        double sum = 0.0;
        for (std::size_t t = 0; t < tracks; ++t)
            sum += level[t][f];
        // Each frame's gain at its middle, straight lines between.
        const auto middle = framesToSamples(static_cast<std::int64_t>(f)) + frameLength / 2;
        for (std::size_t t = 0; t < tracks; ++t)
        {
            // When all tracks are silent they share alike. The root turns a power share into an
            // amplitude gain: powers 9 and 1 give gains 0.95 and 0.32, both above the 15 dB floor
            // of about 0.18.
            const double share = sum > 0.0 ? level[t][f] / sum : 1.0 / static_cast<double>(tracks);
            const double gain = std::max(floor, std::sqrt(share));
            // Pins the curve's start at sample 0, before the first frame's middle.
            if (f == 0)
                curves[t].to(0, gain);
            curves[t].to(middle, gain, GainCurve::Shape::straight);
        }
    }
    return curves;
}

} // namespace quillon::level::conversation
