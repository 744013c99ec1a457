// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The conversation's analysis runs on 10 ms frames of 48 kHz audio: short enough to place a
// syllable's onset, long enough for a level to mean something.
#include <cmath>
#include <cstdint>

namespace quillon::level::conversation
{

constexpr int sampleRate = 48000;
constexpr int frameLength = 480;
constexpr int framesPerSecond = sampleRate / frameLength;

constexpr std::int64_t framesToSamples(std::int64_t frames) { return frames * frameLength; }
inline std::int64_t msToSamples(double ms) { return std::llround(ms * sampleRate / 1000.0); }

inline double powerToDb(double power) { return 10.0 * std::log10(power); }
inline double dbToPower(double db) { return std::pow(10.0, db / 10.0); }
inline double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

} // namespace quillon::level::conversation
