// SPDX-License-Identifier: AGPL-3.0-or-later
// A music bed under speech: down by the depth before the first word, down through a short
// pause, up again once a pause has lasted the hold, with raised-cosine fades.
#include "tools/leveller/conversation/MusicDucking.h"
#include "dsp/ModelConstants.h"
#include "tools/leveller/conversation/Frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using namespace quillon::level::conversation;
using quillon::dbToGain;
using quillon::level::engineRate;

std::int64_t at(double seconds) { return static_cast<std::int64_t>(seconds * engineRate); }

struct Moment
{
    double seconds, gain;
};

TEST(MusicDucking, DownUnderSpeechUpInLongPauses)
{
    // Speech from 2 s to 5 s, from 6 s to 8 s and from 13 s to 14 s, of 20 s.
    std::vector<std::uint8_t> anyone(2000, 0);
    for (const auto& [from, to] : { std::pair { 200, 500 }, std::pair { 600, 800 }, std::pair { 1300, 1400 } })
        std::fill(anyone.begin() + from, anyone.begin() + to, std::uint8_t { 1 });
    const DuckingSettings settings; // 12 dB; down over 0.5 s, hold 1 s, up over 1 s
    const double down = dbToGain(-settings.depthDb), half = 0.5 * (1.0 + down);
    const Moment moments[] = {
        { 0.0, 1.0 },   { 1.5, 1.0 },   { 1.75, half },  { 2.0, down },  // down by the first word
        { 5.5, down },  { 7.0, down },  { 9.0, down },   { 9.5, half },  // the short pause stays down
        { 10.0, 1.0 },  { 12.5, 1.0 },  { 12.75, half }, { 13.0, down }, // the long one comes up
        { 15.0, down }, { 15.5, half }, { 16.0, 1.0 },   { 19.9, 1.0 },
    };
    const auto gain = musicDucking(anyone, settings);
    for (const auto& m : moments)
        EXPECT_NEAR(gain.at(at(m.seconds)), m.gain, 1e-12) << m.seconds << " s";
    for (std::int64_t i = 1; i < at(20.0); ++i)
        ASSERT_LE(std::abs(gain.at(i) - gain.at(i - 1)),
                  quillon::twoPi / 4 * (1 - down) / static_cast<double>(at(0.5)) * (1 + 1e-9))
            << "sample " << i;
}

TEST(MusicDucking, NobodySpeakingLeavesTheMusicAlone)
{
    const auto gain = musicDucking(std::vector<std::uint8_t>(500, 0));
    EXPECT_TRUE(gain.points().empty());
    EXPECT_EQ(gain.at(0), 1.0);
}

} // namespace
