// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The whole file read once before it is levelled, at 48 kHz: where the voice is, and the
// even-voice plan that the levelling then follows.

#include "tools/audiofile/AudioReader.h"
#include "tools/leveller/Stream.h"
#include "tools/leveller/voices/EvenVoice.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillon::level::voices
{

struct VoiceAnalysis
{
    std::vector<std::uint8_t> speech; // per 10 ms frame
    EvenVoicePlan plan;
    // The track's levels per frame as read (TrackLevels): who speaks when in a conversation is
    // judged on its voice power, and the plan made again from its loudness energy.
    std::vector<float> voicePower, loudnessEnergy;
    // As an audiobook store reads them (LevelStatistics), where asked for.
    double rmsDb = 0.0, noiseFloorDb = 0.0;
};

// `progress` takes the share of the file read so far; `cancel` raised stops it, "interrupted".
// `storeLevels`: the RMS level and noise floor read too (every sample's square and peak: only
// where a delivery asks for them).
bool analyseVoices(const std::filesystem::path& input, const audio::ReadOptions& options, VoiceAnalysis& analysis,
                   const std::function<void(double)>& progress, const std::atomic<bool>* cancel, std::string& error,
                   bool storeLevels = false);
// The same from a reader just opened, read to its end. Where given, `decoded` takes each piece
// as it was decoded (at the file's rate), and `at48k` each piece at 48 kHz, as the levelling
// hears it (a file at another rate converted by soxr's very high quality, as the levelling
// converts it, rather than its quick interpolation): the levelling need decode and convert it
// no more.
bool analyseVoices(audio::AudioReader& reader, VoiceAnalysis& analysis, const std::function<void(double)>& progress,
                   const std::atomic<bool>* cancel, std::string& error, const FrameSink& decoded = {},
                   bool storeLevels = false, const FrameSink& at48k = {});

// Only the speech in the frames where `own` is set stays speech, and the plan is made again: a
// conversation's track evens its own person's voices, not the others' bleed in its microphone.
void keepOnly(VoiceAnalysis& analysis, const std::vector<std::uint8_t>& own);

} // namespace quillon::level::voices
