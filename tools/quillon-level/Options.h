// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/audiofile/OutputFormat.h"
#include "tools/presets/FactoryPresets.h"

#include <optional>
#include <string>
#include <vector>

namespace quillon::level
{

// Everything the command line says; parseOptions is the one place that reads it.
struct Options
{
    std::vector<std::string> inputs; // files and folders, as given
    std::string outDir;
    std::string bundle; // --plugin; empty: the shared search finds one (main.cpp)
    const presets::FactoryPreset* preset = presets::find("Spoken Word"); // nullptr: the plug-in's defaults
    std::vector<std::string> settings;                                   // "ID=VALUE", after the preset
    std::optional<double> targetLufs = -16.0;                            // empty: --target none
    std::optional<double> ceilingDbtp = -1.0;                            // empty: --ceiling none
    std::string format;  // "": as the input (lossy input: flac); "same"; else audio::outputFormats()
    int bitrateKbps = 0; // 0: the input's (same) or the lossy format's default
    int bits = 0;        // 0: the input's depth where the format has it, else 24
    int rate = 0;        // 0: each file's own rate
    int stream = -1;     // the input's stream index to level; below 0: its first audio stream
    bool downmix = false;
    bool stripMetadata = false;
    bool audioOnly = false;
    int jobs = 0; // 0: one per core
    int shardIndex = 1, shardCount = 1;
    bool force = false;
    bool progress = true;
    std::string reportPath; // .csv or .json
};

// Reads the command line; a mistake throws cli::UsageError with a one-line message, and
// --help prints helpText() and ends the program.
Options parseOptions(int argc, const char* const* argv);

std::string helpText();

// What --format, --bits, --bitrate, --rate and --audio-only ask of every output.
audio::OutputRequest outputRequest(const Options& options);

// Whether --report writes JSON rather than CSV, by the file's extension in any letter case.
bool reportIsJson(const std::string& path);

} // namespace quillon::level
