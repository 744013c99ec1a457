// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The even-voice plan applied around the plug-in, at 48 kHz. On the way in, the plan's gain,
// frame by frame, moving smoothly from each 10 ms frame's value to the next. On the way out,
// the room held where it was: the plug-in lets go between phrases and its gain rises, which
// would lift the room with it, so in every frame that is not speech its output comes down to
// the plug-in's own gain over the speech around it (the lower of the phrase before and the
// phrase after). That gain is read from the plug-in's input and output energies; the output
// is held back a few seconds so that the phrase after a pause is known before the pause is
// passed on. A frame where no gain is known (no phrase within reach) passes as it is.

#include "tools/leveller/Stream.h"
#include "tools/leveller/voices/EvenVoice.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quillon::level::voices
{

class VoiceRiding
{
public:
    // `roomCutDb`: the room held this much further down, where a delivery needs it lower
    // (roomCutForNoiseFloor).
    VoiceRiding(const EvenVoicePlan& plan, std::vector<std::uint8_t> speech, int channels, double roomCutDb = 0.0);

    // The audio going into the plug-in with the plan's gain: this stage's own buffer, good
    // until the next call.
    const float* beforePlugin(const float* interleaved, std::int64_t frames);
    // The plug-in's output, lined up sample for sample with what went in, handed on to `next`
    // with the room held, once the frames after it are known; finish() hands on the rest.
    bool afterPlugin(const float* interleaved, std::int64_t frames, const FrameSink& next);
    bool finish(const FrameSink& next);

    // Once all is handed on: the room's level (dB RMS, the median of the frames that are not
    // speech, so that a cough or a breath does not count) as it came in and as it went out,
    // and levelSpreadDb of the phrases as they went out.
    double roomInDb() const;
    double roomOutDb() const;
    double levelledSpreadDb() const;

    static constexpr std::int64_t lookaheadFrames = 300; // 3 s
    static constexpr int gainFrames = 100; // the plug-in's gain over 1 s of speech, its loud syllables weighing most

private:
    bool isSpeech(std::int64_t frame) const;
    double roomDb(const std::vector<double>& energy) const;
    double preGainDb(std::int64_t frame) const;
    double roomGainDb(std::int64_t frame);
    bool emit(std::int64_t upTo, const FrameSink& next);
    void addFrameEnergies(const float* interleaved, std::int64_t frames, std::int64_t first,
                          std::vector<double>& energy) const;

    std::vector<Phrase> phrases;
    std::vector<float> planGainDb;
    std::vector<std::uint8_t> speech;
    std::vector<std::int64_t> nextSpeech; // the first speech frame at or after each frame
    int channels;
    double roomCutDb;
    std::vector<float> intoPlugin;           // beforePlugin's output
    std::int64_t inSamples = 0;              // frames of audio (samples per channel) that went in
    std::vector<double> inEnergy, outEnergy; // per 10 ms frame, the plug-in's input and output
    std::vector<float> pending;              // the plug-in's output, handed on from pendingStart
    std::size_t pendingStart = 0;
    std::int64_t outSamples = 0, emittedFrames = 0;
    double lastRoomDb = 0.0;
    // The plug-in's input and output energies over the last speech frames handed on, and over
    // the first ones of the next phrase.
    std::array<std::pair<double, double>, gainFrames> recentSpeech {};
    double recentIn = 0.0, recentOut = 0.0;
    std::int64_t speechSeen = 0, lastSpeech = 0;
    std::int64_t nextOnset = -1;
    std::optional<double> nextGain;
    std::vector<double> rawEnergy,
        handedEnergy; // per frame, as it came in and as it went out (the latter in pauses only)
};

} // namespace quillon::level::voices
