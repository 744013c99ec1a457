// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <xmmintrin.h>

namespace quillon::level
{

// While it lives, values a filter makes below the smallest normal double become zero, as
// libebur128 makes them on x86-64 through the processor's flush-to-zero mode: a recursive
// filter rings on for seconds after a click or into digital silence, and subnormal arithmetic
// is many times slower. Only a measuring filter runs so, never the plug-in's own arithmetic.
#if !defined(__SSE2_MATH__)
#error "the measuring filters flush as libebur128 does with SSE2 arithmetic (x86-64)"
#endif
class FlushToZero
{
public:
    FlushToZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | _MM_FLUSH_ZERO_ON); }
    ~FlushToZero() { _mm_setcsr(saved); }
    FlushToZero(const FlushToZero&) = delete;
    FlushToZero& operator=(const FlushToZero&) = delete;

private:
    unsigned saved;
};

} // namespace quillon::level
