// SPDX-License-Identifier: AGPL-3.0-or-later
// A person's speech level: BS.1770's gated loudness over their active stretches only, held to
// libebur128 reading those stretches alone, and following each microphone's gain in a
// conversation; and the gains to the common level.
#include "tools/leveller/conversation/SpeechLevel.h"
#include "tests/level/conversation/Conversations.h"
#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/conversation/TrackLevels.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using namespace quillon::level::conversation;
using quillon::level::engineRate;
using quillon::level::conversation::testing::conversation;

// libebur128's integrated loudness of a mono signal counted as dual mono.
double ebur128Lufs(const std::vector<float>& mono)
{
    ebur128_state* state = ebur128_init(1, engineRate, EBUR128_MODE_I);
    ebur128_set_channel(state, 0, EBUR128_DUAL_MONO);
    ebur128_add_frames_float(state, mono.data(), mono.size());
    double lufs = 0;
    ebur128_loudness_global(state, &lufs);
    ebur128_destroy(&state);
    return lufs;
}

// Speech-like bursts of noise at levels 20 dB apart, with pauses, in the active stretch; around
// it much louder sound (the other people's bleed, music) that must count nowhere. The stretch
// starts on a 100 ms boundary, so its blocks are libebur128's blocks of the stretch alone.
TEST(SpeechLevel, IsTheLoudnessOfTheActiveStretchAlone)
{
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const std::int64_t second = engineRate, from = 3 * second, to = 13 * second + second / 4;
    std::vector<float> x(static_cast<std::size_t>(16 * second)), stretch;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        const auto at = static_cast<std::int64_t>(i);
        const bool active = at >= from && at < to;
        const auto syllable = at / (second / 5) % 4; // 200 ms each: loud, quiet, loud, pause
        const float level = !active ? 0.5f : syllable == 3 ? 0.0f : syllable == 1 ? 0.005f : 0.05f;
        x[i] = level * noise(random);
        if (active)
            stretch.push_back(x[i]);
    }
    TrackLevels levels(1);
    levels.add(x.data(), static_cast<std::int64_t>(x.size()));
    levels.finish();
    std::vector<std::uint8_t> active(levels.loudnessEnergy().size(), 0);
    std::fill(active.begin() + from / frameLength, active.begin() + to / frameLength, std::uint8_t { 1 });
    // libebur128 starts its filter afresh at the stretch, and derives its coefficients where
    // ours are the standard's table: a thousandth of a dB or so.
    EXPECT_NEAR(speechLoudness(levels.loudnessEnergy(), active), ebur128Lufs(stretch), 0.005);
}

TEST(SpeechLevel, NoWholeActiveBlockGivesNoLevel)
{
    const std::vector<float> energy(400, 1e-3f);
    std::vector<std::uint8_t> active(400, 0);
    EXPECT_EQ(speechLoudness(energy, active), -std::numeric_limits<double>::infinity());
    for (std::size_t f = 0; f < 400; f += 40) // 390 ms of every 400: no block lies wholly inside
        std::fill(active.begin() + static_cast<std::ptrdiff_t>(f), active.begin() + static_cast<std::ptrdiff_t>(f + 39),
                  std::uint8_t { 1 });
    EXPECT_EQ(speechLoudness(energy, active), -std::numeric_limits<double>::infinity());
    const std::vector<float> silence(400, 0.0f);
    EXPECT_EQ(speechLoudness(silence, std::vector<std::uint8_t>(400, 1)), -std::numeric_limits<double>::infinity());
}

struct MicrophoneGains
{
    const char* name;
    std::vector<double> db; // as make_conversation.py's case sets them: every voice equally loud
};

const MicrophoneGains microphoneGains[] = {
    { "quiet-guest", { 0, -12 } },
    { "eight", { 0, -4, 3, -8, 1, -2, -6, 2 } },
};

// On speech, with the others' bleed and the room in every track: each person's level against
// the first's is their microphone's gain against the first's.
TEST(SpeechLevel, FollowsEachMicrophonesGainOnConversations)
{
    for (const auto& m : microphoneGains)
    {
        const auto& c = conversation(m.name);
        const double first = speechLoudness(c.levels[0].loudnessEnergy(), c.map->track(0));
        for (int t = 1; t < c.map->tracks(); ++t)
            EXPECT_NEAR(speechLoudness(c.levels[static_cast<std::size_t>(t)].loudnessEnergy(), c.map->track(t)) - first,
                        m.db[static_cast<std::size_t>(t)] - m.db[0], 0.3)
                << m.name << ", track " << t + 1;
    }
}

struct LevelsToGains
{
    std::vector<double> lufs, gains;
};

const double noLevel = -std::numeric_limits<double>::infinity();

const LevelsToGains levelsToGains[] = {
    { { -20.0, -32.0 }, { -6.0, 6.0 } },
    { { -20.0, -20.0, -26.0 }, { -2.0, -2.0, 4.0 } },
    { { -24.0 }, { 0.0 } },
    { { -18.0, noLevel, -24.0 }, { -3.0, 0.0, 3.0 } }, // a silent track keeps its gain
    { { noLevel }, { 0.0 } },
};

TEST(SpeechLevel, CommonLevelIsTheMeanOfTheLevels)
{
    for (const auto& row : levelsToGains)
    {
        const auto gains = commonLevelGains(row.lufs);
        ASSERT_EQ(gains.size(), row.gains.size());
        for (std::size_t t = 0; t < gains.size(); ++t)
            EXPECT_DOUBLE_EQ(gains[t], row.gains[t]) << "track " << t << " of " << gains.size();
    }
}

} // namespace
