// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/quillon-level/Options.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quillon::level
{

// One input file and where its output goes.
struct FileTask
{
    std::filesystem::path input;
    std::filesystem::path output; // in the mirrored folder under --out
    std::string name;             // as the report shows it: relative to its input folder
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
    std::filesystem::path output;
    Status status = Status::failed;
    std::string reason; // why it failed or was skipped
    std::string inputDescription, outputDescription;
    double seconds = 0.0;
    double inLufs = 0, inLra = 0, inPeak = 0;    // integrated LUFS, LU, dBTP
    double outLufs = 0, outLra = 0, outPeak = 0; // of the delivered file
    double meanReduction = 0, maxReduction = 0;  // dB; NaN when no window passed the gate
    double gainDb = 0;
    std::string bound; // "target", "ceiling", "silent" or "none"
    std::string note;  // what else the reader should know: a lossy output encoded twice
    std::vector<double> shortTermIn, shortTermOut, reductionEachSecond;
};

// The settings every file gets, and how far the run has got (for the progress bar).
struct RunState
{
    const Options& options;
    std::atomic<bool>& cancel;
    std::atomic<std::int64_t> audioMicrosDone { 0 }; // input audio processed, both passes halved
};

// The one static gain for levelled audio: the target minus its loudness, lowered where needed
// so that its true peak stays at or below the ceiling.
struct GainChoice
{
    double gainDb = 0.0;
    std::string bound; // "target", "ceiling", "silent" or "none"
};
GainChoice chooseGain(const Options& options, double lufs, double truePeakDb);

// One job: a plug-in instance and the files it levels, one after another. Each file goes
// through three steps: decode and level (into a temporary file, measured on the way), choose
// the gain, then deliver: write the output and, for a lossy one, measure what was delivered.
class Leveller
{
public:
    Leveller(std::unique_ptr<juce::AudioPluginInstance> plugin, RunState& run);

    void level(const FileTask& task, FileReport& report);

    struct Pass; // one file's state between the steps

private:
    bool openInput(Pass& pass, FileReport& report, std::string& error);
    bool prepare(int channels, std::string& error);
    bool levelIntoSpill(Pass& pass, std::string& error);
    bool deliver(Pass& pass, FileReport& report, std::string& error);
    bool writeOutput(Pass& pass, double gainDb, std::string& error);
    bool measureDelivered(Pass& pass, std::string& error);
    static void summarise(const Pass& pass, FileReport& report);

    std::unique_ptr<juce::AudioPluginInstance> plugin;
    RunState& run;
    std::map<int, double> restGainDb; // by channel count
};

// Loads the bundle for one job and sets it as the options say (preset, then --set), on the
// thread that owns the framework's message loop. Returns nullptr with a reason.
std::unique_ptr<juce::AudioPluginInstance> loadLevellingPlugin(const Options& options, const std::string& bundle,
                                                               std::string& error);

} // namespace quillon::level
