// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What levelling one file gave: the record both front ends show, and the report writers.

#include "tools/leveller/GainChoice.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillon::level
{

// One stretch of audio as the meters read it. NaN where there is no reading (a figure that was
// not measured); -inf for silence.
struct LoudnessFigures
{
    double lufs = 0.0;         // integrated
    double rangeLu = 0.0;      // loudness range
    double truePeakDb = 0.0;   // dBTP
    double maxMomentary = 0.0; // LUFS, the largest 400 ms block
    double maxShortTerm = 0.0; // LUFS, the largest 3 s block, read once a second
};

// An audiobook store's three numbers and whether the file meets them.
struct AudiobookCheck
{
    double rmsDb = 0.0;        // over the whole file
    double samplePeakDb = 0.0; // dBFS
    double noiseFloorDb = 0.0; // the quietest 500 ms, RMS
    bool met = false;
};

// What evening the voices did (--even-voices), in dB.
struct VoiceEvening
{
    double spreadInDb = 0.0, spreadOutDb = 0.0; // the phrases' levels, quietest tenth to loudest tenth by time
    double roomInDb = 0.0, roomOutDb = 0.0;     // RMS where no one speaks, in and as delivered
    double largestRaiseDb = 0.0, largestCutDb = 0.0;
    std::vector<double> gainEachSecond; // before the plug-in, the mean each second (with Settings::series)
};

// One track of an episode, as the episode's report shows it under the mix's row.
struct TrackReport
{
    std::string name;
    bool music = false;
    double inLufs = 0.0;         // as it came in
    double levelChangeDb = 0.0;  // to the common speech level
    double idleLoweringDb = 0.0; // the mean lowering while others spoke
    double offsetMs = 0.0;       // how late it started against the first track (NaN: not sought)
    std::string note;            // left out, offset not found
};

struct FileReport
{
    enum class Status
    {
        done,
        skipped, // its output was already complete
        failed
    };
    std::string name;
    std::filesystem::path output; // empty when nothing was written (--analyze)
    Status status = Status::failed;
    std::string reason; // why it failed or was skipped
    std::string inputDescription, outputDescription;
    double seconds = 0.0;
    LoudnessFigures in, out;                        // out: of the delivered file
    double meanReduction = 0.0, maxReduction = 0.0; // the plug-in's, dB; NaN when no window passed the gate
    double limiterMean = 0.0, limiterMax = 0.0;     // the limiter's, dB
    double target = 0.0, ceiling = 0.0;             // what it was levelled to (NaN: none); LUFS or dB RMS, dBTP
    double gainDb = 0.0;
    GainBound bound = GainBound::none;       // what set the gain
    std::vector<std::string> notes;          // what else the reader should know, a line each
    std::optional<AudiobookCheck> audiobook; // under the audiobook spec
    std::optional<VoiceEvening> voices;      // with --even-voices
    // Once a second, with Settings::series: short-term loudness in and out (NaN where silent),
    // the plug-in's mean gain reduction and the limiter's largest.
    std::vector<double> shortTermIn, shortTermOut, reductionEachSecond, limiterEachSecond;
    // An episode's tracks, and who spoke (the tracks' indices) in each second.
    std::vector<TrackReport> tracks;
    std::vector<std::vector<int>> speakersEachSecond;
    // With Settings::peaksPerSecond: the waveform in and out as (lowest, highest) byte pairs.
    std::vector<std::int8_t> peaksIn, peaksOut;

    bool done() const { return status == Status::done; }
};

const char* statusName(FileReport::Status status);

// Inside a catch: the exception in flight as a row's reason (what it says), so that one piece
// of work that throws fails alone and the run goes on.
std::string exceptionReason();

// The table the command line prints: one row per file, the notes under it.
std::string reportTable(const std::vector<FileReport>& reports);
std::string reportCsv(const std::vector<FileReport>& reports);
// The JSON report, with the series.
std::string reportJson(const std::vector<FileReport>& reports);

} // namespace quillon::level
