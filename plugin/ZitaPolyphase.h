// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// zita-resampler's fixed-ratio filter, run by a loop of our own: the library designs the filter
// and steps through the input as its `Resampler::process` does; this loop reads its weights once
// and then works out both channels of an output together, where the library takes one channel
// after the other, each through a single chain of additions.

#include <vector>

namespace quillon
{

class ZitaPolyphase
{
public:
    // Sets up a conversion from `from` to `to` frames per unit of time with 1 or 2 channels, as
    // Resampler::setup(from, to, channels, halfLength, cutoff) does, and primes it as
    // Resampler::reset() leaves it. Allocates; false where zita-resampler takes no such ratio.
    bool setup(unsigned from, unsigned to, int channels, unsigned halfLength, double cutoff);

    // Input frames each output is worked out from, as Resampler::inpsize().
    int inputSize() const noexcept { return taps; }

    // Back to the state after setup: no input read, the next output waits for a full window.
    void reset() noexcept;

    struct Counts
    {
        int taken; // input frames read
        int made;  // output frames written (or counted)
    };

    // Reads at most `frames` frames of `input` (one array per channel; null: silence) and writes
    // at most `room` frames to `output` (null: counted only). It stops where Resampler::process
    // stops: once `room` frames are made, or when the next output needs input that is not there.
    Counts process(const float* const* input, int frames, float* const* output, int room) noexcept;

private:
    template <int Channels>
    Counts run(const float* const* input, int frames, float* const* output, int room) noexcept;
    void takeInput(const float* const* input, int from, int frames) noexcept;

    int channels = 0;
    int taps = 0;   // the filter's length, as zita-resampler reports it
    int length = 0; // taps rounded up to whole pairs of four-lane loads; the extra weights are 0
    unsigned phases = 0;
    unsigned stepWhole = 0; // input frames between outputs: stepWhole + stepPart / phases
    unsigned stepPart = 0;
    // One row of `length` weights per phase, oldest input first.
    std::vector<float> weights;

    // The input history of each channel: the window ends at `end`; past it, input copied ahead.
    std::vector<float> history[2];
    int end = 0;
    int filled = 0;
    unsigned phase = 0;
    int needed = 0; // input frames to read before the next output
};

} // namespace quillon
