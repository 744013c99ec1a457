// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The live app's command line: it takes no arguments but --help and --version, which it
// answers without opening a window (so that its manual page is made from --help).

#include <optional>

namespace quillon::live
{

// The exit status when the command line was answered here (help, version, or a clear error on
// standard error); nothing when the app should start.
std::optional<int> answerCommandLine(int argc, const char* const* argv);

} // namespace quillon::live
