// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quillon::level
{

// Loudness to ITU-R BS.1770-4 / EBU R128: integrated, range, and the short-term loudness once a
// second. A mono stream counts as dual mono: as if it played on both speakers of a stereo pair
// (+3 dB against one channel of a stereo file alone).
//
// Every figure is libebur128's to the last bit: its K-weighting filter, its 400 ms blocks every
// 100 ms and 3 s blocks every second, each block's sum of squares taken in the order libebur128
// takes it (which follows its 3 s ring buffer round), and its gating. A test holds the meter to
// libebur128 itself. Only the order of the work differs: the filter runs both channels in one
// pass, and the block sums wait until a few seconds of them are due and then run eight at a
// time, where libebur128 runs each alone, every add waiting for the one before it.
class LoudnessMeter
{
public:
    // `channels` 1 or 2; `eachSecond`: also read the short-term loudness once a second (3 s of
    // audio summed each time; only the JSON report shows it).
    LoudnessMeter(int channels, int rate, bool eachSecond);

    void add(const float* interleaved, std::int64_t frames);

    // Reading a figure first takes the sums still due.
    double integratedLufs() const; // -inf when everything is below the -70 LUFS gate
    double rangeLu() const;
    // Short-term loudness (the last 3 s) at the end of each whole second; NaN where silent;
    // empty unless asked for.
    const std::vector<double>& shortTermEachSecond() const;

private:
    // A block whose mean square is still to be summed: the `length` frames up to `end`.
    struct Due
    {
        std::int64_t end, length;
        std::size_t slot; // in `energies`
    };

    void addFrames(const float* interleaved, std::int64_t frames);
    void filter(const float* interleaved, std::int64_t frames);
    std::size_t schedule(std::int64_t length);
    void sumDue() const;

    int channels;
    int rate;
    bool eachSecond;
    std::int64_t segment; // 100 ms in frames, rounded: blocks start and end on these
    std::int64_t ring;    // the frames of libebur128's ring buffer, which orders its sums
    std::array<double, 5> b {}, a {};
    std::array<std::array<double, 5>, 2> state {}; // per channel: the filter's last five values
    // The filtered audio, interleaved, frame f at f % kept: the last `ring` frames that a sum
    // may read, and those of the sums still waiting.
    std::vector<double> filtered;
    std::int64_t kept;
    std::int64_t frames = 0; // filtered so far
    std::int64_t needed;     // until the next 400 ms block ends
    std::int64_t sinceShortTerm = 0, intoSecond = 0;
    std::int64_t shortTermEnd = -1; // where the last 3 s block ended
    mutable std::vector<Due> due;
    // Every block's mean square, in the order the blocks end; where the 400 ms, the 3 s and
    // the once-a-second blocks are among them.
    mutable std::vector<double> energies;
    std::vector<std::size_t> gatingSlots, shortTermSlots, secondSlots;
    mutable std::vector<double> shortTerm;
};

} // namespace quillon::level
