// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The page's static files (tools/quillon-level/page), compiled into the program: the server
// sends these and nothing else from a path, so no request ever reaches the file system.

#include <cstddef>
#include <string>

namespace quillon::serve
{

struct PageFile
{
    const char* path; // "/index.html"
    const unsigned char* bytes;
    std::size_t size;
};

// Ends with a row whose path is null.
extern const PageFile pageFiles[];

// The file at a request's path ("/" is "/index.html"), or null.
const PageFile* findPageFile(const std::string& path);

} // namespace quillon::serve
