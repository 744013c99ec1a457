// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A small, fast random generator (xorshift64) whose sequence depends on nothing but its
// seed, so a test signal or a run of parameter changes comes out the same on every machine.

#include <cstdint>

namespace quillon::signals
{

class SeededRandom
{
public:
    // The seed must not be zero: xorshift never leaves the zero state.
    explicit SeededRandom(std::uint64_t seed) noexcept : state(seed) {}

    std::uint64_t next() noexcept
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }

    // In [0, 1), from the top 53 bits.
    double unit() noexcept { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    // In [-1, 1).
    double bipolar() noexcept { return 2.0 * unit() - 1.0; }
    // In [0, 1), from the top 24 bits.
    float unitFloat() noexcept { return static_cast<float>(next() >> 40) / 16777216.0f; }

private:
    std::uint64_t state;
};

} // namespace quillon::signals
