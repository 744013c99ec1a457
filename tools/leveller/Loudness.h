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
// libebur128 itself. Only the work is arranged otherwise. libebur128 filters each channel
// alone, then sums every block afresh from its ring, each add waiting for the one before: each
// filtered sample is read seven times. Here the filter runs both channels at once, and as each
// sample leaves it, it goes into every sum that takes it next in that sum's order; the sums
// share the wait for the filter, whose own chain of operations is the longest. Only the part
// of a block that libebur128 sums out of time order, from the ring's far end, is read back.
// Two meters can take their frames side by side (MetersSideBySide), so that the two filters'
// chains run in the time of one.
class LoudnessMeter
{
public:
    // `channels` 1 or 2; `eachSecond`: also read the short-term loudness once a second (only
    // the JSON report shows it).
    LoudnessMeter(int channels, int rate, bool eachSecond);

    void add(const float* interleaved, std::int64_t frames);
    // `frames` frames into each of two meters, side by side.
    static void add(LoudnessMeter& first, const float* x, LoudnessMeter& second, const float* y, std::int64_t frames);
    int channelCount() const { return channels; }

    double integratedLufs() const; // -inf when everything is below the -70 LUFS gate
    double rangeLu() const;
    // The loudest 400 ms block (momentary loudness, read every 100 ms) and 3 s block (short-term,
    // read once a second, as the range reads it); -inf when everything is below the gate, NaN
    // when the audio is shorter than one block.
    double maxMomentaryLufs() const;
    double maxShortTermLufs() const;
    // Short-term loudness (the last 3 s) at the end of each whole second; NaN where silent;
    // empty unless asked for.
    const std::vector<double>& shortTermEachSecond() const { return shortTerm; }

private:
    using Sums = std::array<double, 2>; // per channel

    std::int64_t untilEvent() const; // frames until a segment, a block or a second ends
    void startRun();                 // the sums that start here start afresh
    static void ran(LoudnessMeter& meter, LoudnessMeter* alongside, std::int64_t frames);
    double* here() { return filtered.data() + frames % ring * channels; }
    void filterAlone(const float* interleaved, std::int64_t frames);
    static void filterTogether(LoudnessMeter& first, const float* x, LoudnessMeter& second, const float* y,
                               std::int64_t frames);
    // A block's sums of squares so far, with the older frames [from, to) still to add.
    struct Partial
    {
        Sums sums;
        std::int64_t from, to;
    };
    Partial partial(std::int64_t length) const; // of the block of `length` frames ending here
    static void blocksEnd(const std::array<LoudnessMeter*, 2>& meters, const std::array<std::int64_t, 2>& lengths,
                          std::array<double, 2>& energies);
    void sumOn(Sums& sums, std::int64_t from, std::int64_t to) const;
    double meanSquare(const Sums& sums, std::int64_t length) const;
    double loudest(const std::vector<double>& energies, std::int64_t blockFrames) const;

    int channels;
    int rate;
    bool eachSecond;
    std::int64_t segment; // 100 ms in frames, rounded: the blocks start and end on these
    std::int64_t ring;    // libebur128's ring of filtered audio: 3 s, whole segments
    std::array<double, 5> b {}, a {};
    std::array<std::array<double, 5>, 2> state {}; // per channel: the filter's last five values
    std::vector<double> filtered;                  // the last `ring` frames, interleaved, frame f at f % ring
    // Sums of squares so far, each in its own order: of the 400 ms block ending with segment
    // k + 4n, in gating[k]; and since the ring last came round, in cycle.
    std::array<Sums, 4> gating {};
    Sums cycle {};
    std::int64_t frames = 0; // filtered so far
    std::int64_t needed;     // until the next 400 ms block ends (a segment's end)
    std::int64_t sinceShortTerm = 0, intoSecond = 0;
    // The 400 ms and the 3 s blocks' mean squares above the -70 LUFS gate, in time order.
    std::vector<double> blocks, shortTermBlocks;
    std::int64_t shortTermEnd = -1; // where the last 3 s block ended
    double shortTermEnergy = 0.0;   // and its mean square
    std::vector<double> shortTerm;
};

// Two meters fed at different times (the input's, and the levelled audio's, which comes out of
// the plug-in and the converters later), measured side by side where both have frames waiting.
// The one ahead keeps at most `mostWaiting` frames waiting (the plug-in, the converters,
// LengthFitter and the room's 3 s hold after an evened voice hold back less than half as many,
// at input rates up to 96 kHz); finish() measures the rest.
class MetersSideBySide
{
public:
    MetersSideBySide(LoudnessMeter& first, LoudnessMeter& second) : meters { &first, &second } {}

    void addFirst(const float* interleaved, std::int64_t frames) { add(0, interleaved, frames); }
    void addSecond(const float* interleaved, std::int64_t frames) { add(1, interleaved, frames); }
    void finish();
    // The second's frames come about `frames` after the first's: the first's queue takes room
    // at once for the most it holds (five times that: it moves down once it has spent four
    // times what it holds), rather than growing a doubling at a time.
    void expectLag(std::int64_t frames);

private:
    static constexpr std::int64_t mostWaiting = 1 << 20;

    void add(int which, const float* interleaved, std::int64_t frames);
    std::int64_t waiting(int which) const;
    const float* next(int which) const;
    void taken(int which, std::int64_t frames);

    std::array<LoudnessMeter*, 2> meters;
    std::array<std::vector<float>, 2> queue; // interleaved frames not yet measured, from `head` on
    std::array<std::size_t, 2> head {};
};

} // namespace quillon::level
