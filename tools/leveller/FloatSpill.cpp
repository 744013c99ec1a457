// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/FloatSpill.h"

#include "tools/audiofile/Paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillon::level
{
namespace fs = std::filesystem;
using audio::displayName;
using audio::hiddenBeside;
using audio::makeFolderFor;
using audio::systemError;

bool FloatSpill::open(const fs::path& outputPath, std::string& message, const char* kind)
{
    path = hiddenBeside(outputPath, kind);
    if (!makeFolderFor(path, message))
    {
        path.clear();
        return false;
    }
    // A name of its own, made and opened at once: two jobs spilling beside outputs of the same
    // name never meet.
    std::string name = path.string();
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    file = fd < 0 ? nullptr : fdopen(fd, "w+b");
    if (file == nullptr)
    {
        // The temporary name means nothing to a user; its folder does.
        message = "cannot write in " + displayName(path.parent_path()) + ": " + systemError(errno);
        if (fd >= 0)
            ::close(fd);
        path.clear();
        return false;
    }
    // Unlinked at once: the disk space lasts as long as the open file, and no interruption,
    // not even a kill, can leave the file behind.
    std::error_code ignored;
    fs::remove(name, ignored);
    path.clear();
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    return true;
}

bool FloatSpill::write(const float* data, std::size_t count)
{
    if (error != 0)
        return false;
    if (std::fwrite(data, sizeof(float), count, file) != count)
        error = errno != 0 ? errno : EIO;
    bytesWritten += count * sizeof(float);
    if (error == 0 && bytesWritten >= nextWriteWindow + windowBytes)
        writeBehind();
    return error == 0;
}

void FloatSpill::writeBehind()
{
    if (std::fflush(file) != 0)
    {
        error = errno != 0 ? errno : EIO;
        return;
    }
    const int fd = fileno(file);
    const auto window = static_cast<off_t>(windowBytes);
    // Each window filled since: start writing it out, wait for the one before and drop that.
    for (; nextWriteWindow + windowBytes <= bytesWritten; nextWriteWindow += windowBytes)
    {
        const auto start = static_cast<off_t>(nextWriteWindow);
        sync_file_range(fd, start, window, SYNC_FILE_RANGE_WRITE);
        if (nextWriteWindow >= keptBytes + windowBytes)
        {
            // A window the disk did not take must not be dropped: the cache holds its only copy.
            if (sync_file_range(fd, start - window, window,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)
                    != 0
                && (errno == EIO || errno == ENOSPC))
            {
                error = errno;
                return;
            }
            posix_fadvise(fd, start - window, window, POSIX_FADV_DONTNEED);
        }
    }
}

bool FloatSpill::rewind(std::string& message)
{
    if (error == 0 && std::fflush(file) != 0)
        error = errno;
    if (error != 0)
    {
        message = "cannot write the levelled audio beside the output: " + systemError(error);
        return false;
    }
    std::rewind(file);
    bytesRead = 0; // a lossy output that must be encoded again reads it once more
    nextReadWindow = keptBytes;
    return true;
}

std::size_t FloatSpill::read(float* data, std::size_t count)
{
    const std::size_t got = std::fread(data, sizeof(float), count, file);
    bytesRead += got * sizeof(float);
    if (bytesRead >= nextReadWindow + windowBytes)
        dropBehind();
    return got;
}

std::size_t FloatSpill::readAt(std::uint64_t at, float* data, std::size_t count) const
{
    std::size_t got = 0;
    while (got < count)
    {
        const auto n = ::pread(fileno(file), data + got, (count - got) * sizeof(float),
                               static_cast<off_t>((at + got) * sizeof(float)));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n) / sizeof(float);
    }
    return got;
}

// Drops each whole window that the reader has passed.
void FloatSpill::dropBehind()
{
    for (; nextReadWindow + windowBytes <= bytesRead; nextReadWindow += windowBytes)
        posix_fadvise(fileno(file), static_cast<off_t>(nextReadWindow), static_cast<off_t>(windowBytes),
                      POSIX_FADV_DONTNEED);
}

void FloatSpill::remove()
{
    if (file != nullptr)
        std::fclose(file);
    file = nullptr;
}

} // namespace quillon::level
