// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Names.h"

#include "common/Utf8.h"
#include "tools/audiofile/OutputFormat.h"
#include "tools/audiofile/Paths.h"

#include <juce_core/juce_core.h>

#include <cstdio>
#include <utility>

namespace quillon::serve
{
namespace
{
// Counted in UTF-8 bytes as the name was sent, before anything is dropped or trimmed.
constexpr size_t longestName = 255;

// Control characters (C0, DEL, C1) and the bidirectional marks, embeddings, overrides and
// isolates.
bool dropped(juce::juce_wchar c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f
        || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// RFC 8187's attr-char: what a filename* value may hold unencoded.
bool plainInHeader(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
        || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
} // namespace

// Refuses outright only a name that is too long, holds a NUL or is not well-formed UTF-8; any
// other name yields some usable display name.
std::optional<std::string> displayName(const std::string& given)
{
    if (given.size() > longestName || given.find('\0') != std::string::npos || !utf8::isWellFormed(given.c_str()))
        return std::nullopt;
    const auto text = juce::String::fromUTF8(given.data(), static_cast<int>(given.size()));
    juce::String kept;
    // Keeps what follows the last '/' or '\\', whichever comes later: "a/b\\c.wav" gives "c.wav".
    // With neither present, both searches give -1, so the name is kept whole.
    for (auto c : text.substring(std::max(text.lastIndexOfChar('/'), text.lastIndexOfChar('\\')) + 1))
        if (!dropped(c))
            kept += c;
    // Trimming after dropping means a name made only of marks and spaces ends up empty.
    kept = kept.trim();
    // An empty, "." or ".." name is renamed rather than refused, so the upload still has a name.
    if (kept.isEmpty() || kept == "." || kept == "..")
        return "upload";
    return kept.toStdString();
}

std::string mediaExtension(const std::string& name)
{
    const auto dot = name.find_last_of('.');
    // A dot at the start, as in ".wav", marks no extension.
    if (dot == std::string::npos || dot == 0)
        return "";
    const auto extension = audio::lowerCase(name.substr(dot));
    // The lowered extension is checked on a whole name: "Show.WAV" gives ".wav", and an extension
    // that is not media gives "".
    return audio::isMediaExtension("upload" + extension) ? extension : "";
}

std::string outputName(const std::string& inputName, const std::string& outputExtension)
{
    const auto dot = inputName.find_last_of('.');
    // "show.mp3" with ".wav" gives "show.wav"; ".mp3" or "show" keep their whole name, as in
    // ".mp3.wav".
    return (dot == std::string::npos || dot == 0 ? inputName : inputName.substr(0, dot)) + outputExtension;
}

std::string attachmentHeader(const std::string& name)
{
    std::string ascii, encoded;
    for (const char c : name)
    {
        const auto b = static_cast<unsigned char>(c);
        // A byte of a multi-byte character stands as one '_' in the ASCII name: only its lead.
        if (b >= 0x80)
            ascii += (b & 0xc0) == 0xc0 ? "_" : "";
        else
            ascii += c == '"' || c == '\\' || b < 0x20 || b == 0x7f ? '_' : c;
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", b);
        // Every other byte is percent-encoded, e.g. a space as "%20".
        encoded += plainInHeader(b) ? std::string(1, c) : std::string(escaped);
    }
    // Both forms are sent: the ASCII one for clients that ignore filename*.
    return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

const char* contentType(const std::string& name)
{
    const auto dot = name.find_last_of('.');
    // Lowered, so ".HTML" matches ".html"; a name with no dot matches nothing.
    const auto extension = audio::lowerCase(dot == std::string::npos ? std::string() : name.substr(dot));
    static const std::pair<const char*, const char*> types[] = {
        { ".html", "text/html; charset=utf-8" },
        { ".js", "text/javascript; charset=utf-8" },
        { ".mjs", "text/javascript; charset=utf-8" },
        { ".css", "text/css; charset=utf-8" },
        { ".json", "application/json" },
        { ".svg", "image/svg+xml" },
        { ".png", "image/png" },
        { ".ico", "image/x-icon" },
        { ".woff2", "font/woff2" },
        { ".txt", "text/plain; charset=utf-8" },
        { ".wav", "audio/wav" },
        { ".wave", "audio/wav" },
        { ".flac", "audio/flac" },
        { ".mp3", "audio/mpeg" },
        { ".ogg", "audio/ogg" },
        { ".oga", "audio/ogg" },
        { ".opus", "audio/ogg" },
        { ".m4a", "audio/mp4" },
        { ".m4b", "audio/mp4" },
        { ".aac", "audio/aac" },
        { ".aif", "audio/aiff" },
        { ".aiff", "audio/aiff" },
        { ".mp4", "video/mp4" },
        { ".m4v", "video/mp4" },
        { ".mov", "video/quicktime" },
        { ".webm", "video/webm" },
        { ".mkv", "video/x-matroska" },
        { ".mka", "audio/x-matroska" },
        { ".zip", "application/zip" },
    };
    for (const auto& [ext, type] : types)
        if (extension == ext)
            return type;
    // An unlisted or missing extension falls back to a generic binary type.
    return "application/octet-stream";
}

} // namespace quillon::serve
