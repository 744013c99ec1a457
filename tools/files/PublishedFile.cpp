// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/files/PublishedFile.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace quillon::files
{
namespace fs = std::filesystem;

namespace
{
constexpr char partSuffix[] = ".quillon-part";

enum class Route
{
    create,  // nothing there
    replace, // a regular file
    into,    // a character device or a FIFO
    refused
};

// What is at the final name now, looked at without following a link.
Route routeFor(const fs::path& target, std::string& error)
{
    struct stat st
    {};
    if (lstat(target.c_str(), &st) != 0)
    {
        if (errno == ENOENT)
            return Route::create;
        error = std::strerror(errno);
        return Route::refused;
    }
    if (S_ISREG(st.st_mode))
        return Route::replace;
    if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))
        return Route::into;
    error = S_ISLNK(st.st_mode) ? "it is a symbolic link: Quillon does not write through links"
        : S_ISDIR(st.st_mode)   ? "it is a folder"
        : S_ISBLK(st.st_mode)   ? "it is a block device: Quillon writes only into character devices and FIFOs"
        : S_ISSOCK(st.st_mode)  ? "it is a socket"
                                : "it is not a file";
    return Route::refused;
}

// A temporary of our own in `folder`, made and opened at once; its name made from `pattern`,
// which ends in XXXXXX.
int makeTemporary(const fs::path& folder, const std::string& pattern, std::string& name, std::string& error)
{
    name = (folder / pattern).string() + partSuffix;
    const int fd = mkostemps(name.data(), sizeof partSuffix - 1, O_CLOEXEC);
    if (fd < 0)
    {
        const auto shown = folder.empty() ? std::string(".") : folder.string();
        error = "cannot make a temporary file in " + shown + ": " + std::strerror(errno);
    }
    return fd;
}

// The mode that open(2) would have given a new file: mkostemp makes it private.
mode_t usualMode()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0)
            return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 0644;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A FIFO whose reader has gone answers EPIPE here instead of a signal that ends the whole run.
class PipeSignalHeld
{
public:
    PipeSignalHeld()
    {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &previous);
    }
    ~PipeSignalHeld()
    {
        sigset_t pending;
        const timespec now {};
        if (!wasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1)
            sigtimedwait(&pipe, nullptr, &now);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

private:
    sigset_t pipe, previous;
    bool wasPending = false;
};

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0)
    {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            errno = n == 0 ? EIO : errno;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The finished bytes into the device or FIFO at `target`, opened as what it was seen to be.
bool copyInto(int from, const fs::path& target, std::string& error)
{
    const int to = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st
    {};
    if (to < 0 || fstat(to, &st) != 0)
    {
        error = std::strerror(errno);
        if (to >= 0)
            ::close(to);
        return false;
    }
    // Opened without O_TRUNC, so a regular file that took the device's place is left as it was.
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))
    {
        ::close(to);
        error = "it stopped being a device or a FIFO while the file was written";
        return false;
    }
    const PipeSignalHeld held;
    std::vector<char> buffer(1 << 16);
    bool ok = lseek(from, 0, SEEK_SET) == 0;
    for (ssize_t n = 0; ok && (n = ::read(from, buffer.data(), buffer.size())) != 0;)
        ok = n > 0 ? writeAll(to, buffer.data(), static_cast<std::size_t>(n)) : errno == EINTR;
    if (!ok)
        error = std::strerror(errno);
    if (::close(to) != 0 && ok)
    {
        error = std::strerror(errno);
        ok = false;
    }
    return ok;
}

// The folder's record of the rename on the disk too, so that a crash cannot undo it.
void syncFolderOf(const fs::path& target)
{
    const auto folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        ::close(fd);
    }
}
} // namespace

PublishedFile::~PublishedFile() { abandon(); }

