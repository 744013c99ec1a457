// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/OutputQueue.h"

#include <algorithm>

namespace quillon
{

void OutputQueue::allocate(int channelCount, int frames)
{
    channels = channelCount;
    std::size_t size = 1;
    while (size < static_cast<std::size_t>(frames))
        size *= 2;
    for (int c = 0; c < 2; ++c)
    {
        drySamples[c].assign(size, 0.0);
        wetSamples[c].assign(size, 0.0f);
    }
    shares.assign(size, 1.0);
    mask = size - 1;
    count = 0;
}

void OutputQueue::clear() noexcept
{
    for (int c = 0; c < 2; ++c)
    {
        std::fill(drySamples[c].begin(), drySamples[c].end(), 0.0);
        std::fill(wetSamples[c].begin(), wetSamples[c].end(), 0.0f);
    }
    std::fill(shares.begin(), shares.end(), 1.0);
    count = 0;
}

void OutputQueue::append(ZitaPolyphase& converter, const float* const* input, int frames) noexcept
{
    // The converter writes one run of slots at a time, up to the end of the arrays. Stopped
    // there, it may have input left over, and outputs due from input it has already read: the
    // next run takes both. Only when it stops for want of input is everything made.
    for (int taken = 0;;)
    {
        const std::size_t at = slot(count);
        const int room = static_cast<int>(mask + 1 - at);
        const float* const rest[2] = { input == nullptr ? nullptr : input[0] + taken,
                                       input == nullptr || channels == 1 ? nullptr : input[1] + taken };
        float* const to[2] = { wetSamples[0].data() + at, wetSamples[1].data() + at };
        const ZitaPolyphase::Counts step =
            converter.process(input == nullptr ? nullptr : rest, frames - taken, to, room);
        taken += step.taken;
        count += step.made;
        if (taken == frames && step.made < room)
            return;
    }
}

OutputQueue::Held OutputQueue::held(std::int64_t first, int frames) const noexcept
{
    const std::int64_t oldest = std::max<std::int64_t>(0, count - static_cast<std::int64_t>(mask + 1));
    const auto offset = [&](std::int64_t frame)
    { return static_cast<int>(std::clamp<std::int64_t>(frame - first, 0, frames)); };
    const int begin = offset(oldest);
    return { begin, std::max(begin, offset(count)) };
}

} // namespace quillon
