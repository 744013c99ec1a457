// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The rate the plug-in models at, as the leveller counts samples: every file is levelled, and
// every conversation analysed and mixed, at it.

#include "dsp/ModelConstants.h"

namespace quillon::level
{

inline constexpr int engineRate = static_cast<int>(modelSampleRate);
static_assert(engineRate == modelSampleRate, "the model's rate is a whole number of hertz");

} // namespace quillon::level
