// SPDX-License-Identifier: AGPL-3.0-or-later
// The rate stage's wet queue pushed to its limits: a few slots, the converter's frames coming in
// runs that wrap round them, overfill them or fall behind the reads. After every append the queue
// holds all the frames its input makes, and every frame read is the converter's own frame of
// that number or is reported missing: none goes astray, none is taken from a neighbour.
#include "plugin/OutputQueue.h"
#include "plugin/RateStage.h"
#include "plugin/ZitaPolyphase.h"

#include "tools/signals/SeededRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
struct QueueLimit
{
    const char* name;
    unsigned from, to; // the converter's ratio
    int channels;
    int slots;        // a power of two, so that the queue has exactly these
    int appendFrames; // input frames each append takes
    int readLag;      // how far the frames read end before the newest made; negative: after it
    int readFrames;
};

// 80 -> 147 (48 kHz to 88.2 kHz) makes most outputs from input already read, so a run of slots
// that ends is often left with an output due.
const QueueLimit queueLimits[] = {
    { "WrapsWithOutputsStillDue", 80, 147, 2, 16, 3, 0, 8 },
    { "WrapsWhileTakingMoreThanItMakes", 147, 80, 1, 8, 5, 0, 4 },
    { "OverfilledKeepsTheNewestInTheirPlaces", 80, 147, 2, 16, 40, 0, 64 },
    { "ReadAheadFindsNothingYet", 147, 160, 2, 32, 7, -10, 20 },
};

std::string queueLimitName(const testing::TestParamInfo<QueueLimit>& row) { return row.param.name; }

quillon::ZitaPolyphase setUpConverter(const QueueLimit& row)
{
    quillon::ZitaPolyphase converter;
    EXPECT_TRUE(
        converter.setup(row.from, row.to, row.channels, quillon::RateStage::halfLength, quillon::RateStage::cutoff));
    return converter;
}

class OutputQueueAtItsLimits : public testing::TestWithParam<QueueLimit>
{};

TEST_P(OutputQueueAtItsLimits, HoldsEveryFrameMadeAndReadsEachAsItself)
{
    const QueueLimit row = GetParam();
    constexpr int inputFrames = 3000;
    quillon::signals::SeededRandom random(0x0DDC0FFEu);
    std::vector<float> signal[2];
    for (auto& channel : signal)
        for (int i = 0; i < inputFrames; ++i)
            channel.push_back(static_cast<float>(random.bipolar()));

    // The converter's own frames and counts, a frame of input at a time with room to spare.
    quillon::ZitaPolyphase plain = setUpConverter(row);
    std::vector<float> expected[2];
    std::vector<std::int64_t> madeAfter { 0 };
    for (int i = 0; i < inputFrames; ++i)
    {
        float out[2][8] = {};
        const float* const in[2] = { signal[0].data() + i, signal[1].data() + i };
        float* const to[2] = { out[0], out[1] };
        const int made = plain.process(in, 1, to, 8).made;
        for (int c = 0; c < 2; ++c)
            expected[c].insert(expected[c].end(), out[c], out[c] + made);
        madeAfter.push_back(madeAfter.back() + made);
    }

    quillon::ZitaPolyphase converter = setUpConverter(row);
    quillon::OutputQueue queue;
    queue.allocate(row.channels, row.slots);
    queue.clear();
    long framesChecked = 0, framesMissing = 0;
    for (int taken = 0; taken + row.appendFrames <= inputFrames; taken += row.appendFrames)
    {
        const float* const in[2] = { signal[0].data() + taken, signal[1].data() + taken };
        queue.append(converter, in, row.appendFrames);
        ASSERT_EQ(queue.made(), madeAfter[static_cast<std::size_t>(taken + row.appendFrames)])
            << "after input frame " << taken + row.appendFrames;

        const std::int64_t first = queue.made() - row.readLag - row.readFrames;
        const quillon::OutputQueue::Held held = queue.held(first, row.readFrames);
        const auto offset = [&](std::int64_t frame)
        { return static_cast<int>(std::clamp<std::int64_t>(frame - first, 0, row.readFrames)); };
        ASSERT_EQ(held.begin, offset(std::max<std::int64_t>(0, queue.made() - row.slots))) << "from frame " << first;
        ASSERT_EQ(held.end, offset(queue.made())) << "from frame " << first;
        for (int i = held.begin; i < held.end; ++i)
            for (int c = 0; c < row.channels; ++c)
                ASSERT_EQ(queue.wet(c, first + i), expected[c][static_cast<std::size_t>(first + i)])
                    << "frame " << first + i << " channel " << c;
        framesChecked += held.end - held.begin;
        framesMissing += row.readFrames - (held.end - held.begin);
    }
    EXPECT_GT(framesChecked, 1000);
    if (row.readLag < 0 || row.readFrames > row.slots)
    {
        EXPECT_GT(framesMissing, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OutputQueueAtItsLimits, testing::ValuesIn(queueLimits), queueLimitName);
} // namespace
