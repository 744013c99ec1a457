// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Page.h"

namespace quillon::serve
{

// The root maps to "/index.html"; the list is walked up to its null-path row, so an unknown path
// gives null.
const PageFile* findPageFile(const std::string& path)
{
    const auto wanted = path == "/" ? std::string("/index.html") : path;
    for (const PageFile* f = pageFiles; f->path != nullptr; ++f)
        if (wanted == f->path)
            return f;
    return nullptr;
}

} // namespace quillon::serve
