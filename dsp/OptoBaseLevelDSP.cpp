// SPDX-License-Identifier: AGPL-3.0-or-later
// Base level meter: squares in a 255-slot ring read in place by a normalised Hann
// window, so each level costs one dot product and nothing moves.

#include "dsp/OptoBaseLevelDSP.h"

#include "dsp/ModelConstants.h"
#include "dsp/SamplePair.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace quillon
{
namespace
{

// 10^(staticCurveLowestLevelDb / 20): the lowest node of the static curve.
constexpr double lowestAmplitude = 0.0039810837522890885;

} // namespace

double addProducts(double sum, const double* a, const double* b, std::size_t n) noexcept
{
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2)
    {
        const SamplePair p = loadPair(a + i) * loadPair(b + i);
        sum += p[0];
        sum += p[1];
    }
    if (i < n)
        sum += a[i] * b[i];
    return sum;
}

void OptoBaseLevelDSP::prepare()
{
    State& m = state;
    double sum = 0.0;
    for (std::size_t i = 0; i < windowLength; ++i)
    {
        m.window[i] = std::cos((twoPi * static_cast<double>(i)) / 254.0) * -0.5 + 0.5;
        sum += m.window[i];
    }
    // A zero sum would leave NaN weights behind, so it counts as unusable too.
    if (!std::isfinite(sum) || !(sum > 0.0))
        throw std::runtime_error("OptoBaseLevelDSP Hann normalisation failed");
    for (double& weight : m.window)
        weight /= sum;
    m.floorAmplitude = lowestAmplitude;
    m.prepared = true;
    m.squareRing.fill(0.0);
    m.count = 0;
    m.anyLargeSquare = false;
    m.ready = true;
}

void OptoBaseLevelDSP::reset() noexcept
{
    state.squareRing.fill(0.0);
    state.count = 0;
    state.anyLargeSquare = false;
    state.ready = state.prepared;
}

double OptoBaseLevelDSP::centredLevel(std::uint64_t n) const noexcept
{
    const State& m = state;
    // Only the latest sample has its whole window in the ring.
    if (n < centreDelay || n + 1 != m.count)
        return std::nan("");
    // Sample n - 254 + i sits in slot (n + 1 + i) mod 255; samples before 0 are left out.
    const std::size_t first = n >= windowLength - 1 ? 0 : static_cast<std::size_t>(windowLength - 1 - n);
    // Two runs, up to the ring's end and from its start, in the window's order.
    const std::size_t startSlot = static_cast<std::size_t>((n + 1 + first) % windowLength);
    const std::size_t wrapAt = std::min(windowLength, first + (windowLength - startSlot));
    const double upToTheEnd =
        addProducts(0.0, m.window.data() + first, m.squareRing.data() + startSlot, wrapAt - first);
    const double sum = addProducts(upToTheEnd, m.window.data() + wrapAt, m.squareRing.data(), windowLength - wrapAt);
    // NaN from an overflowed square must survive both maxima so the caller sees it.
    const double power = sum < 0.0 ? 0.0 : sum;
    const double rootOfTwice = std::sqrt(2.0 * power);
    const double amplitude = rootOfTwice < m.floorAmplitude ? m.floorAmplitude : rootOfTwice;
    return 20.0 * std::log10(amplitude);
}

} // namespace quillon
