#pragma once

// The level the static gain curve is read at: a centred, Hann-weighted RMS over 255
// samples, scaled so that a sine reads its peak amplitude, in dB, 127 samples late.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace quillon
{

class OptoBaseLevelDSP
{
public:
    static constexpr std::size_t windowLength = 255;

    // The meter's one record. Its per-sample step is inline, for the gain model's loop.
    struct State
    {
        // Below this every weighted sum of squares (the weights add up to 1) stays under
        // DBL_MAX / 2, so twice the sum is finite and so is the level.
        static constexpr double largeSquare = std::numeric_limits<double>::max() / 4.0;

        std::array<double, windowLength> squareRing {};
        std::array<double, windowLength> window {};
        std::uint64_t count = 0;
        // Sample index of the latest square at or above largeSquare, when there is one.
        std::uint64_t lastLargeSquare = 0;
        bool anyLargeSquare = false;
        double floorAmplitude = 0.0;
        bool prepared = false;
        bool ready = false;

        void push(double input) noexcept
        {
            const double square = input * input;
            squareRing[count % windowLength] = square;
            // Written so that a NaN square counts as large too.
            if (!(square < largeSquare))
            {
                lastLargeSquare = count;
                anyLargeSquare = true;
            }
            count += 1;
        }

        bool mayBeNonFinite(std::uint64_t n) const noexcept
        {
            // The window of n holds samples n - 254 to n.
            return anyLargeSquare && lastLargeSquare + (windowLength - 1) >= n;
        }

        double centredLevel(std::uint64_t n) const noexcept;
    };

    OptoBaseLevelDSP();
    ~OptoBaseLevelDSP();
    OptoBaseLevelDSP(const OptoBaseLevelDSP&) = delete;
    OptoBaseLevelDSP& operator=(const OptoBaseLevelDSP&) = delete;

    // Builds the normalised window and clears the history.
    // Throws std::runtime_error("OptoBaseLevelDSP Hann normalisation failed").
    void prepare();
    // Clears the history; ready again if prepared.
    void reset() noexcept;
    // Takes the next input sample.
    void push(double input) noexcept { state->push(input); }
    // Level in dB centred on sample n - 127, where n = count() - 1 (the latest sample)
    // and n >= 127; never below staticCurveLowestLevelDb. NaN for any other n, and
    // not finite when an input's square overflowed.
    double centredLevel(std::uint64_t n) const noexcept { return state->centredLevel(n); }
    // False when centredLevel(n) is certainly finite: no square in its window is infinite or
    // large enough (DBL_MAX / 4 or more) for the doubled weighted sum to overflow. Lets the
    // caller skip levels it never reads without missing one that would fail.
    bool mayBeNonFinite(std::uint64_t n) const noexcept { return state->mayBeNonFinite(n); }

    std::uint64_t count() const noexcept { return state->count; }
    bool isPrepared() const noexcept { return state->prepared; }
    bool isReady() const noexcept { return state->ready; }
    void markNotReady() noexcept { state->ready = false; }

    State& record() noexcept { return *state; }

private:
    std::unique_ptr<State> state;
};

} // namespace quillon
