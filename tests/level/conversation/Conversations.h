// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The synthetic conversations that make_conversation.py writes before the tests run (a ctest
// fixture), read back: each track's audio and the truth of who says what when.
#include "tools/audiofile/AudioReader.h"
#include "tools/leveller/conversation/ActivityMap.h"
#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/conversation/TrackLevels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillon::level::conversation::testing
{

struct Recording
{
    std::vector<float> audio; // interleaved
    int channels = 1;
    std::int64_t frames = 0;
};

struct Utterance
{
    int person;
    std::int64_t first, end; // samples
    std::string kind;        // "sentence" or "answer"
};

struct Conversation
{
    std::vector<Recording> speech; // person i speaks into track i
    std::vector<Recording> music;
    std::vector<Utterance> utterances;
    std::vector<TrackLevels> levels; // of each speech track, whole
    std::unique_ptr<ActivityMap> map;

    std::vector<const std::vector<float>*> voicePowers() const
    {
        std::vector<const std::vector<float>*> powers;
        for (const auto& l : levels)
            powers.push_back(&l.voicePower());
        return powers;
    }
    // Whether `person` says anything in [first, end) samples.
    bool speaks(int person, std::int64_t first, std::int64_t end) const
    {
        return std::any_of(utterances.begin(), utterances.end(),
                           [&](const Utterance& u) { return u.person == person && u.first < end && u.end > first; });
    }
    bool anotherSpeaks(int person, std::int64_t first, std::int64_t end) const
    {
        for (int p = 0; p < static_cast<int>(speech.size()); ++p)
            if (p != person && speaks(p, first, end))
                return true;
        return false;
    }
    // The same, counting only those whose own track is recording then.
    bool anotherSpeaksIntoTheirTrack(int person, std::int64_t first, std::int64_t end) const
    {
        for (int p = 0; p < static_cast<int>(speech.size()); ++p)
            if (p != person && end <= speech[static_cast<std::size_t>(p)].frames && speaks(p, first, end))
                return true;
        return false;
    }
};

// A case's name as a test's name: "bleed-10" is Bleed10.
inline std::string caseTestName(const std::string& name)
{
    std::string out;
    bool upper = true;
    for (char ch : name)
        if (ch == '-')
            upper = true;
        else
        {
            out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
            upper = false;
        }
    return out;
}

inline Recording readRecording(const std::filesystem::path& path)
{
    audio::AudioReader reader;
    std::string error;
    Recording r;
    if (!reader.open(path, {}, error))
    {
        ADD_FAILURE() << path << ": " << error;
        return r;
    }
    r.channels = reader.info().channels;
    std::vector<float> chunk(static_cast<std::size_t>(8192 * r.channels));
    while (const auto got = reader.read(chunk.data(), 8192, error))
    {
        r.audio.insert(r.audio.end(), chunk.begin(), chunk.begin() + got * r.channels);
        r.frames += got;
    }
    EXPECT_EQ(error, "") << path;
    return r;
}

// The case's conversation, read once per test program.
inline const Conversation& conversation(const std::string& name)
{
    static std::map<std::string, std::unique_ptr<Conversation>> read;
    auto& c = read[name];
    if (c)
        return *c;
    c = std::make_unique<Conversation>();
    const std::filesystem::path folder = std::filesystem::path(QUILLON_CONVERSATIONS) / name;
    for (int t = 1; std::filesystem::exists(folder / ("track-" + std::to_string(t) + ".wav")); ++t)
        c->speech.push_back(readRecording(folder / ("track-" + std::to_string(t) + ".wav")));
    if (std::filesystem::exists(folder / "music.wav"))
        c->music.push_back(readRecording(folder / "music.wav"));
    std::ifstream lines(folder / "utterances.tsv");
    Utterance u;
    while (lines >> u.person >> u.first >> u.end >> u.kind)
        c->utterances.push_back(u);
    EXPECT_FALSE(c->speech.empty() || c->utterances.empty()) << folder << " holds no conversation";
    for (const auto& r : c->speech)
    {
        c->levels.emplace_back(r.channels);
        c->levels.back().add(r.audio.data(), r.frames);
        c->levels.back().finish();
    }
    c->map = std::make_unique<ActivityMap>(c->voicePowers());
    return *c;
}

} // namespace quillon::level::conversation::testing
