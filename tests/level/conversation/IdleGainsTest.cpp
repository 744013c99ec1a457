// SPDX-License-Identifier: AGPL-3.0-or-later
// The idle microphones' gains: fully open before every turn's first syllable, down by the depth
// while someone else speaks, ramps that never jump; through a pause the last speaker stays
// open and hands over to the next; a track alone is never lowered. And gain sharing, the
// alternative kept to compare: each track's share of the power.
#include "tools/leveller/conversation/IdleGains.h"
#include "dsp/ModelConstants.h"
#include "tests/level/conversation/Conversations.h"
#include "tools/leveller/conversation/bench/GainSharing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
using namespace quillon::level::conversation;
using quillon::dbToGain;
using quillon::level::engineRate;
using quillon::level::conversation::testing::caseTestName;
using quillon::level::conversation::testing::conversation;

class IdleGainsOnConversations : public ::testing::TestWithParam<std::string>
{};

TEST_P(IdleGainsOnConversations, OpenBeforeEveryTurnLoweredWhileOthersSpeak)
{
    const auto& c = conversation(GetParam());
    const IdleSettings settings;
    const auto gains = idleGains(*c.map, settings);
    const double depth = dbToGain(-settings.depthDb);
    for (const auto& u : c.utterances)
    {
        const auto recorded = static_cast<std::int64_t>(c.speech[static_cast<std::size_t>(u.person)].frames);
        if (c.anotherSpeaks(u.person, u.first - engineRate / 10, u.first + engineRate / 10) || u.first >= recorded)
            continue;
        // From just before the first syllable through the first 50 ms, open; and every other
        // microphone down, so that the turn starts with its own voice alone.
        for (std::int64_t i = u.first - msToSamples(2.5); i < u.first + msToSamples(50); ++i)
            for (int t = 0; t < c.map->tracks(); ++t)
                ASSERT_EQ(gains[static_cast<std::size_t>(t)].at(i), t == u.person ? 1.0 : depth)
                    << "track " << t + 1 << " at the " << u.kind << " of track " << u.person + 1 << " at "
                    << static_cast<double>(u.first) / engineRate << " s";
    }
    // Each track, where someone else speaks into their own track and it has been silent for
    // half a second and will be for a tenth.
    for (int t = 0; t < c.map->tracks(); ++t)
    {
        std::int64_t idle = 0, lowered = 0;
        for (std::int64_t i = 0; i < c.speech[static_cast<std::size_t>(t)].frames; i += frameLength / 4)
            if (c.anotherSpeaksIntoTheirTrack(t, i, i + 1) && !c.speaks(t, i - engineRate / 2, i + engineRate / 10))
            {
                ++idle;
                lowered += gains[static_cast<std::size_t>(t)].at(i) <= depth;
            }
        if (idle > 0)
        {
            EXPECT_GE(static_cast<double>(lowered) / static_cast<double>(idle), 0.995)
                << "track " << t + 1 << ": " << idle - lowered << " of " << idle << " idle samples not lowered";
        }
    }
}

