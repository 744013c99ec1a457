// SPDX-License-Identifier: AGPL-3.0-or-later
// The waveform a page draws: a bucket's lowest and highest sample over every channel, the
// buckets keeping time with the rate even where a bucket is not a whole number of frames, and
// the same however the audio is cut into calls.
#include "tools/leveller/WaveformPeaks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using quillon::level::WaveformPeaks;

// Stereo at 44.1 kHz, 50 buckets a second (882 frames each): bucket k holds a positive pulse of
// k/100 on the left in its first frame and a negative one of -k/200 on the right in its last.
std::vector<float> pulses(int buckets)
{
    std::vector<float> x(static_cast<size_t>(buckets * 882 * 2), 0.0f);
    for (int k = 0; k < buckets; ++k)
    {
        x[static_cast<size_t>(k * 882 * 2)] = static_cast<float>(k) / 100.0f;
        x[static_cast<size_t>(((k + 1) * 882 - 1) * 2 + 1)] = -static_cast<float>(k) / 200.0f;
    }
    return x;
}

TEST(WaveformPeaks, EachBucketHoldsItsLowestAndHighestSample)
{
    const int buckets = 100;
    const auto x = pulses(buckets);
    for (const std::int64_t piece : { std::int64_t { 1 }, std::int64_t { 881 }, std::int64_t { 4096 } })
    {
        WaveformPeaks peaks(2, 44100, 50);
        for (std::int64_t at = 0; at < buckets * 882; at += piece)
            peaks.add(x.data() + at * 2, std::min<std::int64_t>(piece, buckets * 882 - at));
        const auto pairs = peaks.pairs();
        ASSERT_EQ(pairs.size(), static_cast<size_t>(2 * buckets)) << "pieces of " << piece;
        for (int k = 0; k < buckets; ++k)
        {
            EXPECT_EQ(pairs[static_cast<size_t>(2 * k)], static_cast<std::int8_t>(std::lround(-k / 200.0 * 127)));
            EXPECT_EQ(pairs[static_cast<size_t>(2 * k + 1)], static_cast<std::int8_t>(std::lround(k / 100.0 * 127)));
        }
    }
}

TEST(WaveformPeaks, BucketsKeepTimeWhereTheyAreNotWholeFrames)
{
    // 48 buckets a second at 22.05 kHz: 459.375 frames each. An hour must end on 172800 buckets.
    WaveformPeaks peaks(1, 22050, 48);
    const std::vector<float> second(22050, 0.25f);
    for (int s = 0; s < 3600; ++s)
        peaks.add(second.data(), 22050);
    EXPECT_EQ(peaks.pairs().size(), static_cast<size_t>(2 * 48 * 3600));
}

TEST(WaveformPeaks, FullScaleAndBeyondStayInRange)
{
    WaveformPeaks peaks(1, 1000, 10);
    const std::vector<float> x { 2.0f, -3.0f, NAN, 1.0f };
    peaks.add(x.data(), 4);
    EXPECT_EQ(peaks.pairs(), (std::vector<std::int8_t> { -127, 127 }));
}

} // namespace
