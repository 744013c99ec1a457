// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The level the static gain curve is read at: a centred, Hann-weighted RMS over 255
// samples, scaled so that a sine reads its peak amplitude, in dB, 127 samples late.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace quillon
{

class OptoBaseLevelDSP
{
public:
    static constexpr std::size_t windowLength = 255;
    // A level belongs to the centre of its window, the sample this many before the newest.
    static constexpr std::uint64_t centreDelay = (windowLength - 1) / 2;
    static_assert(centreDelay == 127);

    // Builds the normalised window and clears the history.
    // Throws std::runtime_error("OptoBaseLevelDSP Hann normalisation failed").
    void prepare();
    // Clears the history; ready again if prepared.
    void reset() noexcept;

    // Takes the next input sample.
    void push(double input) noexcept
    {
        const double square = input * input;
        state.squareRing[state.count % windowLength] = square;
        // Written so that a NaN square counts as large too.
        if (!(square < largeSquare))
        {
            state.lastLargeSquare = state.count;
            state.anyLargeSquare = true;
        }
        state.count += 1;
    }

    // Level in dB centred on sample n - centreDelay, where n = count() - 1 (the latest sample)
    // and n >= centreDelay; never below staticCurveLowestLevelDb. NaN for any other n, and
    // not finite when an input's square overflowed.
    double centredLevel(std::uint64_t n) const noexcept;

    // False when centredLevel(n) is certainly finite: no square in its window is infinite or
    // large enough (DBL_MAX / 4 or more) for the doubled weighted sum to overflow. Lets the
    // caller skip levels it never reads without missing one that would fail.
    bool mayBeNonFinite(std::uint64_t n) const noexcept
    {
        // The window of n holds samples n - 254 to n.
        return state.anyLargeSquare && state.lastLargeSquare + (windowLength - 1) >= n;
    }

    std::uint64_t count() const noexcept { return state.count; }
    bool isPrepared() const noexcept { return state.prepared; }
    bool isReady() const noexcept { return state.ready; }
    void markNotReady() noexcept { state.ready = false; }

private:
    // Below this every weighted sum of squares (the weights add up to 1) stays under
    // DBL_MAX / 2, so twice the sum is finite and so is the level.
    static constexpr double largeSquare = std::numeric_limits<double>::max() / 4.0;

    struct State
    {
        std::array<double, windowLength> squareRing {};
        std::array<double, windowLength> window {};
        std::uint64_t count = 0;
        // Sample index of the latest square at or above largeSquare, when there is one.
        std::uint64_t lastLargeSquare = 0;
        bool anyLargeSquare = false;
        double floorAmplitude = 0.0;
        bool prepared = false;
        bool ready = false;
    };

    State state;
};

// The meter's dot product: sum + a[0] b[0] + a[1] b[1] + ... + a[n-1] b[n-1], added in that
// order, with the products formed two at a time, each exactly as alone.
double addProducts(double sum, const double* a, const double* b, std::size_t n) noexcept;

} // namespace quillon
