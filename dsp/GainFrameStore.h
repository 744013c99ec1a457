// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The last two gain frames the model delivered, and the gain of any sample between them,
// interpolated in dB.

#include "dsp/Decibels.h"
#include "dsp/ModelConstants.h"

#include <cmath>
#include <cstdint>

namespace quillon
{

class GainFrameStore
{
public:
    void clear() noexcept { *this = GainFrameStore {}; }

    // Takes the frame at `index`; false when it does not come after the newest one stored.
    bool store(std::uint64_t index, double gainDb) noexcept
    {
        if (!olderValid)
        {
            older = { index, gainDb };
            olderValid = true;
            return true;
        }
        const Frame& newest = newerValid ? newer : older;
        if (index <= newest.index)
            return false;
        if (newerValid)
            older = newer;
        newer = { index, gainDb };
        newerValid = true;
        pairUsable = newer.index - older.index == gainFrameInterval;
        rise = newer.gainDb - older.gainDb;
        return true;
    }

    // The gain in dB of sample d; false unless d lies within a stored pair 24 samples apart.
    bool gainDbAt(std::uint64_t d, double& gainDb) const noexcept
    {
        // Past the newer frame, or (wrapping round) before the older one.
        const std::uint64_t fromOlder = d - older.index;
        if (!pairUsable || fromOlder > gainFrameInterval)
            return false;
        const double t = static_cast<double>(fromOlder) / static_cast<double>(gainFrameInterval);
        gainDb = rise * t + older.gainDb;
        return true;
    }

    // The linear gain of sample d, 10^(dB / 20) x makeupGain; false without a pair around d or
    // when a value on the way is not finite.
    bool linearGainAt(std::uint64_t d, double makeupGain, double& gain) const noexcept
    {
        double gainDb = 0.0;
        if (!gainDbAt(d, gainDb) || !std::isfinite(gainDb) || !std::isfinite(makeupGain))
            return false;
        gain = dbToGain(gainDb) * makeupGain;
        return std::isfinite(gain);
    }

private:
    struct Frame
    {
        std::uint64_t index = 0;
        double gainDb = 0.0;
    };

    Frame older;
    Frame newer;
    bool olderValid = false;
    bool newerValid = false;
    // Both frames stored, 24 samples apart; and the newer's gain less the older's. Worked out
    // when a frame arrives rather than for each of the 24 samples that read them.
    bool pairUsable = false;
    double rise = 0.0;
};

} // namespace quillon
