// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What the rate stage mixes each host output frame from: the dry signal, the wet share converted
// back, and the dry share the engine gave it. Each frame has the slot of its own number in all
// three, so a frame is only ever read as itself: a wet frame not made yet, or written over
// before it was read, is missing, and the frames around it keep their places.

#include "plugin/ZitaPolyphase.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillon
{

class OutputQueue
{
public:
    // Slots for at least `frames` frames of 1 or 2 channels (the dry signal always has 2).
    // Allocates.
    void allocate(int channels, int frames);
    // Silence, and no wet frame made yet: the next one made is frame 0.
    void clear() noexcept;

    // Runs `converter` over every one of the `frames` input frames (one array per channel;
    // null: silence), however few slots are free; the wet frames it makes take the next
    // numbers.
    void append(ZitaPolyphase& converter, const float* const* input, int frames) noexcept;

    // The wet frames made since clear.
    std::int64_t made() const noexcept { return count; }

    // Of the `frames` frames numbered from `first` on, those whose wet frame is held, as offsets
    // from `first`: made, and not written over since.
    struct Held
    {
        int begin;
        int end;
    };
    Held held(std::int64_t first, int frames) const noexcept;

    // Frame `frame`'s wet sample of `channel` and its dry share, where it is held.
    float& wet(int channel, std::int64_t frame) noexcept { return wetSamples[channel][slot(frame)]; }
    double& dryShare(std::int64_t frame) noexcept { return shares[slot(frame)]; }

    // step(run, i, n) for the `frames` frames numbered from `first` on, in at most two runs of
    // consecutive slots: frame first + i + k is run.dry[c][k], run.wet[c][k] and run.share[k]
    // for k below n. The dry slots hold as many frames ahead as the queue has slots.
    struct Run
    {
        double* dry[2];
        float* wet[2];
        double* share;
    };
    template <typename Step>
    void each(std::int64_t first, int frames, Step step) noexcept
    {
        for (int i = 0; i < frames;)
        {
            const std::size_t at = slot(first + i);
            const int n = std::min(frames - i, static_cast<int>(mask + 1 - at));
            step(Run { { drySamples[0].data() + at, drySamples[1].data() + at },
                       { wetSamples[0].data() + at, wetSamples[1].data() + at },
                       shares.data() + at },
                 i, n);
            i += n;
        }
    }

private:
    std::size_t slot(std::int64_t frame) const noexcept { return static_cast<std::size_t>(frame) & mask; }

    int channels = 0;
    std::vector<double> drySamples[2];
    std::vector<float> wetSamples[2];
    std::vector<double> shares;
    std::size_t mask = 0;
    std::int64_t count = 0;
};

} // namespace quillon
