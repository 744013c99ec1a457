// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Monotone piecewise-cubic (pchip) interpolation, written out step by step with the node
// derivatives derived afresh on every read. The reference engine reads every measured curve
// through it, and the dsp tests hold the engine's precomputed curves against it.

#include <array>
#include <cstddef>

namespace quillon::reference
{

// Which interval an x lying exactly on an interior node belongs to. The static gain surface
// starts the next interval there; every other curve ends the previous one. Either way the
// node's own value comes out.
enum class NodeSide
{
    Left,
    Right
};

// The curve through `count` points (3 to 18), constant beyond both ends; a NaN x gives NaN.
double pchip(const double* nodes, const double* values, std::size_t count, double x, NodeSide side = NodeSide::Left);

template <std::size_t N>
double pchip(const std::array<double, N>& nodes, const std::array<double, N>& values, double x,
             NodeSide side = NodeSide::Left)
{
    static_assert(N >= 3 && N <= 18, "the curves of the model have 3 to 18 nodes");
    return pchip(nodes.data(), values.data(), N, x, side);
}

} // namespace quillon::reference
