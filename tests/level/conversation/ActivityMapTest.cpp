// SPDX-License-Identifier: AGPL-3.0-or-later
// Who speaks when, against the truth of synthetic conversations: each person's frames found,
// none where they only carry the others' bleed and the room, onsets not late, both people in
// an overlap; steady noise alone never active; the second-by-second summary.
#include "tools/leveller/conversation/ActivityMap.h"
#include "tests/level/conversation/Conversations.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{
using namespace quillon::level::conversation;
using quillon::dbToPower;
using quillon::level::engineRate;
using quillon::level::conversation::testing::caseTestName;
using quillon::level::conversation::testing::Conversation;
using quillon::level::conversation::testing::conversation;

std::int64_t frameOf(std::int64_t sample) { return sample / frameLength; }

// The frames a track's person speaks in, and those where they are silent and have been for a
// while (the hold, and a margin for the last word's tail), and will be for a little while yet.
struct Truth
{
    std::vector<std::uint8_t> speaks, silent;
};

Truth truthOf(const Conversation& c, int person)
{
    const auto frames = static_cast<std::size_t>(c.map->frames());
    const auto recorded = static_cast<std::size_t>(c.levels[static_cast<std::size_t>(person)].voicePower().size());
    Truth truth { std::vector<std::uint8_t>(frames, 0), std::vector<std::uint8_t>(frames, 1) };
    for (const auto& u : c.utterances)
    {
        // Where a person's own track has ended, the others' microphones hold the only record
        // of their voice, and rightly open for it: those frames say nothing.
        const bool lostVoice = u.person != person && u.end > c.speech[static_cast<std::size_t>(u.person)].frames;
        if (u.person != person && !lostVoice)
            continue;
        const auto from = static_cast<std::size_t>(std::max<std::int64_t>(0, frameOf(u.first) - 5));
        const auto to = std::min(frames, static_cast<std::size_t>(frameOf(u.end) + 50));
        std::fill(truth.silent.begin() + static_cast<std::ptrdiff_t>(from),
                  truth.silent.begin() + static_cast<std::ptrdiff_t>(to), std::uint8_t { 0 });
        if (u.person == person)
            for (auto f = frameOf(u.first); f < std::min(frameOf(u.end), static_cast<std::int64_t>(recorded)); ++f)
                truth.speaks[static_cast<std::size_t>(f)] = 1;
    }
    return truth;
}

double shareActive(const std::vector<std::uint8_t>& active, const std::vector<std::uint8_t>& where)
{
    std::size_t in = 0, count = 0;
    for (std::size_t f = 0; f < where.size(); ++f)
        if (where[f])
        {
            ++count;
            in += active[f];
        }
    return count == 0 ? 0.0 : static_cast<double>(in) / static_cast<double>(count);
}

class ActivityMapOnConversations : public ::testing::TestWithParam<std::string>
{};

TEST_P(ActivityMapOnConversations, FindsEachPersonWhereTheySpeakAndNowhereElse)
{
    const auto& c = conversation(GetParam());
    ASSERT_EQ(c.map->tracks(), static_cast<int>(c.speech.size()));
    for (int t = 0; t < c.map->tracks(); ++t)
    {
        const auto truth = truthOf(c, t);
        if (std::find(truth.speaks.begin(), truth.speaks.end(), 1) != truth.speaks.end())
        {
            EXPECT_GE(shareActive(c.map->track(t), truth.speaks), 0.97) << "track " << t + 1;
        }
        EXPECT_LE(shareActive(c.map->track(t), truth.silent), 0.005) << "track " << t + 1;
    }
}

