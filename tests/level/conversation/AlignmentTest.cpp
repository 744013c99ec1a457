// SPDX-License-Identifier: AGPL-3.0-or-later
// How late a track started, from the bleed: within 1 ms for offsets up to 2 s either way and
// bleed from 10 to 30 dB down; tracks that share nothing are not lined up by chance.
#include "tools/leveller/conversation/Alignment.h"
#include "tests/level/conversation/Conversations.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace
{
using namespace quillon::level::conversation;
using quillon::level::engineRate;
using quillon::level::conversation::testing::caseTestName;
using quillon::level::conversation::testing::conversation;
using quillon::level::conversation::testing::Recording;

// The recording that started `seconds` later than this one: its first samples never recorded.
std::vector<float> startedLate(const Recording& r, double seconds)
{
    const auto skip =
        static_cast<std::size_t>(std::llround(seconds * engineRate)) * static_cast<std::size_t>(r.channels);
    return { r.audio.begin() + static_cast<std::ptrdiff_t>(skip), r.audio.end() };
}

struct Late
{
    const char* name;
    double seconds; // how late the second track started against the first; < 0: earlier
};

const Late lates[] = { { "Together", 0.0 },       { "TwelveMsLate", 0.0123 },   { "SecondsLate", 1.234 },
                       { "TwoSecondsLate", 2.0 }, { "EarlierByHalf", -0.7003 }, { "TwoSecondsEarlier", -2.0 } };

class AlignmentOfConversations : public ::testing::TestWithParam<std::tuple<std::string, Late>>
{};

TEST_P(AlignmentOfConversations, FindsHowLateTheSecondTrackStarted)
{
    const auto& [name, late] = GetParam();
    const auto& c = conversation(name);
    const auto& a = c.speech[0];
    const auto& b = c.speech[1];
    // A track that started late lacks the start of the other's.
    const auto first = late.seconds < 0 ? startedLate(a, -late.seconds) : a.audio;
    const auto second = late.seconds > 0 ? startedLate(b, late.seconds) : b.audio;
    const auto offset =
        estimateOffset(monoReaderOf(first, a.channels), static_cast<std::int64_t>(first.size()) / a.channels,
                       monoReaderOf(second, b.channels), static_cast<std::int64_t>(second.size()) / b.channels);
    ASSERT_TRUE(offset.found) << offset.why;
    EXPECT_NEAR(static_cast<double>(offset.samples), late.seconds * engineRate, engineRate / 1000.0);
    EXPECT_GE(offset.agreeing, 3) << "of " << offset.windows << " windows";
}

INSTANTIATE_TEST_SUITE_P(Cases, AlignmentOfConversations,
                         ::testing::Combine(::testing::Values("quiet-guest", "bleed-10", "bleed-30"),
                                            ::testing::ValuesIn(lates)),
                         [](const ::testing::TestParamInfo<std::tuple<std::string, Late>>& c)
                         { return caseTestName(std::get<0>(c.param)) + std::get<1>(c.param).name; });

TEST(Alignment, TracksThatShareNothingAreNotLinedUp)
{
    std::mt19937 random(2);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> first(static_cast<std::size_t>(60 * engineRate)), second(first.size());
    for (std::size_t i = 0; i < first.size(); ++i)
    {
        // Bursts in both, at unrelated times, as if two people spoke in two rooms.
        const bool burstA = i / 9000 % 3 == 0, burstB = i / 13000 % 4 == 1;
        first[i] = noise(random) * (burstA ? 1.0f : 0.01f);
        second[i] = noise(random) * (burstB ? 1.0f : 0.01f);
    }
    const auto offset = estimateOffset(monoReaderOf(first, 1), static_cast<std::int64_t>(first.size()),
                                       monoReaderOf(second, 1), static_cast<std::int64_t>(second.size()));
    EXPECT_FALSE(offset.found) << "found " << offset.samples << " samples";
    EXPECT_FALSE(offset.why.empty());
}

TEST(Alignment, TracksTooShortToCompareAreNotLinedUp)
{
    const std::vector<float> shortTrack(engineRate, 0.1f);
    const auto offset =
        estimateOffset(monoReaderOf(shortTrack, 1), engineRate, monoReaderOf(shortTrack, 1), engineRate);
    EXPECT_FALSE(offset.found);
}

} // namespace
