// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The two channels of a stereo frame side by side, in one SSE2 register. An operation on a
// pair is the same IEEE operation on each channel, rounded the same way, so a pair computes
// bit for bit what two passes over the channels compute, in one. Arithmetic uses the
// compiler's vector operators; the few tests below use the SSE2 compares directly (left to
// itself the compiler turns their masks back into per-channel branches). Without SSE2 the
// compiler's generic vectors do the same, channel by channel.

#include <cfloat>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillon
{

using SamplePair = double __attribute__((vector_size(16)));

// Two neighbouring doubles of an array as a pair, and back, wherever they lie.
inline SamplePair loadPair(const double* p) noexcept
{
    SamplePair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void storePair(double* p, SamplePair v) noexcept { std::memcpy(p, &v, sizeof v); }

#if defined(__SSE2__)

// |v| in each channel: the sign bit cleared, which is what std::fabs does.
inline SamplePair magnitude(SamplePair v) noexcept
{
    return _mm_and_pd(v, _mm_castsi128_pd(_mm_set1_epi64x(INT64_MAX)));
}

// Each channel that is infinite or NaN becomes +0.0; the others keep their value.
inline SamplePair zeroUnlessFinite(SamplePair v) noexcept
{
    return _mm_and_pd(v, _mm_cmple_pd(magnitude(v), _mm_set1_pd(DBL_MAX)));
}

inline bool bothFinite(SamplePair v) noexcept
{
    return _mm_movemask_pd(_mm_cmple_pd(magnitude(v), _mm_set1_pd(DBL_MAX))) == 3;
}

// Each channel that is not zero and smaller in magnitude than `smallest` becomes +0.0. The
// compares are the ones a scalar test makes, so they read a subnormal as zero exactly when
// it does (with denormals-are-zero set).
inline SamplePair zeroIfBelow(SamplePair v, double smallest) noexcept
{
    const __m128d tiny =
        _mm_and_pd(_mm_cmpneq_pd(v, _mm_setzero_pd()), _mm_cmplt_pd(magnitude(v), _mm_set1_pd(smallest)));
    return _mm_andnot_pd(tiny, v);
}

#else

using PairMask = std::int64_t __attribute__((vector_size(16)));

inline SamplePair magnitude(SamplePair v) noexcept
{
    return (SamplePair)((PairMask)v & PairMask { INT64_MAX, INT64_MAX });
}

inline SamplePair zeroUnlessFinite(SamplePair v) noexcept
{
    return (SamplePair)((PairMask)v & (magnitude(v) <= DBL_MAX));
}

inline bool bothFinite(SamplePair v) noexcept
{
    const PairMask finite = magnitude(v) <= DBL_MAX;
    return (finite[0] & finite[1]) != 0;
}

inline SamplePair zeroIfBelow(SamplePair v, double smallest) noexcept
{
    return (SamplePair)((PairMask)v & ~((v != 0.0) & (magnitude(v) < smallest)));
}

#endif

} // namespace quillon
