// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/FileList.h"
#include "tools/leveller/Settings.h"
#include "tools/quillon-level/serve/Server.h"

#include <optional>
#include <string>
#include <vector>

namespace quillon::level
{

// Everything the command line says; parseOptions is the one place that reads it. How files
// are levelled goes into the leveller's settings; the rest is the command line's own.
struct Options
{
    Settings settings;
    ListRequest files;        // the inputs, --out, --shard and the output request
    bool multitrack = false;  // each input a folder of one conversation's tracks
    std::string musicPattern; // --music: the tracks that are music beds
    std::string bundle;       // --plugin; empty: the shared search finds one (main.cpp)
    int jobs = 0;             // 0: one per core
    bool progress = true;
    std::string reportPath; // .csv or .json
    serve::ServeOptions serve;
};

// Reads the command line; a mistake throws cli::UsageError with a one-line message, and
// --help prints helpText() and ends the program.
Options parseOptions(int argc, const char* const* argv);

std::string helpText();

// Whether --report writes JSON rather than CSV, by the file's extension in any letter case.
bool reportIsJson(const std::string& path);

} // namespace quillon::level
