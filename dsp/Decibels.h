// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Decibels to gain and to power, and power back to decibels, written once for the model and
// every tool. Each is the one call its literal form makes, so a caller gets the very same double.

#include <cmath>

namespace quillon
{

inline double dbToGain(double db) { return std::pow(10.0, db / 20.0); }
inline double dbToPower(double db) { return std::pow(10.0, db / 10.0); }
inline double powerToDb(double power) { return 10.0 * std::log10(power); }

} // namespace quillon
