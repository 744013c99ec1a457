// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The levelled audio delivered: the gain chosen for the target (chased through the limiter
// where the peaks need it), the output written through the output chain and, for a lossy file,
// measured as delivered and encoded again where the encoder moved it. A file and an episode's
// mix both end here. The output takes its name only once it is finished and accepted, and only
// when its owner says so: an episode publishes its mix after its stems.

#include "tools/audiofile/AudioWriter.h"
#include "tools/leveller/FloatSpill.h"
#include "tools/leveller/GainChoice.h"
#include "tools/leveller/Leveller.h"
#include "tools/leveller/LimitingForecast.h"
#include "tools/leveller/OutputChain.h"
#include "tools/leveller/Progress.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quillon::level
{

// Where and how the levelled audio goes: nothing is written under Settings::analyzeOnly.
struct Destination
{
    std::filesystem::path output;
    audio::OutputFormat format;
    audio::Carry carry; // tags, cover art, chapters, video from the input
};

// The levelled audio as the first pass measured it: what the target reads and its true peak.
struct LevelledReading
{
    double reading = 0.0;
    double truePeakDb = 0.0;
    const LimitingForecast* forecast = nullptr; // where the first pass kept one
};

class DeliveryPass
{
public:
    // The spill holds `length` frames of `channels` at the destination's rate. The report's
    // output figures, gain, bound, limiter figures and notes are filled in.
    // `progressFrom`: the share of the whole work done before delivery starts.
    DeliveryPass(const Settings& settings, const Callbacks& callbacks, Steps& steps, FloatSpill& spill,
                 std::int64_t length, int channels, const Destination& destination, const LevelledReading& levelled,
                 FileReport& report, double progressFrom = 0.5);

    // The output finished, checked and accepted, still under its temporary name.
    bool run(std::string& error);
    // The accepted output at its name (nothing under an analysis).
    bool publish(std::string& error);

private:
    // The output as written at one plan, with what its meters read; its writer, while open.
    struct Written
    {
        Written(int channels, int rate, const Settings& settings, const OutputPlan& plan, int peaksPerSecond = 0);
        OutputPlan plan;
        OutputMeters meters;
        LimiterReadings limiting;
        std::unique_ptr<audio::AudioWriter> writer;
    };

    std::optional<GainChoice> choose(double target, double limiterCeiling, bool writeTrials, std::string& error);
    // Under an RMS target with a noise floor's limit: a lower target that keeps the floor under
    // it, where one in the store's window does (empty: none needed, or none would do; `error`
    // set when the audio could not be read).
    std::optional<double> targetUnderNoiseFloor(double target, const GainChoice& choice, std::string& error);
    bool pour(Written& into, bool keepOpen, std::string& error);
    bool measureDelivered(const std::filesystem::path& finished, OutputMeters& meters, std::string& error);
    void summarise(const OutputMeters& out, const LimiterReadings* limiting, const GainChoice& choice);
    double deliveredPeak(const OutputMeters& delivered) const;
    std::string encodedAgain(int encodings, double reading, double peak) const;
    // Where `fraction` of the delivery's own work lies in the whole.
    double share(double fraction) const { return progressFrom + (1.0 - progressFrom) * fraction; }

    const Settings& settings;
    const Callbacks& callbacks;
    Steps& steps;
    FloatSpill& spill;
    std::int64_t length;
    int channels;
    const Destination& destination;
    const audio::OutputFormat& format;
    LevelledReading levelled;
    FileReport& report;
    double progressFrom;
    double firstReading = 0.0, firstPeak = 0.0; // a lossy file's first encoding, as delivered
    std::unique_ptr<Written> trialWritten;      // a lossless output's last trial
    std::unique_ptr<Written> accepted;          // the output that run() kept, until published
};

} // namespace quillon::level
