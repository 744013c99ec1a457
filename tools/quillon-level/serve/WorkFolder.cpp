// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/WorkFolder.h"

#include "tools/audiofile/Paths.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace quillon::serve
{
namespace fs = std::filesystem;

namespace
{
// The start of every work folder's name, which ownerOf parses back.
constexpr std::string_view prefix = "quillon-serve-";

// "quillon-serve-PID-XXXXXX": the process that made it, or 0.
pid_t ownerOf(const std::string& name)
{
    // "quillon-serve-1234-ab12Cd" gives rest "1234-ab12Cd", the first dash at 4 and the first
    // non-digit also at 4, so 1234. No digits, no dash, a non-digit before the dash or more than 9
    // digits gives 0, and the 9-digit limit keeps stol in range.
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const auto rest = name.substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash || dash > 9)
        return 0;
    return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
}

// Folders of this user's earlier runs whose process is gone; never through a link, never
// another user's.
void removeStale(const fs::path& temporary)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temporary, ec))
    {
        const auto pid = ownerOf(entry.path().filename().string());
        struct stat s;
        // lstat does not follow a link, so a link named like a work folder is skipped, and so is
        // this process's own folder.
        if (pid <= 0 || pid == getpid() || lstat(entry.path().c_str(), &s) != 0 || !S_ISDIR(s.st_mode)
            || s.st_uid != getuid())
            continue;
        // Signal 0 only tests whether the process exists. ESRCH means it is gone; EPERM means it
        // is alive under another user, so its folder stays.
        if (kill(pid, 0) != 0 && errno == ESRCH)
            fs::remove_all(entry.path(), ec);
    }
}
} // namespace

// mkdtemp replaces the trailing XXXXXX in `pattern` in place, so afterwards `pattern` holds the
// real folder's path.
std::unique_ptr<WorkFolder> WorkFolder::make(std::string& error)
{
    std::error_code ec;
    const auto temporary = fs::temp_directory_path(ec);
    if (ec)
    {
        error = "no temporary folder: " + ec.message();
        return nullptr;
    }
    removeStale(temporary);
    auto pattern = (temporary / (std::string(prefix) + std::to_string(getpid()) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
    {
        error = "cannot make a folder in " + temporary.string() + ": " + audio::systemError(errno);
        return nullptr;
    }
    std::unique_ptr<WorkFolder> made(new WorkFolder(pattern));
    // If a subfolder fails, `made` is destroyed on return, and its destructor removes the
    // half-made folder.
    for (const auto& sub : { made->uploads(), made->outputs(), made->curves() })
        if (mkdir(sub.c_str(), 0700) != 0)
        {
            error = "cannot make " + sub.string() + ": " + audio::systemError(errno);
            return nullptr;
        }
    return made;
}

WorkFolder::~WorkFolder()
{
    std::error_code ec;
    fs::remove_all(folder, ec);
}

DiskBudget::DiskBudget(fs::path f, std::int64_t m, std::int64_t r) : folder(std::move(f)), most(m), reserve(r) {}

// Blocks free to unprivileged users times the fragment size. A failing statvfs gives 0, which
// makes every grow refuse.
std::int64_t DiskBudget::diskFree() const
{
    struct statvfs disk;
    if (statvfs(folder.c_str(), &disk) != 0)
        return 0;
    return static_cast<std::int64_t>(disk.f_bavail) * static_cast<std::int64_t>(disk.f_frsize);
}

void DiskBudget::drop(std::int64_t bytes)
{
    const std::lock_guard<std::mutex> guard(lock);
    held -= bytes;
}

// The free space is read outside the lock. A request must keep the total held within `most` and
// leave `reserve` after every claim's unwritten bytes land: with 10 GB free, a 1 GB reserve and 3
// GB unwritten, at most 6 GB more fits.
bool DiskBudget::Claim::grow(std::int64_t bytes)
{
    const auto free = budget.diskFree();
    const std::lock_guard<std::mutex> guard(budget.lock);
    if (budget.held + bytes > budget.most || bytes > free - budget.reserve - budget.unwritten)
        return false;
    budget.held += bytes;
    budget.unwritten += bytes;
    claimed += bytes;
    return true;
}

void DiskBudget::Claim::wrote(std::int64_t bytes)
{
    const std::lock_guard<std::mutex> guard(budget.lock);
    // Bytes written past the claim are not subtracted, so `unwritten` never counts more than this
    // claim added.
    const auto counted = std::min(bytes, claimed - written);
    budget.unwritten -= counted;
    written += counted;
}

std::int64_t DiskBudget::Claim::keep()
{
    const std::lock_guard<std::mutex> guard(budget.lock);
    // Only the unused remainder leaves `held`; the written bytes stay counted until drop.
    budget.held -= claimed - written;
    budget.unwritten -= claimed - written;
    claimed = written;
    kept = true;
    return written;
}

void DiskBudget::Claim::settle(std::int64_t bytes)
{
    const std::lock_guard<std::mutex> guard(budget.lock);
    // `held` moves by the difference between the real size and the claim: a claim of 100 settled
    // at 120 adds 20 to it.
    budget.held += bytes - claimed;
    budget.unwritten -= claimed - written;
    claimed = written = bytes;
    kept = true;
}

DiskBudget::Claim::~Claim()
{
    // A kept or settled claim stays counted in `held` until drop is called for its bytes.
    if (kept)
        return;
    const std::lock_guard<std::mutex> guard(budget.lock);
    budget.held -= claimed;
    budget.unwritten -= claimed - written;
}

} // namespace quillon::serve
