// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace quillon::files
{

// A file written where nobody else's file can be touched, and put at its final name only once
// it is finished. What is at the final name decides how:
// - nothing, or a regular file: the bytes go into a temporary made exclusively beside it, under a
//   random hidden name, and one rename puts them in place, so a reader sees the old file or the
//   whole new one, and a link planted at any name we might try is never followed;
// - a character device or a FIFO: the finished bytes are copied into it, as cp, sox and ffmpeg do,
//   so `/dev/null` or a pipe works as an output and is never replaced by a file;
// - a symbolic link, a folder, a block device or a socket: refused, nothing written anywhere,
//   since writing through a link lets whoever planted it choose what we overwrite.
// The writer writes through fd() only and never reopens the temporary by name.
class PublishedFile
{
public:
    PublishedFile() = default;
    PublishedFile(const PublishedFile&) = delete;
    PublishedFile& operator=(const PublishedFile&) = delete;
    ~PublishedFile();

    // False with the reason (without the target's name) when the target cannot be written.
    bool open(const std::filesystem::path& target, std::string& error);
    int fd() const { return descriptor; }
    bool write(const void* data, std::size_t size); // all of it through fd(); false with errno
    // A name to read the unpublished file back by; for a device the temporary has no name of
    // its own in any folder, and this is its /proc/self/fd entry.
    const std::filesystem::path& temporary() const { return readBack; }
    // Flushed to the disk and put at the target; the temporary is gone either way.
    bool publish(std::string& error);
    void abandon();

private:
    bool readyToRename(std::string& error) const;

    std::filesystem::path target, named, readBack;
    int descriptor = -1;
};

// Whether a file can be published at `target` by the rules above, for refusing before any work:
// false with the reason for a link, a folder, a block device or a socket.
bool publishable(const std::filesystem::path& target, std::string& error);

// The bytes, complete, at `target` by the rules above.
bool publishBytes(const std::filesystem::path& target, const void* data, std::size_t size, std::string& error);

} // namespace quillon::files
