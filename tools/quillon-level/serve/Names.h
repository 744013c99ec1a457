// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The names a user gives files, kept as display text only: the server stores every file under
// a name of its own, and these are only shown, and given back as download names.

#include <optional>
#include <string>

namespace quillon::serve
{

// An upload's name as the page sends it, cleaned for display: its base name (after the last
// '/' or '\'), without control characters or the marks that turn text around (which could make
// "evil.exe" look like "exe.flac"). Empty when it is not UTF-8 or longer than 255 bytes; a name
// with nothing left in it becomes "upload".
std::optional<std::string> displayName(const std::string& given);

// The extension the server's own copy keeps, so that the decoder and the output's format see the
// right kind of file: the name's own, in lower case, when it is one the leveller reads; else "".
std::string mediaExtension(const std::string& name);

// The output's name: the input's stem with the output's extension.
std::string outputName(const std::string& inputName, const std::string& outputExtension);

// The Content-Disposition header of a download: an ASCII name for old clients and the exact
// name percent-encoded as UTF-8 (RFC 6266, RFC 8187).
std::string attachmentHeader(const std::string& name);

// The content type of a file the server sends, by its extension.
const char* contentType(const std::string& name);

} // namespace quillon::serve