bool PublishedFile::open(const fs::path& path, std::string& error)
{
    abandon();
    const Route route = routeFor(path, error);
    if (route == Route::refused)
        return false;
    if (route == Route::into)
    {
        // A device's folder (/dev) is not ours to write in: the temporary waits in the system's
        // temporary folder, unlinked at once, so nothing can be left behind.
        std::error_code ec;
        const auto folder = fs::temp_directory_path(ec);
        std::string name;
        const int fd = makeTemporary(ec ? fs::path("/tmp") : folder, ".quillon-XXXXXX", name, error);
        if (fd < 0)
            return false;
        ::unlink(name.c_str());
        descriptor = fd;
        readBack = "/proc/self/fd/" + std::to_string(fd);
    }
    else
    {
        std::string name;
        const int fd = makeTemporary(path.parent_path(), "." + path.filename().string() + ".XXXXXX", name, error);
        if (fd < 0)
            return false;
        descriptor = fd;
        named = readBack = name;
    }
    target = path;
    return true;
}

bool PublishedFile::write(const void* data, std::size_t size)
{
    return descriptor >= 0 && writeAll(descriptor, static_cast<const char*>(data), size);
}

bool PublishedFile::publish(std::string& error)
{
    if (descriptor < 0)
    {
        error = "no file open";
        return false;
    }
    bool ok = false;
    for (int tries = 0; tries < 2; ++tries)
    {
        const Route route = routeFor(target, error);
        if (route == Route::refused)
            break;
        if (route == Route::into)
        {
            ok = copyInto(descriptor, target, error);
            break;
        }
        if (named.empty())
        {
            error = "it stopped being a device or a FIFO while the file was written";
            break;
        }
        if (!readyToRename(error))
            break;
        // Where nothing was, nothing is replaced: a name that appears meanwhile is looked at again.
        const unsigned flags = route == Route::create ? RENAME_NOREPLACE : 0;
        int result = renameat2(AT_FDCWD, named.c_str(), AT_FDCWD, target.c_str(), flags);
        if (result != 0 && errno == EINVAL && flags != 0)
            result = std::rename(named.c_str(), target.c_str()); // a file system without the flag
        if (result == 0)
        {
            named.clear();
            syncFolderOf(target);
            ok = true;
            break;
        }
        const int failure = errno;
        error = std::strerror(failure);
        if (failure != EEXIST)
            break;
    }
    abandon();
    return ok;
}

// The temporary still ours at its name, on the disk, with the mode a new file would have.
bool PublishedFile::readyToRename(std::string& error) const
{
    struct stat ours
    {};
    struct stat there
    {};
    if (fstat(descriptor, &ours) != 0 || lstat(named.c_str(), &there) != 0 || !sameFile(ours, there))
        error = "its temporary file was taken away while it was written";
    else if (fsync(descriptor) != 0 || fchmod(descriptor, usualMode()) != 0)
        error = "the file did not reach the disk: " + std::string(std::strerror(errno));
    else
        return true;
    return false;
}

void PublishedFile::abandon()
{
    struct stat ours
    {};
    struct stat there
    {};
    // Only our own temporary is removed, never whatever someone put at its name since.
    if (!named.empty() && fstat(descriptor, &ours) == 0 && lstat(named.c_str(), &there) == 0 && sameFile(ours, there))
        ::unlink(named.c_str());
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
    target.clear();
    named.clear();
    readBack.clear();
}

bool publishable(const fs::path& target, std::string& error) { return routeFor(target, error) != Route::refused; }

bool publishBytes(const fs::path& target, const void* data, std::size_t size, std::string& error)
{
    PublishedFile file;
    if (!file.open(target, error))
        return false;
    struct stat st
    {};
    if (!file.write(data, size))
        error = std::strerror(errno);
    else if (fstat(file.fd(), &st) != 0 || static_cast<std::size_t>(st.st_size) != size)
        error = "the file did not reach the disk complete";
    else
        return file.publish(error);
    return false;
}

} // namespace quillon::files
