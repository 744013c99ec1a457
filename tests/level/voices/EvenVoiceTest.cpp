// SPDX-License-Identifier: AGPL-3.0-or-later
// The even-voice plan on made-up tracks of phrases at set levels: each phrase brought to the
// main voice's level by one gain, within the limits; the gain moving only in the pauses and
// settling there at no more than the lower of the speech around it and none.
#include "tools/leveller/voices/EvenVoice.h"

#include "tools/leveller/conversation/Frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
using namespace quillon::level::voices;
using quillon::dbToPower;

struct Track
{
    std::vector<float> energy;
    std::vector<std::uint8_t> speech;
};

// Phrases of `phraseFrames` at the given levels (dB), each after a pause of `pauseFrames` of
// room 60 dB under the loudest.
Track track(const std::vector<double>& levelsDb, int phraseFrames = 150, int pauseFrames = 40)
{
    Track t;
    for (double level : levelsDb)
    {
        t.energy.insert(t.energy.end(), static_cast<std::size_t>(pauseFrames), static_cast<float>(dbToPower(-80.0)));
        t.speech.insert(t.speech.end(), static_cast<std::size_t>(pauseFrames), 0);
        t.energy.insert(t.energy.end(), static_cast<std::size_t>(phraseFrames), static_cast<float>(dbToPower(level)));
        t.speech.insert(t.speech.end(), static_cast<std::size_t>(phraseFrames), 1);
    }
    t.energy.insert(t.energy.end(), static_cast<std::size_t>(pauseFrames), static_cast<float>(dbToPower(-80.0)));
    t.speech.insert(t.speech.end(), static_cast<std::size_t>(pauseFrames), 0);
    return t;
}

struct Evening
{
    std::vector<double> levelsDb;
    std::vector<double> gainsDb; // each phrase's, as planned
};

class EvenVoicePhrases : public ::testing::TestWithParam<Evening>
{};

TEST_P(EvenVoicePhrases, EachPhraseGetsOneGainTowardTheMainVoice)
{
    const auto& e = GetParam();
    const auto t = track(e.levelsDb);
    const auto plan = planEvenVoice(t.energy, t.speech);
    ASSERT_EQ(plan.phrases.size(), e.levelsDb.size());
    for (std::size_t p = 0; p < plan.phrases.size(); ++p)
    {
        const auto& phrase = plan.phrases[p];
        EXPECT_NEAR(phrase.gainDb, e.gainsDb[p], 1e-6) << "phrase " << p;
        for (auto f = phrase.first; f < phrase.end; ++f)
            ASSERT_NEAR(plan.gainDb[static_cast<std::size_t>(f)], e.gainsDb[p], 1e-4) << "frame " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(Tracks, EvenVoicePhrases,
                         ::testing::Values(
                             // A guest 12 dB under the host: the guest raised, the host left.
                             Evening { { -20, -32, -20, -32, -20, -20 }, { 0, 12, 0, 12, 0, 0 } },
                             // Questions 30 dB under: raised by 24 at most.
                             Evening { { -20, -50, -20, -20 }, { 0, 24, 0, 0 } },
                             // A shout 20 dB over the voice: cut by 12 at most.
                             Evening { { -20, 0, -20, -20, -20 }, { 0, -12, 0, 0, 0 } },
                             // One voice: nothing to even.
                             Evening { { -23, -23, -23 }, { 0, 0, 0 } }));

TEST(EvenVoice, PausesSettleAtNoMoreThanTheSpeechAroundThemAndNone)
{
    const auto t = track({ -20, -32, -32, -20, -50 }, 150, 60);
    const EvenVoiceSettings settings;
    const auto plan = planEvenVoice(t.energy, t.speech, settings);
    for (std::size_t p = 0; p <= plan.phrases.size(); ++p)
    {
        const bool hasBefore = p > 0, hasAfter = p < plan.phrases.size();
        const auto first = hasBefore ? plan.phrases[p - 1].end : 0;
        const auto end = hasAfter ? plan.phrases[p].first : std::int64_t(plan.gainDb.size());
        double held = 0.0;
        if (hasBefore)
            held = std::min(held, plan.phrases[p - 1].gainDb);
        if (hasAfter)
            held = std::min(held, plan.phrases[p].gainDb);
        // Past the last phrase's tail and its move down, and before the move up to the next.
        const auto settled = first + (hasBefore ? settings.tailFrames + settings.rampFrames : 0);
        const auto leaves = end - (hasAfter ? settings.leadFrames + settings.rampFrames : 0);
        for (auto f = settled; f < leaves; ++f)
            ASSERT_NEAR(plan.gainDb[static_cast<std::size_t>(f)], held, 1e-4) << "pause " << p << " frame " << f;
    }
}

TEST(EvenVoice, GainMovesInStepsNoLargerThanItsRampAllows)
{
    const auto t = track({ -20, -44, -20, -32 }, 150, 60);
    const EvenVoiceSettings settings;
    const auto plan = planEvenVoice(t.energy, t.speech, settings);
    for (std::size_t f = 1; f < plan.gainDb.size(); ++f)
        ASSERT_LE(std::abs(plan.gainDb[f] - plan.gainDb[f - 1]), 24.0 / settings.rampFrames + 1e-4) << "frame " << f;
}

TEST(EvenVoice, NoSpeechNoGain)
{
    const std::vector<float> energy(500, 1e-3f);
    const auto plan = planEvenVoice(energy, std::vector<std::uint8_t>(500, 0));
    EXPECT_TRUE(plan.phrases.empty());
    EXPECT_TRUE(std::all_of(plan.gainDb.begin(), plan.gainDb.end(), [](float g) { return g == 0.0f; }));
}

TEST(EvenVoice, ReportsTheSpreadAndTheLargestMoves)
{
    const auto t = track({ -20, -32, -20, -32, -20, -20, 0, -20 });
    const auto plan = planEvenVoice(t.energy, t.speech);
    EXPECT_NEAR(plan.spreadInDb, 32.0, 1e-6); // from the quietest tenth (-32) to the loudest (0)
    EXPECT_NEAR(plan.largestRaiseDb, 12.0, 1e-6);
    EXPECT_NEAR(plan.largestCutDb, 12.0, 1e-6);
    auto levelled = plan.phrases;
    for (auto& p : levelled)
        p.levelDb += p.gainDb;
    EXPECT_NEAR(levelSpreadDb(levelled), 8.0, 1e-6); // the shout cut by 12 still stands 8 over
}

} // namespace
