// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The detector's 256-point forward transform (radix 2, decimation in time, unnormalised),
// on real and imaginary parts held apart so that the butterflies run two at a time. Every
// product is the one the complex type forms, including its rules for infinities and NaN.

#include <array>
#include <cstddef>

namespace quillon
{

constexpr std::size_t transformLength = 256;

// Transforms re + i im in place. Afterwards bins 0 to lastBin (at most 127) hold the
// transform; the entries above are left as scratch, since the last stage computes only the
// bins asked for.
void forwardTransform(std::array<double, transformLength>& re, std::array<double, transformLength>& im,
                      std::size_t lastBin) noexcept;

// The same transform of a real input, written to re and im: bins 0 to lastBin as
// forwardTransform gives them for that input with im all +0, up to the sign of a zero part
// (so the same powers). Where the input is tame the first two stages, whose products are by 1
// and by zero imaginary parts, are worked out on the real parts alone, and the butterflies
// run two at a time; elsewhere it is forwardTransform itself.
void forwardTransformOfReal(const std::array<double, transformLength>& input, std::array<double, transformLength>& re,
                            std::array<double, transformLength>& im, std::size_t lastBin) noexcept;

} // namespace quillon
