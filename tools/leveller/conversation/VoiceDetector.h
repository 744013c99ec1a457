// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Where a voice is on one track, frame by frame (10 ms): its level against the track's own
// floor says where something sounds; its periodicity says whether that something is a voice.
// Room tone, hum and hiss stay under the level's gate; breaths, clicks and coughs are too short
// or too little voiced; music plays on without the pauses that speech takes, and its loudest
// moments are drums rather than vowels.

#include "tools/leveller/conversation/LaneSums.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quillon::level::conversation
{

// How periodic each 10 ms frame is: the highest normalised autocorrelation over the pitch of
// speech (62 to 400 Hz), on the channels' average taken down to 4 kHz, in a 30 ms window that
// ends with the frame. Near 1 in a vowel, low in noise. Fed in chunks of any size (48 kHz
// interleaved float, mono or stereo), so that an hour never has to be held.
class Voicing
{
public:
    explicit Voicing(int channels);

    void add(const float* interleaved, std::int64_t frames);
    void finish(); // closes a last, partial frame

    const std::vector<float>& values() const { return voicing; }

    static constexpr int decimation = 12;  // 48 kHz to 4 kHz
    static constexpr int window = 120;     // 30 ms at 4 kHz
    static constexpr int shortestLag = 10; // 400 Hz
    static constexpr int longestLag = 64;  // 62.5 Hz
    static constexpr int history = window + longestLag;

private:
    void push(float sample); // the next 4 kHz sample
    void closeFrame();

    int channels;
    Lanes sum {};            // of the values going into the next 4 kHz sample
    std::int64_t summed = 0; // values (samples of every channel) in it so far
    int inFrame = 0;         // 4 kHz samples in this frame so far
    // The 4 kHz samples' first differences, each kept twice, `history` apart, so that the last
    // `history` of them always lie in one piece: from `place` (`written` modulo `history`) on.
    std::array<double, 2 * history> differences {};
    std::size_t place = 0;
    float last = 0.0f; // the last 4 kHz sample
    std::int64_t written = 0;
    std::vector<float> voicing;
};

struct VoiceSettings
{
    double floorShare = 0.1;        // the track's floor: this share of its frames are quieter
    double gateDb = 6.0;            // a frame sounds this far above the floor
    int bridgeFrames = 10;          // gaps this short join two stretches of sound (between words)
    int onsetFrames = 8;            // a sound this close before a voiced frame is its consonant
    int tailFrames = 5;             // and this close after it, its tail
    double voicedAbove = 0.5;       // a frame is voiced with its voicing above this
    int fewestVoiced = 10;          // a stretch of speech holds this many voiced frames at least
    double voicedShare = 0.15;      // and this share of its frames voiced
    int longestPhraseFrames = 1500; // a stretch that sounds on this long (15 s) without a pause is music
    // Music under or between the speech: in speech the loudest moments are its vowels, voiced
    // even where a breathy voice only reaches 0.3 to 0.5; in a band's music they are mostly
    // drums, and a bass under the voice band barely counts. Over a second around a frame, this
    // share of its loudest sounding frames...
    int speechLikeWindowFrames = 100;
    double loudestShare = 0.3;
    // ...must have their voicing above this, at least this share of them, for the second to sound
    // as speech (measured on make_voices.py's recordings: 0 to 0.3 % of the speech frames fail,
    // 78 % of the music intro's sounding frames);
    double loudestVoicingAbove = 0.35;
    double loudestVoicedShare = 0.6;
    // and a sound whose seconds do not, half a second on end, is music: none of it speech,
    // however voiced (a bass note, a pitched drum).
    int shortestMusicFrames = 50;
};

// Music (1) or not, frame by frame: the frames above `gate` (in dB like `levelDb`) in a run of
// at least `shortestMusicFrames` whose second around each does not sound as speech.
std::vector<std::uint8_t> musicFrames(const std::vector<double>& levelDb, double gate,
                                      const std::vector<float>& voicing, const VoiceSettings& settings = {});

// Speech (1) or not (0), frame by frame, from a track's voice power (TrackLevels) and voicing.
std::vector<std::uint8_t> speechFrames(const std::vector<float>& voicePower, const std::vector<float>& voicing,
                                       const VoiceSettings& settings = {});

} // namespace quillon::level::conversation
