// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/LaneSums.h"

#include <cmath>
#include <cstring>

namespace quillon::level::conversation
{
namespace
{
using Floats = float __attribute__((vector_size(16)));
using Bits = std::int32_t __attribute__((vector_size(16)));

template <bool squares>
[[gnu::always_inline]] inline double term(float v)
{
    if constexpr (squares)
        return static_cast<double>(v) * v;
    else
        return std::isfinite(v) ? static_cast<double>(v) : 0.0;
}

template <bool squares>
[[gnu::always_inline]] inline void addInLanes(const float* v, std::int64_t count, std::int64_t first, Lanes& lanes)
{
    std::int64_t k = 0;
    // Up to the next place that lane 0 takes, one at a time...
    for (; k < count && ((first + k) & 3) != 0; ++k)
        lanes[(first + k) & 3] += term<squares>(v[k]);
    // ...then four at a time...
    Lanes sums = lanes;
    for (; k + 4 <= count; k += 4)
    {
        Floats four;
        std::memcpy(&four, v + k, sizeof four);
        if constexpr (squares)
        {
            const Lanes d = __builtin_convertvector(four, Lanes);
            sums += d * d;
        }
        else
        {
            // A value is finite where its magnitude's bits are under infinity's.
            // (A cast between vectors of one size keeps their bits.)
            const Bits bits = (Bits)four;
            const Bits finite = (bits & 0x7fffffff) < 0x7f800000;
            sums += __builtin_convertvector((Floats)(bits & finite), Lanes);
        }
    }
    lanes = sums;
    // ...and the rest.
    for (; k < count; ++k)
        lanes[(first + k) & 3] += term<squares>(v[k]);
}
} // namespace

// Built for AVX, whose registers hold the four lanes at once, and for SSE2.
__attribute__((target_clones("avx", "default"))) void addFiniteInLanes(const float* values, std::int64_t count,
                                                                       std::int64_t first, Lanes& lanes)
{
    addInLanes<false>(values, count, first, lanes);
}

__attribute__((target_clones("avx", "default"))) void finiteMeans(const float* values, std::int64_t groups,
                                                                  int groupValues, float* means)
{
    for (std::int64_t g = 0; g < groups; ++g)
    {
        Lanes lanes {};
        addInLanes<false>(values + g * groupValues, groupValues, 0, lanes);
        means[g] = static_cast<float>(laneTotal(lanes) / static_cast<double>(groupValues));
    }
}

__attribute__((target_clones("avx", "default"))) void addSquaresInLanes(const float* values, std::int64_t count,
                                                                        std::int64_t first, Lanes& lanes)
{
    addInLanes<true>(values, count, first, lanes);
}

} // namespace quillon::level::conversation
