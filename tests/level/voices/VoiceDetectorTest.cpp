// SPDX-License-Identifier: AGPL-3.0-or-later
// Where a voice is on one track, frame by frame, against the truth of the recordings that
// make_voices.py writes: every voice found over its phrases, the quiet and the telephone one
// too; the room, the hum, breaths, a cough and music not taken for speech. Each case prints its
// figures.
#include "tools/leveller/conversation/VoiceDetector.h"
#include "tests/level/conversation/Conversations.h"
#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/conversation/TrackLevels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
using namespace quillon::level::conversation;
using quillon::level::conversation::testing::caseTestName;
using quillon::level::conversation::testing::readRecording;

struct Sound
{
    std::string kind;
    std::int64_t first, end; // samples
};

// A case's detector answer and its truth, per frame.
struct Labelled
{
    std::vector<std::uint8_t> speech;
    std::vector<int> voice; // -1: nobody
    std::vector<int> music; // 1: music plays
    std::vector<Sound> sounds;
};

Labelled detect(const std::string& name)
{
    const auto folder = std::filesystem::path(QUILLON_VOICES) / name;
    const auto recording = readRecording(folder / "mix.wav");
    TrackLevels levels(recording.channels);
    Voicing voicing(recording.channels);
    levels.add(recording.audio.data(), recording.frames);
    voicing.add(recording.audio.data(), recording.frames);
    levels.finish();
    voicing.finish();
    Labelled l;
    l.speech = speechFrames(levels.voicePower(), voicing.values());
    std::ifstream frames(folder / "frames.tsv");
    int voice = 0, music = 0;
    while (frames >> voice >> music)
    {
        l.voice.push_back(voice);
        l.music.push_back(music);
    }
    std::ifstream sounds(folder / "sounds.tsv");
    Sound s;
    while (sounds >> s.kind >> s.first >> s.end)
        l.sounds.push_back(s);
    EXPECT_EQ(l.speech.size(), l.voice.size()) << name;
    return l;
}

// The share of the frames `where` says that the detector calls speech.
template <typename Where>
double shareCalledSpeech(const Labelled& l, Where where)
{
    std::size_t count = 0, called = 0;
    for (std::size_t f = 0; f < std::min(l.speech.size(), l.voice.size()); ++f)
        if (where(f))
        {
            ++count;
            called += l.speech[f];
        }
    return count == 0 ? 0.0 : static_cast<double>(called) / static_cast<double>(count);
}

// No voice in the frame, nor within `margin` frames of it: the room between phrases.
bool clearOfVoices(const Labelled& l, std::size_t f, std::size_t margin)
{
    const std::size_t from = f > margin ? f - margin : 0;
    for (std::size_t g = from; g < std::min(l.voice.size(), f + margin + 1); ++g)
        if (l.voice[g] >= 0)
            return false;
    return true;
}

// A breath, a cough or music sounds in the frame.
bool inSound(const Labelled& l, std::size_t f)
{
    const auto sample = static_cast<std::int64_t>(f) * frameLength;
    return std::any_of(l.sounds.begin(), l.sounds.end(),
                       [&](const Sound& s) { return sample + frameLength > s.first && sample < s.end; });
}

struct Case
{
    std::string name;
    int voices;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VoiceDetectorOnVoices : public ::testing::TestWithParam<Case>
{};

TEST_P(VoiceDetectorOnVoices, FindsEveryVoiceAndNothingElse)
{
    const auto& c = GetParam();
    const auto l = detect(c.name);
    for (int v = 0; v < c.voices; ++v)
    {
        const double found = shareCalledSpeech(l, [&](std::size_t f) { return l.voice[f] == v; });
        std::cout << c.name << ": voice " << v << " found in " << 100.0 * found << " % of its frames\n";
        // The labels hold a voice's quietest tails, 40 dB under its loudest: for a voice 20 dB
        // over the room, some of them lie under the room, where no detector can hear them.
        EXPECT_GE(found, 0.9) << "voice " << v;
    }
    const double room = shareCalledSpeech(l, [&](std::size_t f) { return clearOfVoices(l, f, 20) && !inSound(l, f); });
    std::cout << c.name << ": " << 100.0 * room << " % of the room's frames called speech\n";
    EXPECT_LE(room, 0.02);
    for (const auto& s : l.sounds)
    {
        const auto first = static_cast<std::size_t>(s.first / frameLength);
        const auto end = static_cast<std::size_t>(s.end / frameLength);
        const double called =
            shareCalledSpeech(l, [&](std::size_t f) { return f >= first && f < end && clearOfVoices(l, f, 20); });
        std::cout << c.name << ": " << s.kind << " at " << s.first / quillon::level::engineRate
                  << " s: " << 100.0 * called << " % called speech\n";
        // Music, the intro and the bed between turns, too: their loudest moments are drums, not
        // vowels (taken for speech in 40 % of their frames before the detector told them apart).
        EXPECT_LE(called, 0.1) << s.kind << " at sample " << s.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, VoiceDetectorOnVoices,
                         ::testing::Values(Case { "interview", 2 }, Case { "call", 2 }, Case { "lecture", 3 },
                                           Case { "narration", 1 }, Case { "music", 2 }),
                         [](const ::testing::TestParamInfo<Case>& c) { return caseTestName(c.param.name); });

} // namespace
