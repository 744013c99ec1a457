// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/LimitingForecast.h"

#include "dsp/Decibels.h"
#include "tools/leveller/TruePeakLimiter.h"

#include <algorithm>
#include <cmath>

namespace quillon::level
{

// At 48000 Hz a block is 0.005 × 48000 = 240 frames; the floor of 1 keeps very low rates from
// making empty blocks.
LimitingForecast::LimitingForecast(int channelCount, int rate)
    : channels(channelCount),
      blockFrames(std::max<std::int64_t>(1, std::llround(blockSeconds * static_cast<double>(rate))))
{}

// A block's samples at a time, its energy in four sums side by side: an estimate needs no order.
void LimitingForecast::add(const float* x, std::int64_t frames)
{
    while (frames > 0)
    {
        // `n` stops at the current block's end, so one call can close several blocks; `count` is
        // in interleaved samples.
        const std::int64_t n = std::min(frames, blockFrames - inBlock), count = n * channels;
        float peak = blockPeak;
        double sums[4] = { 0.0, 0.0, 0.0, 0.0 };
        std::int64_t i = 0;
        // The four sums take samples i, i+1, i+2, i+3 in turn (not channels), so no addition waits
        // on the one before.
        for (; i + 4 <= count; i += 4)
            for (int j = 0; j < 4; ++j)
            {
                const float v = x[i + j];
                peak = std::max(peak, std::fabs(v)); // a NaN leaves it as it was
                sums[j] += static_cast<double>(v) * v;
            }
        for (; i < count; ++i)
        {
            peak = std::max(peak, std::fabs(x[i]));
            sums[0] += static_cast<double>(x[i]) * x[i];
        }
        // Peak and energy carry over between calls until the block has its full `blockFrames`.
        blockPeak = peak;
        blockEnergy += sums[0] + sums[1] + sums[2] + sums[3];
        x += count;
        frames -= n;
        inBlock += n;
        if (inBlock == blockFrames)
            closeBlock();
    }
}

// A sample that is not finite counts for nothing.
void LimitingForecast::closeBlock()
{
    // Narrowed to float; an energy that overflows to infinity is stored as 0.
    const auto energy = static_cast<float>(blockEnergy);
    blocks.push_back({ std::isfinite(blockPeak) ? blockPeak : 0.0f, std::isfinite(energy) ? energy : 0.0f });
    blockPeak = 0.0f;
    blockEnergy = 0.0;
    inBlock = 0;
}

double LimitingForecast::samplePeakDb() const
{
    float largest = 0.0f;
    for (const auto& b : blocks)
        largest = std::max(largest, b.peak);
    // With no blocks, or only silent ones, this is log10(0), minus infinity.
    return 20.0 * std::log10(static_cast<double>(largest));
}

double LimitingForecast::lossDb(double gainDb, double ceilingDb, double truePeakDb) const
{
    const TruePeakLimiter::Settings limiter;
    // E.g. a true peak of -0.5 dB over a sample peak of -1.2 dB raises every block's peak by 0.7
    // dB.
    const double excess = std::isfinite(truePeakDb) ? std::max(0.0, truePeakDb - samplePeakDb()) : 0.0;
    const double scale = dbToGain(gainDb + excess - ceilingDb); // a peak against the ceiling
    const auto count = static_cast<std::int64_t>(blocks.size());
    // A peak's reduction starts a look-ahead before it and holds after it; then it is released.
    const auto before = static_cast<std::int64_t>(std::ceil(limiter.lookAheadSeconds / blockSeconds));
    const auto after = static_cast<std::int64_t>(std::ceil(limiter.holdSeconds / blockSeconds));
    const double release = std::exp(-blockSeconds / limiter.releaseSeconds);
    const auto needed = [&](std::int64_t b)
    {
        const double over = static_cast<double>(blocks[static_cast<size_t>(b)].peak) * scale;
        // Gain that brings the peak down to the ceiling: a peak twice over needs 1 - 1/2 = 0.5.
        return over > 1.0 ? 1.0 - 1.0 / over : 0.0;
    };
    double kept = 0.0, all = 0.0, reduction = 0.0;
    for (std::int64_t b = 0; b < count; ++b)
    {
        double held = 0.0;
        // Block b feels the needs of peaks up to `before` blocks ahead (look-ahead) and `after`
        // blocks behind (hold).
        for (std::int64_t k = std::max<std::int64_t>(0, b - after); k <= std::min(count - 1, b + before); ++k)
            held = std::max(held, needed(k));
        // Without a larger need, the reduction decays by `release` each block.
        reduction = std::max(held, reduction * release);
        const double gain = 1.0 - reduction;
        const double energy = blocks[static_cast<size_t>(b)].energy;
        kept += energy * gain * gain;
        all += energy;
    }
    // Silence, or a signal taken wholly away, reports no loss rather than a logarithm of zero.
    return all > 0.0 && kept > 0.0 ? 10.0 * std::log10(kept / all) : 0.0;
}

} // namespace quillon::level