// An utterance that starts with nobody else speaking is found from its first frame or the
// next: the idle gain's look-ahead covers that much.
TEST_P(ActivityMapOnConversations, OnsetsAreNotLate)
{
    const auto& c = conversation(GetParam());
    for (const auto& u : c.utterances)
    {
        const auto& active = c.map->track(u.person);
        const auto first = frameOf(u.first);
        if (c.anotherSpeaks(u.person, u.first - engineRate / 10, u.first + engineRate / 10)
            || first + 1 >= static_cast<std::int64_t>(c.levels[static_cast<std::size_t>(u.person)].voicePower().size()))
            continue;
        EXPECT_TRUE(active[static_cast<std::size_t>(first)] || active[static_cast<std::size_t>(first + 1)])
            << "track " << u.person + 1 << ", " << u.kind << " at " << static_cast<double>(u.first) / engineRate
            << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ActivityMapOnConversations,
                         ::testing::Values("quiet-guest", "bleed-10", "bleed-30", "eight", "mixed"),
                         [](const ::testing::TestParamInfo<std::string>& c) { return caseTestName(c.param); });

// Where two people talk at once, both are active, but for the soft sounds of a voice under the
// other's bleed (most of all where that bleed is only 10 dB down): over all the overlaps of
// all the cases, nearly every frame; for each person, most.
TEST(ActivityMap, OverlapsShowBothPeople)
{
    std::size_t found = 0, overlapping = 0;
    for (const std::string name : { "quiet-guest", "bleed-10", "bleed-30", "eight" })
    {
        const auto& c = conversation(name);
        for (int t = 0; t < c.map->tracks(); ++t)
        {
            std::size_t own = 0, ownFound = 0;
            for (std::int64_t f = 0; f < c.map->frames(); ++f)
            {
                const auto at = f * frameLength;
                if (c.speaks(t, at, at + frameLength) && c.anotherSpeaks(t, at, at + frameLength))
                {
                    ++own;
                    ownFound += c.map->active(t, f);
                }
            }
            EXPECT_GE(static_cast<double>(ownFound), 0.6 * static_cast<double>(own)) << name << ", track " << t + 1;
            found += ownFound;
            overlapping += own;
        }
    }
    EXPECT_GE(static_cast<double>(found), 0.9 * static_cast<double>(overlapping)) << found << " of " << overlapping;
}

// A track that started 25 s late, lined up with zeros in front: the bleed into it is measured
// where it records, and after its start it is judged as before.
TEST(ActivityMap, ATrackThatStartedLateIsJudgedWhereItRecords)
{
    const auto& c = conversation("quiet-guest");
    auto late = c.levels[1].voicePower();
    const std::size_t start = 2500;
    std::fill(late.begin(), late.begin() + static_cast<std::ptrdiff_t>(start), 0.0f);
    const ActivityMap map({ &c.levels[0].voicePower(), &late });
    auto truth = truthOf(c, 1);
    std::fill(truth.speaks.begin(), truth.speaks.begin() + static_cast<std::ptrdiff_t>(start), std::uint8_t { 0 });
    EXPECT_GE(shareActive(map.track(1), truth.speaks), 0.97);
    EXPECT_LE(shareActive(map.track(1), truth.silent), 0.005);
    EXPECT_EQ(std::count(map.track(1).begin(), map.track(1).begin() + static_cast<std::ptrdiff_t>(start), 1), 0);
}

TEST(ActivityMap, SilentTrackIsNeverActive)
{
    const auto& c = conversation("mixed");
    const auto& silent = c.map->track(2);
    EXPECT_EQ(std::count(silent.begin(), silent.end(), 1), 0);
}

// Steady noise at any level, on one track or beside others, is the room: never a voice.
TEST(ActivityMap, SteadyNoiseAloneIsNeverActive)
{
    std::mt19937 random(9);
    std::vector<std::vector<float>> powers;
    for (double db : { -80.0, -60.0, -40.0 })
    {
        std::normal_distribution<float> frame(static_cast<float>(dbToPower(db)),
                                              static_cast<float>(dbToPower(db)) * 0.1f);
        powers.emplace_back(6000);
        for (auto& p : powers.back())
            p = frame(random);
    }
    for (std::size_t tracks = 1; tracks <= powers.size(); ++tracks)
    {
        std::vector<const std::vector<float>*> some;
        for (std::size_t t = 0; t < tracks; ++t)
            some.push_back(&powers[t]);
        const ActivityMap map(some);
        for (int t = 0; t < map.tracks(); ++t)
            EXPECT_EQ(std::count(map.track(t).begin(), map.track(t).end(), 1), 0)
                << tracks << " tracks, track " << t + 1;
    }
}

// One track alone (a single speaker, or the others silent): active where its person speaks.
TEST(ActivityMap, OneTrackAloneIsJudgedAgainstItsNoise)
{
    const auto& c = conversation("quiet-guest");
    const ActivityMap alone({ &c.levels[1].voicePower() });
    const auto truth = truthOf(c, 1);
    EXPECT_GE(shareActive(alone.track(0), truth.speaks), 0.97);
}

// Track 1 speaks for 1.5 s, track 2 from 1.5 s to 2.5 s (cutting track 1's hold short), both
// from 3.0 s to 3.4 s; nobody after.
TEST(ActivityMap, SecondsSayWhoSpoke)
{
    std::vector<float> first(450, 1e-6f), second(450, 1e-6f);
    const auto speak = [](std::vector<float>& p, int from, int to, float bleedOf)
    {
        for (int f = from; f < to; ++f)
            p[static_cast<std::size_t>(f)] = bleedOf > 0 ? std::max(p[static_cast<std::size_t>(f)], bleedOf) : 1e-2f;
    };
    speak(first, 0, 150, 0);
    speak(second, 150, 250, 0);
    speak(first, 300, 340, 0);
    speak(second, 300, 340, 0);
    speak(second, 0, 150, 1e-4f); // each microphone hears the other 20 dB down
    speak(first, 150, 250, 1e-4f);
    const ActivityMap map({ &first, &second });
    const std::vector<std::vector<int>> expected = { { 0 }, { 0, 1 }, { 1 }, { 0, 1 }, {} };
    EXPECT_EQ(map.speakersEachSecond(0.3), expected);
    EXPECT_EQ(map.activeFramesEachSecond()[1], (std::vector<int> { 50, 50 }));
}

} // namespace
