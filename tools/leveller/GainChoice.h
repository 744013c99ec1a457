// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The one static gain a file's levelled audio gets on its way out.

#include "tools/leveller/Delivery.h"

#include <string>

namespace quillon::level
{

struct GainChoice
{
    double gainDb = 0.0;
    std::string bound; // what set it: "target", "ceiling", "silent" or "none"
};

// The target minus the levelled audio's reading, lowered where needed so that its true peak
// stays at or below the ceiling.
GainChoice chooseGain(const Delivery& delivery, double reading, double truePeakDb);

} // namespace quillon::level
