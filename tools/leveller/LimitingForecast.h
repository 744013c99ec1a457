// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What the true-peak limiter will take from a levelled signal's loudness at a gain, foreseen from
// an outline that the first pass keeps as it goes: each 5 ms block's largest sample and its
// energy. The limiter is followed block by block (its look-ahead, hold and release, with the
// reduction each block's peak needs), and the loss is the energy it leaves against the energy
// there was. It is an estimate: sample peaks stand for true peaks, and plain energy for the
// weighted energy that loudness reads, which for a loss (a ratio) differ little on speech. The
// gain chase starts where the forecast says the target is, so that a file's first limited pass
// is mostly its last, and measures every trial exactly.

#include <cstdint>
#include <deque>

namespace quillon::level
{

class LimitingForecast
{
public:
    LimitingForecast(int channels, int rate);

    void add(const float* interleaved, std::int64_t frames);

    // The change in loudness, in dB (0 or less), that the limiter at `ceilingDb` makes to the
    // signal raised by `gainDb`. The limiter reads true peaks, which stand over the samples by up
    // to `truePeakDb` less samplePeakDb() (the signal's own true peak): each block's peak is
    // raised by that.
    double lossDb(double gainDb, double ceilingDb, double truePeakDb) const;
    double samplePeakDb() const;

    static constexpr double blockSeconds = 0.005;

private:
    void closeBlock();

    int channels;
    std::int64_t blockFrames, inBlock = 0;
    float blockPeak = 0.0f;
    double blockEnergy = 0.0;
    // 8 bytes a block, 5.8 MB an hour.
    struct Block
    {
        float peak, energy;
    };
    std::deque<Block> blocks; // grown without copying, so never held twice
};

} // namespace quillon::level
