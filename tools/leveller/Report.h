// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/LevelJob.h"

#include <ostream>
#include <string>
#include <vector>

namespace quillon::level
{

// One row per file: loudness, range and true peak in and out, the gain reduction, the gain
// and the bound that set it; failed and skipped files with their reason.
void printTable(std::ostream& out, const std::vector<FileReport>& reports);

// The same as CSV or JSON, by the file's extension; the JSON also holds the short-term
// loudness in and out and the gain reduction once a second.
bool writeReport(const std::string& path, const std::vector<FileReport>& reports, std::string& error);

} // namespace quillon::level
