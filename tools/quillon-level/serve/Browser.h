// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <filesystem>
#include <string>

namespace quillon::serve
{

// Opens the page in the desktop's browser through xdg-open. The address with its token goes
// into a file in the private work folder, and xdg-open gets that file's name: a command line
// is readable by every user of the machine (ps), a 0600 file in a 0700 folder is not. False
// when xdg-open cannot be started.
bool openInBrowser(const std::string& address, const std::filesystem::path& folder);

} // namespace quillon::serve
