// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The gain that evens the voices on one track, planned from the whole file before the plug-in
// hears any of it, as an engineer rides the fader: each phrase (a stretch of speech that the
// voice detector found) is brought to the main voice's speech level with one gain, held
// through the phrase; the gain moves only in the pauses, and never lifts a pause.

#include <cstdint>
#include <vector>

namespace quillon::level::voices
{

struct EvenVoiceSettings
{
    // The largest raise and cut. A voice 20 dB under the main one (questions from the floor)
    // needs 20; 24 leaves a little room past that, and still stops short of lifting a room
    // tone 20 dB under that quiet voice to the main voice's level. A cut is rarely needed by
    // more than a loud talker's 6 to 10 dB over the others.
    double mostRaiseDb = 24.0;
    double mostCutDb = 12.0;
    // The speech level that phrases are brought to: the level under which this share of the
    // speech time lies. The quieter voices are raised to the main, louder one rather than the
    // main one cut, so that the room, which no pause lifts, stays where the main voice has it.
    double referenceShare = 0.75;
    int tailFrames = 3; // the gain holds this long past a phrase's end (its decay)
    int rampFrames = 5; // and moves from one value to the next over this long (50 ms)
    int leadFrames = 2; // ending this long before the next phrase starts
};

struct Phrase
{
    std::int64_t first, end; // frames
    double levelDb;          // its K-weighted level
    double gainDb;           // the gain that brings it toward the speech level
};

struct EvenVoicePlan
{
    std::vector<Phrase> phrases;
    std::vector<float> gainDb;  // before the plug-in, frame by frame (10 ms)
    double speechLevelDb = 0.0; // the level that phrases are brought to
    double spreadInDb = 0.0;    // levelSpreadDb of the phrases as they came in
    double largestRaiseDb = 0.0, largestCutDb = 0.0;
};

// How far apart phrases' levels lie: from the quietest tenth to the loudest tenth by time.
double levelSpreadDb(const std::vector<Phrase>& phrases);

// The plan's gain before the plug-in, its mean over each whole or last part second.
std::vector<double> gainEachSecond(const EvenVoicePlan& plan);

// The plan from a track's loudness energy per frame (TrackLevels) and its speech frames
// (speechFrames). No speech: no gain anywhere.
EvenVoicePlan planEvenVoice(const std::vector<float>& loudnessEnergy, const std::vector<std::uint8_t>& speech,
                            const EvenVoiceSettings& settings = {});

} // namespace quillon::level::voices
