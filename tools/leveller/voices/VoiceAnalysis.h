// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The whole file read once before it is levelled, at 48 kHz: where the voice is, and the
// even-voice plan that the levelling then follows.

#include "tools/audiofile/AudioReader.h"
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
    // As an audiobook store reads them (LevelStatistics), where asked for.
    double rmsDb = 0.0, noiseFloorDb = 0.0;
};

// `progress` takes the share of the file read so far; `cancel` raised stops it, "interrupted".
// `storeLevels`: the RMS level and noise floor read too (every sample's square and peak: only
// where a delivery asks for them).
bool analyseVoices(const std::filesystem::path& input, const audio::ReadOptions& options, VoiceAnalysis& analysis,
                   const std::function<void(double)>& progress, const std::atomic<bool>* cancel, std::string& error,
                   bool storeLevels = false);

} // namespace quillon::level::voices
