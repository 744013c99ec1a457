// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/audiofile/Paths.h"

#include <cstring>

namespace quillon::audio
{
namespace fs = std::filesystem;

fs::path hiddenBeside(const fs::path& path, const char* suffix)
{
    return path.parent_path() / ("." + path.filename().string() + suffix);
}

// The output's folder, made when missing; a folder that cannot be made is the reason a file
// fails, not the "no such file" that opening inside it would report.
bool makeFolderFor(const fs::path& path, std::string& error)
{
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        error = "cannot make the folder " + displayName(path.parent_path()) + ": " + ec.message();
    return !ec;
}

std::string systemError(int errnoValue) { return std::strerror(errnoValue); }

std::string lowerCase(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

std::string displayName(const fs::path& path)
{
    const auto s = path.string();
    return s.find(' ') == std::string::npos ? s : "\"" + s + "\"";
}

} // namespace quillon::audio
