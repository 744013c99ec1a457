// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/GainChoice.h"

#include <cmath>

namespace quillon::level
{

GainChoice chooseGain(const Delivery& d, double reading, double truePeakDb)
{
    if (!d.target)
        return { 0.0, "none" };
    if (!std::isfinite(reading))
        return { 0.0, "silent" };
    GainChoice choice { *d.target - reading, "target" };
    if (d.ceiling && std::isfinite(truePeakDb) && truePeakDb + choice.gainDb > *d.ceiling)
        choice = { *d.ceiling - truePeakDb, "ceiling" };
    return choice;
}

} // namespace quillon::level
