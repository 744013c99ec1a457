// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Every finished output in one zip, stored rather than compressed (audio does not compress),
// made by libzip: it streams each file in and writes ZIP64 where a file or the whole passes
// 4 GB. The zip is written in the work folder, opened, and unlinked at once, so that it goes
// when its download ends, whatever happens.

#include "tools/quillon-level/serve/Http.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

namespace quillon::serve
{

struct ZipMember
{
    std::string name; // in the zip: the download's name, made unique
    std::filesystem::path path;
};

// Names each member apart: "a.flac", "a (2).flac", ...
void nameApart(std::vector<ZipMember>& members);

// The zip, open for reading; an invalid file with the reason when it cannot be made, or
// `stop` rose while it was being made.
OpenFile makeZip(const std::vector<ZipMember>& members, const std::filesystem::path& at, const std::atomic<bool>& stop,
                 std::string& error);

} // namespace quillon::serve
