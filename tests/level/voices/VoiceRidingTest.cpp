// SPDX-License-Identifier: AGPL-3.0-or-later
// The even-voice stage around a stand-in for the plug-in that gives speech one gain and lets
// go in the pauses (a higher gain there): the plan's gain on the way in; on the way out every
// pause brought down to the speech's gain and never raised, the speech untouched, every sample
// handed on once, in order, whatever the chunks.
#include "tools/leveller/voices/VoiceRiding.h"

#include "tools/leveller/conversation/Frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace
{
using namespace quillon::level::voices;
using quillon::dbToGain;
using quillon::level::conversation::frameLength;

constexpr int channels = 2;

// 2 s of pause, 3 s of speech, 2 s of pause, 3 s of speech, 2 s of pause, frame by frame.
std::vector<std::uint8_t> speechPattern()
{
    std::vector<std::uint8_t> speech;
    for (const auto& [frames, isSpeech] : { std::pair { 200, 0 }, { 300, 1 }, { 200, 0 }, { 300, 1 }, { 200, 0 } })
        speech.insert(speech.end(), static_cast<std::size_t>(frames), static_cast<std::uint8_t>(isSpeech));
    return speech;
}

std::vector<float> noise(std::int64_t frames)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> sample(-0.01f, 0.01f);
    std::vector<float> x(static_cast<std::size_t>(frames * channels));
    for (auto& v : x)
        v = sample(random);
    return x;
}

struct Run
{
    std::vector<float> in, out;
};

// The stage around a plug-in that gives speech `speechDb` and pauses `pauseDb`, fed `chunk`
// frames at a time, the room cut by `roomCutDb`.
Run ride(const std::vector<std::uint8_t>& speech, const EvenVoicePlan& plan, double speechDb, double pauseDb,
         std::int64_t chunk, double roomCutDb = 0.0)
{
    Run run;
    const auto frames = static_cast<std::int64_t>(speech.size()) * frameLength;
    run.in = noise(frames);
    VoiceRiding riding(plan, speech, channels, roomCutDb);
    const quillon::level::FrameSink collect = [&](const float* x, std::int64_t n)
    {
        run.out.insert(run.out.end(), x, x + n * channels);
        return true;
    };
    std::vector<float> plugged;
    for (std::int64_t at = 0; at < frames; at += chunk)
    {
        const auto n = std::min(chunk, frames - at);
        const float* x = riding.beforePlugin(run.in.data() + at * channels, n);
        plugged.assign(x, x + n * channels);
        for (std::int64_t i = 0; i < n; ++i)
        {
            const bool isSpeech = speech[static_cast<std::size_t>((at + i) / frameLength)] != 0;
            for (int ch = 0; ch < channels; ++ch)
                plugged[static_cast<std::size_t>(i * channels + ch)] *=
                    static_cast<float>(dbToGain(isSpeech ? speechDb : pauseDb));
        }
        EXPECT_TRUE(riding.afterPlugin(plugged.data(), n, collect));
    }
    EXPECT_TRUE(riding.finish(collect));
    return run;
}

// The output's gain against the input over frames [first, end), in dB.
double gainDb(const Run& r, std::int64_t first, std::int64_t end)
{
    double in = 0.0, out = 0.0;
    for (auto i = first * frameLength * channels; i < end * frameLength * channels; ++i)
    {
        in += static_cast<double>(r.in[static_cast<std::size_t>(i)]) * r.in[static_cast<std::size_t>(i)];
        out += static_cast<double>(r.out[static_cast<std::size_t>(i)]) * r.out[static_cast<std::size_t>(i)];
    }
    return 10.0 * std::log10(out / in);
}

struct Plugin
{
    double speechDb, pauseDb;
    double roomCutDb = 0.0; // what a delivery asks the room to be held under that
};

void PrintTo(const Plugin& p, std::ostream* os)
{
    *os << "speech " << p.speechDb << " dB, pauses " << p.pauseDb << " dB, room cut " << p.roomCutDb << " dB";
}

class RoomHeld : public ::testing::TestWithParam<Plugin>
{};

