// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Sums over a stream of interleaved float values in four lanes, a value's lane being its place
// in the stream modulo 4: four additions that never wait on each other, where one running sum
// waits on every addition before it. Chunks of any size sum alike, given each one's place.

#include <cstdint>

namespace quillon::level::conversation
{

using Lanes = double __attribute__((vector_size(32)));

// The lanes' total, in one fixed order.
inline double laneTotal(const Lanes& lanes) { return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]); }

// Adds `count` values, the first at place `first` in the stream; a NaN or infinite value adds 0.
void addFiniteInLanes(const float* values, std::int64_t count, std::int64_t first, Lanes& lanes);
// The mean of each of `groups` groups of `groupValues` values (a multiple of 4), in a stream
// whose places start at 0 with each group: laneTotal over the group's count, as a float.
void finiteMeans(const float* values, std::int64_t groups, int groupValues, float* means);
// Adds the squares of `count` values, the first at place `first` in the stream.
void addSquaresInLanes(const float* values, std::int64_t count, std::int64_t first, Lanes& lanes);

} // namespace quillon::level::conversation
