// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// quillon-level --serve: the page on this machine, until Ctrl-C.

#include "tools/quillon-level/Options.h"

namespace quillon::serve
{

// Serves the page with the plug-in `bundle`, levelling on options.jobs jobs; returns the exit
// status once stopped, every file it made removed. Throws cli::Failure when it cannot start.
int runServer(const level::Options& options, const std::string& bundle);

} // namespace quillon::serve