// However the map falls, no gain jumps: no sample moves further than the steepest point of
// the shortest ramp, a raised cosine over the open ramp.
TEST_P(IdleGainsOnConversations, RampsNeverJump)
{
    const auto& c = conversation(GetParam());
    const IdleSettings settings;
    const double steepest =
        quillon::twoPi / 4 * (1 - dbToGain(-settings.depthDb)) / static_cast<double>(msToSamples(settings.openMs));
    for (const auto& gain : idleGains(*c.map, settings))
    {
        double last = gain.at(0);
        for (std::int64_t i = 1; i < c.map->frames() * frameLength; ++i)
        {
            const double g = gain.at(i);
            ASSERT_LE(std::abs(g - last), steepest * (1 + 1e-9)) << "sample " << i;
            last = g;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, IdleGainsOnConversations,
                         ::testing::Values("quiet-guest", "bleed-10", "eight", "mixed"),
                         [](const ::testing::TestParamInfo<std::string>& c) { return caseTestName(c.param); });

// Voice powers: each track's person loud (-20 dB) in its frames, the others' microphones hearing
// them 20 dB down, the room at -60 dB.
std::vector<std::vector<float>> turnsOf(const std::vector<std::vector<std::pair<int, int>>>& turns, int frames)
{
    std::vector<std::vector<float>> powers(turns.size(), std::vector<float>(static_cast<std::size_t>(frames), 1e-6f));
    for (std::size_t t = 0; t < turns.size(); ++t)
        for (const auto& [from, to] : turns[t])
            for (int f = from; f < to; ++f)
                for (std::size_t other = 0; other < turns.size(); ++other)
                    powers[other][static_cast<std::size_t>(f)] += other == t ? 1e-2f : 1e-4f;
    return powers;
}

std::vector<const std::vector<float>*> pointersTo(const std::vector<std::vector<float>>& powers)
{
    std::vector<const std::vector<float>*> p;
    for (const auto& v : powers)
        p.push_back(&v);
    return p;
}

// Track 1 speaks from 1 s to 3 s, track 2 from 4 s to 6 s, track 1 again from 8 s to 9 s.
TEST(IdleGains, TheLastSpeakerStaysOpenThroughAPauseAndHandsOver)
{
    const auto powers = turnsOf({ { { 100, 300 }, { 800, 900 } }, { { 400, 600 } } }, 1000);
    const ActivityMap map(pointersTo(powers));
    const IdleSettings settings;
    const double depth = dbToGain(-settings.depthDb);
    const auto held = idleGains(map, settings);
    const auto second = [](double s) { return static_cast<std::int64_t>(s * engineRate); };
    EXPECT_EQ(held[0].at(second(3.5)), 1.0); // the pause after track 1's turn
    EXPECT_EQ(held[1].at(second(3.5)), depth);
    // At 4 s the second turn starts: track 2 is fully open 20 ms before, and track 1 down by then.
    EXPECT_EQ(held[1].at(second(4.0) - msToSamples(settings.lookAheadMs)), 1.0);
    EXPECT_EQ(held[0].at(second(4.0) - msToSamples(settings.lookAheadMs)), depth);
    EXPECT_GT(held[0].at(second(4.0) - msToSamples(settings.lookAheadMs + settings.openMs) - 1), 0.99);
    EXPECT_EQ(held[1].at(second(7.0)), 1.0);
    EXPECT_EQ(held[0].at(second(7.0)), depth);
    // Before anyone speaks, the first speaker holds the room.
    EXPECT_EQ(held[0].at(0), 1.0);
    EXPECT_EQ(held[1].at(0), depth);

    IdleSettings dropping;
    dropping.lastSpeakerStaysOpen = false;
    const auto dropped = idleGains(map, dropping);
    EXPECT_EQ(dropped[0].at(second(3.5)), depth);
    EXPECT_EQ(dropped[1].at(second(3.5)), depth);
    EXPECT_EQ(dropped[0].at(second(2.0)), 1.0);
}

// Track 2 answers 100 ms after track 1 stops, inside track 1's hold: the hold gives way, and
// track 1 is down by the time track 2's first word starts.
TEST(IdleGains, AQuickReplyTakesOverAtOnce)
{
    const auto powers = turnsOf({ { { 100, 300 } }, { { 310, 500 } } }, 600);
    const ActivityMap map(pointersTo(powers));
    const IdleSettings settings;
    const auto gains = idleGains(map, settings);
    const auto reply = framesToSamples(310);
    EXPECT_EQ(gains[0].at(reply - msToSamples(settings.lookAheadMs)), dbToGain(-settings.depthDb));
    EXPECT_EQ(gains[1].at(reply - msToSamples(settings.lookAheadMs)), 1.0);
    EXPECT_EQ(gains[0].at(framesToSamples(300) - 1), 1.0); // the first turn's last frame untouched
}

TEST(IdleGains, ATrackAloneIsNeverLowered)
{
    const auto& c = conversation("quiet-guest");
    const ActivityMap alone({ &c.levels[0].voicePower() });
    const auto gains = idleGains(alone);
    for (std::int64_t i = 0; i < c.speech[0].frames; i += 7)
        ASSERT_EQ(gains[0].at(i), 1.0) << "sample " << i;
    EXPECT_EQ(meanLoweringDb(gains[0], alone, 0), 0.0);
}

TEST(IdleGains, MeanLoweringIsTheDepthWhereTheGainIsDown)
{
    const auto powers = turnsOf({ { { 100, 300 } }, { { 400, 600 } } }, 700);
    const ActivityMap map(pointersTo(powers));
    const auto gains = idleGains(map);
    EXPECT_NEAR(meanLoweringDb(gains[0], map, 0), 15.0, 1e-9);
    EXPECT_NEAR(meanLoweringDb(gains[1], map, 1), 15.0, 1e-9);
}

struct Shares
{
    float first, second; // steady voice powers
    double firstGain, secondGain;
};

// Each gain is the square root of the track's share of the power, no lower than the floor.
const Shares shares[] = {
    { 4e-2f, 1e-2f, std::sqrt(0.8), std::sqrt(0.2) },
    { 1e-2f, 1e-2f, std::sqrt(0.5), std::sqrt(0.5) },
    { 1e-2f, 1e-6f, std::sqrt(1e-2 / (1e-2 + 1e-6)), std::pow(10.0, -15.0 / 20.0) },
};

TEST(GainSharing, EachTrackGetsItsShareOfThePower)
{
    for (const auto& s : shares)
    {
        const std::vector<float> first(300, s.first), second(300, s.second);
        const auto gains = sharedGains({ &first, &second }, { 0.0, 0.0 });
        EXPECT_NEAR(gains[0].at(100 * frameLength), s.firstGain, 1e-6);
        EXPECT_NEAR(gains[1].at(100 * frameLength), s.secondGain, 1e-6);
    }
    // The level gains count: the second track brought up 6 dB takes four times the share.
    const std::vector<float> equal(300, 1e-2f);
    const auto gains = sharedGains({ &equal, &equal }, { 0.0, 20 * std::log10(2.0) });
    EXPECT_NEAR(gains[0].at(100 * frameLength), std::sqrt(0.2), 1e-6);
}

} // namespace