TEST_P(RoomHeld, PausesComeDownToTheSpeechGainAndNeverUp)
{
    const auto& p = GetParam();
    const auto speech = speechPattern();
    EvenVoicePlan flat;
    flat.gainDb.assign(speech.size(), 0.0f);
    const auto r = ride(speech, flat, p.speechDb, p.pauseDb, 4096, p.roomCutDb);
    ASSERT_EQ(r.out.size(), r.in.size());
    // Inside each stretch, clear of its edges (where the gain moves from one frame to the next).
    EXPECT_NEAR(gainDb(r, 210, 490), p.speechDb, 0.01);
    EXPECT_NEAR(gainDb(r, 710, 990), p.speechDb, 0.01);
    const double pause = std::min(p.speechDb, p.pauseDb) - p.roomCutDb;
    for (const auto& [first, end] : { std::pair { 10, 190 }, { 510, 690 }, { 1010, 1190 } })
        EXPECT_NEAR(gainDb(r, first, end), pause, 0.05) << "frames " << first << " to " << end;
}

INSTANTIATE_TEST_SUITE_P(Plugins, RoomHeld,
                         ::testing::Values(Plugin { -6.0, 6.0 }, Plugin { 0.0, 12.0 }, Plugin { 3.0, 3.0 },
                                           Plugin { 0.0, -4.0 }, Plugin { 0.0, 12.0, 5.0 }, Plugin { 3.0, 3.0, 2.0 }));

TEST(VoiceRiding, ThePlansGainGoesInAndThePauseStaysAtNone)
{
    const auto speech = speechPattern();
    EvenVoicePlan plan;
    plan.gainDb.assign(speech.size(), 0.0f);
    std::fill(plan.gainDb.begin() + 700, plan.gainDb.begin() + 1000, 12.0f); // the second phrase raised
    const auto r = ride(speech, plan, -3.0, 6.0, 1000);
    EXPECT_NEAR(gainDb(r, 210, 490), -3.0, 0.01);
    EXPECT_NEAR(gainDb(r, 710, 990), 9.0, 0.01);
    // The pause after the raised phrase keeps neither its raise nor the plug-in's letting go.
    EXPECT_NEAR(gainDb(r, 1010, 1190), -3.0, 0.05);
}

TEST(VoiceRiding, ChunksDoNotChangeTheOutput)
{
    const auto speech = speechPattern();
    EvenVoicePlan plan;
    plan.gainDb.assign(speech.size(), 0.0f);
    for (std::size_t f = 0; f < speech.size(); ++f)
        plan.gainDb[f] = static_cast<float>(6.0 * std::sin(static_cast<double>(f) / 50.0));
    const auto whole = ride(speech, plan, -2.0, 5.0, 1 << 20);
    for (const std::int64_t chunk : { 1, 479, 512, 4096 })
        EXPECT_EQ(ride(speech, plan, -2.0, 5.0, chunk).out, whole.out) << chunk << " frames at a time";
}

// Pauses of digital silence (a file cut between sentences) have no room level at all: the report
// says so rather than a number hundreds of dB down.
TEST(VoiceRiding, ARoomOfDigitalSilenceHasNoLevel)
{
    const auto speech = speechPattern();
    EvenVoicePlan flat;
    flat.gainDb.assign(speech.size(), 0.0f);
    auto in = noise(static_cast<std::int64_t>(speech.size()) * frameLength);
    for (std::size_t i = 0; i < in.size(); ++i)
        if (speech[i / channels / frameLength] == 0)
            in[i] = 0.0f;
    VoiceRiding riding(flat, speech, channels);
    const quillon::level::FrameSink drop = [](const float*, std::int64_t) { return true; };
    const auto frames = static_cast<std::int64_t>(in.size() / channels);
    const float* x = riding.beforePlugin(in.data(), frames);
    const std::vector<float> plugged(x, x + in.size());
    ASSERT_TRUE(riding.afterPlugin(plugged.data(), frames, drop));
    ASSERT_TRUE(riding.finish(drop));
    EXPECT_EQ(riding.roomInDb(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(riding.roomOutDb(), -std::numeric_limits<double>::infinity());
}

} // namespace
