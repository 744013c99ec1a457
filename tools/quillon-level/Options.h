// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/FileList.h"
#include "tools/leveller/Settings.h"

#include <optional>
#include <string>
#include <vector>

namespace quillon::level
{

// The delivery as the page's form holds it: a spec, with a target and a ceiling over the spec's
// (empty: the spec's own), and an output format ("": as the leveller chooses).
struct DeliveryChoice
{
    const DeliverySpec* spec = &deliverySpecs[0];
    std::optional<double> target, ceiling;
    std::string format;
};

// --serve: the page on this machine instead of one run over files named on the command line.
struct ServeOptions
{
    bool enabled = false;
    DeliveryChoice start; // --spec, --target, --ceiling and --format: the page's settings at launch
    int port = 0;         // 0: any free one
    bool openBrowser = true;
    double maxUploadGb = 8.0; // one upload
    double maxDiskGb = 50.0;  // the uploads and outputs together
};

// Everything the command line says; parseOptions is the one place that reads it. How files
// are levelled goes into the leveller's settings; the rest is the command line's own.
struct Options
{
    Settings settings;
    ListRequest files;  // the inputs, --out, --shard and the output request
    std::string bundle; // --plugin; empty: the shared search finds one (main.cpp)
    int jobs = 0;       // 0: one per core
    bool progress = true;
    std::string reportPath; // .csv or .json
    ServeOptions serve;
};

// The bounds a target and a ceiling keep, on the command line and on the page alike.
inline constexpr int lowestTarget = -70, lowestCeiling = -30;

// A spec's target, ceiling and output into the settings, with a target and a ceiling over the
// spec's where given (an empty inner value: none); the spec's output format where no format
// was asked for.
void applySpec(const DeliverySpec& spec, const std::optional<std::optional<double>>& target,
               const std::optional<std::optional<double>>& ceiling, Settings& s);
// The settings a file is levelled with when the page has chosen its delivery: `base` (the
// command line's plug-in and output options) with the choice applied as --spec, --target,
// --ceiling and --format apply.
Settings withDelivery(const Settings& base, const DeliveryChoice& choice);

// Reads the command line; a mistake throws cli::UsageError with a one-line message, and
// --help prints helpText() and ends the program.
Options parseOptions(int argc, const char* const* argv);

std::string helpText();

// Whether --report writes JSON rather than CSV, by the file's extension in any letter case.
bool reportIsJson(const std::string& path);

} // namespace quillon::level
