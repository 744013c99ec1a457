// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

namespace quillon::level::conversation
{

// The loudness of a person's speech in LUFS: BS.1770's gated integration (400 ms blocks every
// 100 ms, the -70 LUFS absolute and the -10 LU relative gate) over the blocks that lie wholly in
// stretches where the activity map has that track active. So the other people's turns, the
// bleed and the pauses count nowhere. -inf when no such block passes the gates.
double speechLoudness(const std::vector<float>& loudnessEnergy, const std::vector<std::uint8_t>& active);

// The gain in dB that brings each track to the tracks' common speech level (the mean of their
// levels), so that every person is as loud as the others; 0 for a track with no level.
std::vector<double> commonLevelGains(const std::vector<double>& speechLufs);

} // namespace quillon::level::conversation
