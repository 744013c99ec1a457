// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// One file levelled: read, through the plug-in, brought to its delivery's loudness, written and
// measured as delivered. The command line and the page both call Leveller::level; neither holds
// any of the levelling.

#include "tools/leveller/Report.h"
#include "tools/leveller/Settings.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quillon::level
{

// One input file and where its output goes.
struct FileTask
{
    std::filesystem::path input;
    std::filesystem::path output; // in the mirrored folder under the output folder
    std::string name;             // as the report shows it: relative to its input folder
};

// How far a file has got: the share of its work done (0 to 1, never going back) and the step
// it is on ("reading", "levelling", "limiting", "writing", "checking"; an episode's also
// "mixing" and "writing stems").
struct Progress
{
    double fraction = 0.0;
    const char* step = "";
};

struct Callbacks
{
    std::function<void(const Progress&)> progress; // may be empty; called from the levelling thread
    const std::atomic<bool>* cancel = nullptr;     // raised: the file stops, "interrupted", nothing left
};

// A plug-in instance and the files it levels, one after another, each from a freshly prepared
// plug-in with the settings applied, as one quillon-render run does.
class Leveller
{
public:
    explicit Leveller(std::unique_ptr<juce::AudioPluginInstance> plugin);
    ~Leveller();

    FileReport level(const FileTask& task, const Settings& settings, const Callbacks& callbacks);

    juce::AudioPluginInstance& plugin() { return *instance; }
    // Prepares the plug-in for `channels` with the settings applied; the gain at rest it has
    // with them, which the gain reduction is read against, is measured once per channel count
    // and settings.
    bool prepare(int channels, const Settings& settings, double& restGainDb, std::string& error);

private:
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::map<std::string, double> restGains; // by channel count and settings
};

// Loads the bundle for one job and sets it as the settings say (preset, then each setting), on
// the thread that owns the framework's message loop, so that a setting the plug-in does not
// take fails the run before any file. Returns nullptr with a reason.
std::unique_ptr<juce::AudioPluginInstance> loadLevellingPlugin(const std::string& bundle, const Settings& settings,
                                                               std::string& error);

// The rate the plug-in models at, and the blocks it is driven in.
inline constexpr int engineRate = 48000;
inline constexpr int engineBlock = 512;

} // namespace quillon::level
