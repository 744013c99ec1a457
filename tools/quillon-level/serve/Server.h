// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// quillon-level --serve: the page on this machine, until Ctrl-C.

#include "tools/leveller/Settings.h"

#include <string>

namespace quillon::serve
{

// --serve: the page on this machine instead of one run over files named on the command line.
struct ServeOptions
{
    bool enabled = false;
    level::DeliveryChoice start; // --spec, --target, --ceiling and --format: the page's settings at launch
    int port = 0;                // 0: any free one
    bool openBrowser = true;
    double maxUploadGb = 8.0; // one upload
    double maxDiskGb = 50.0;  // the uploads and outputs together
};

// Serves the page with the plug-in `bundle`, levelling on `jobCount` jobs with `settings` (the
// command line's plug-in and output options); returns the exit status once stopped, every file
// it made removed. Throws cli::Failure when it cannot start.
int runServer(const ServeOptions& options, const level::Settings& settings, int jobCount, const std::string& bundle);

} // namespace quillon::serve
