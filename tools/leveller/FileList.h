// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/LevelJob.h"
#include "tools/quillon-level/Options.h"

#include <string>
#include <vector>

namespace quillon::level
{

struct FileList
{
    std::vector<FileTask> tasks;     // this shard's files, in the sorted order
    std::vector<FileReport> refused; // inputs refused before any audio is read
    std::vector<std::string> notes;  // files skipped as not audio
};

// Walks the inputs, sorts every file by path, keeps the shard's share and maps each file to
// its output under --out. Returns false with a reason when the run cannot start at all (the
// output folder lies inside an input folder).
bool listFiles(const Options& options, FileList& list, std::string& error);

} // namespace quillon::level
