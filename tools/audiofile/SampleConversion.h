// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Float samples to integers and back, rounded and clipped as the tools always wrote them
// (earlier releases through libsndfile), so that a file levelled again keeps its samples.
#include <cmath>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace quillon::audio
{

// lrintf: to the nearest integer, halves to even (the default rounding mode). On x86-64 as the
// one instruction that lrintf is there, inline.
inline long roundToLong(float x)
{
#if defined(__x86_64__)
    return _mm_cvtss_si64(_mm_set_ss(x));
#else
    return std::lrintf(x);
#endif
}

// WAV and AIFF: the sample scaled to 32 bits and rounded there, then cut to `bits` (the
// low bits dropped, rounding towards minus infinity at the depth written).
inline std::int32_t toPcmInteger(float x, int bits)
{
    const float scaled = x * 2147483648.0f;
    std::int64_t full = 0;
    if (scaled >= 2147483647.0f)
        full = 2147483647;
    else if (scaled <= -2147483648.0f)
        full = -2147483648LL;
    else
        full = roundToLong(scaled);
    return static_cast<std::int32_t>(full >> (32 - bits));
}

// FLAC and ALAC: the sample scaled to `bits` and rounded to the nearest step.
inline std::int32_t toFlacInteger(float x, int bits)
{
    const auto top = static_cast<float>((std::int64_t { 1 } << (bits - 1)) - 1);
    const auto bottom = -static_cast<float>(std::int64_t { 1 } << (bits - 1));
    const float scaled = x * static_cast<float>(std::int64_t { 1 } << (bits - 1));
    if (scaled >= top)
        return static_cast<std::int32_t>(top);
    if (scaled <= bottom)
        return static_cast<std::int32_t>(bottom);
    return static_cast<std::int32_t>(roundToLong(scaled));
}

// toFlacInteger of `n` samples, each held in the top `bits` of 32 (FFmpeg's way), four at a
// time where the processor can: clipped to the depth's range, rounded halves to even, and NaN
// to 0 as lrintf's "no integer" becomes when cut to 32 bits.
inline void toFlacIntegers(const float* x, std::size_t n, int bits, std::int32_t* out)
{
    std::size_t i = 0;
#if defined(__x86_64__)
    if (bits <= 24)
    {
        const __m128 scale = _mm_set1_ps(static_cast<float>(std::int64_t { 1 } << (bits - 1)));
        const __m128 top = _mm_set1_ps(static_cast<float>((std::int64_t { 1 } << (bits - 1)) - 1));
        const __m128 bottom = _mm_set1_ps(-static_cast<float>(std::int64_t { 1 } << (bits - 1)));
        const __m128i shift = _mm_cvtsi32_si128(32 - bits);
        for (; i + 4 <= n; i += 4)
        {
            const __m128 scaled = _mm_mul_ps(_mm_loadu_ps(x + i), scale);
            const __m128 clipped = _mm_min_ps(_mm_max_ps(scaled, bottom), top);
            const __m128i whole =
                _mm_and_si128(_mm_cvtps_epi32(clipped), _mm_castps_si128(_mm_cmpord_ps(scaled, scaled)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sll_epi32(whole, shift));
        }
    }
#endif
    for (; i < n; ++i)
        out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(toFlacInteger(x[i], bits)) << (32 - bits));
}

// An integer sample held in the top bits of 32 (FFmpeg's and libsndfile's way) as a float
// from -1 to 1; exact for depths up to 24 bits.
inline float fromInteger32(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }

} // namespace quillon::audio
