// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Upload.h"

#include "tools/audiofile/Paths.h"
#include "tools/quillon-level/serve/Json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace quillon::serve
{
namespace
{
// A chunked body claims disk room in steps of this much, not once per read.
constexpr std::int64_t claimStep = 8 << 20;

// Decimal gigabytes rounded to whole megabytes: 8e9 bytes gives "8 GB", and 1234567890 bytes
// rounds to 1235 MB and prints as "1.235 GB".
std::string gigabytes(std::int64_t bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g GB", std::round(static_cast<double>(bytes) / 1e6) / 1e3);
    return text;
}
} // namespace

std::string Upload::tooLarge(std::int64_t most)
{
    return "the file is larger than the " + gigabytes(most) + " one upload may be (--max-upload-gb)";
}

// `claimed` starts at the Content-Length, as though the caller's claim already covers the whole
// body; for a chunked body (`d` below 0) it starts at 0 and grows in take.
Upload::Upload(FileTable& t, Jobs& j, std::shared_ptr<FileEntry> e, OpenFile f, std::unique_ptr<DiskBudget::Claim> c,
               std::int64_t d, std::int64_t m)
    : table(t),
      jobs(j),
      entry(std::move(e)),
      file(std::move(f)),
      claim(std::move(c)),
      declared(d),
      most(m),
      claimed(std::max<std::int64_t>(d, 0))
{}

Upload::~Upload()
{
    // An upload that never got through finish loses its partial file; the descriptor is closed
    // first by replacing it with an empty OpenFile, and the claim's own destructor gives back its
    // room.
    if (!complete)
    {
        file = OpenFile();
        std::error_code ec;
        std::filesystem::remove(entry->input, ec);
    }
}

// Records the status and words so that later take calls drop their data and finish answers with
// them; the file goes and the claim is released at once, not at the end of the body.
void Upload::fail(int status, const std::string& words)
{
    failedWith = status;
    failure = words;
    file = OpenFile();
    std::error_code ec;
    std::filesystem::remove(entry->input, ec);
    claim.reset();
    table.set(*entry, FileState::failed, words);
}

void Upload::take(const char* data, std::size_t size)
{
    // After a refusal the rest of the body is still read, and only dropped.
    if (failedWith != 0)
        return;
    const auto n = static_cast<std::int64_t>(size);
    if (entry->cancel.load())
        return fail(409, "the file was removed during its upload");
    // Counted on the bytes actually received, so a body that runs past its Content-Length is
    // caught too.
    if (received + n > most)
        return fail(413, tooLarge(most));
    if (declared < 0 && received + n > claimed)
    {
        // A step ahead where there is room for it, else just what this read needs.
        const auto needed = received + n - claimed;
        // With claimStep at 8 MiB, most 20 MiB, claimed 16 MiB and a 64 KiB read that passes it:
        // needed is the overrun, and step is max(needed, min(8 MiB, 4 MiB)), so 4 MiB.
        const auto step = std::max(needed, std::min(claimStep, most - claimed));
        // Tries the whole step first and falls back to just this read's bytes; zero means neither
        // fitted.
        const auto grown = claim->grow(step) ? step : claim->grow(needed) ? needed : 0;
        if (grown == 0)
            return fail(507, "the disk is too full to take the rest of the file");
        claimed += grown;
    }
    for (std::size_t done = 0; done < size;)
    {
        // write may store only part of the buffer, so the loop continues from `done` and retries a
        // call interrupted by a signal.
        const auto wrote = write(file.get(), data + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
        {
            const int e = errno;
            return fail(e == ENOSPC || e == EDQUOT ? 507 : 500, "cannot store the file: " + audio::systemError(e));
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Told only after the bytes are stored, so the budget's unwritten count falls as they reach
    // the disk.
    claim->wrote(n);
    received += n;
    entry->received.store(received);
}

Response Upload::finish()
{
    if (failedWith != 0)
        return Response::error(failedWith, failure);
    // close can report a write error that was deferred, which is why its failure counts as a
    // storage failure.
    if (close(file.release()) != 0)
    {
        fail(507, "cannot store the file: " + audio::systemError(errno));
        return Response::error(failedWith, failure);
    }
    if (!table.uploaded(*entry, received))
    {
        fail(409, "the file was removed during its upload");
        return Response::error(failedWith, failure);
    }
    // Keeps the written bytes counted and gives back any part of the claim that was never used.
    claim->keep();
    complete = true;
    if (!entry->episode) // a track waits for its episode's start
        jobs.level(entry);
    return Response::text(201, jsonText(table.json(*entry)), "application/json");
}

void Upload::cut()
{
    // An earlier refusal keeps its own status and words.
    if (failedWith == 0)
        fail(400, "the upload was cut short");
}

} // namespace quillon::serve
