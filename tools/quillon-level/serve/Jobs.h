// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Levelling the uploads: each file, once it is all in, goes to the leveller library's worker
// pool with the settings chosen when its upload began, and its row follows the job; an
// episode, once started, is queued as the command line queues one, its mix on its own row. The
// server holds none of the levelling; it keeps what the page draws, the curves, in a file.

#include "tools/leveller/Batch.h"
#include "tools/quillon-level/serve/FileTable.h"
#include "tools/quillon-level/serve/WorkFolder.h"

namespace quillon::serve
{

class Jobs
{
public:
    // `base`: the command line's plug-in and output options.
    Jobs(level::WorkerPool& pool, FileTable& table, DiskBudget& budget, level::Settings base);

    // The settings a file is levelled with.
    level::Settings settingsFor(const level::DeliveryChoice& choice) const;
    // Queues a file whose upload is complete.
    void level(std::shared_ptr<FileEntry> entry);
    // Queues a started episode: its tracks, in their order, mixed to its row's output.
    void level(const FileTable::Episode& episode);

    // Waveform buckets a second for the page: an hour is 360 kB of pairs in and out.
    static constexpr int peaksPerSecond = 50;

private:
    void run(level::Leveller& leveller, FileEntry& entry);
    // A job's end: the row gets its report, or, removed meanwhile, nothing of it stays.
    // Its output's claim is settled to the output's size, or given back.
    void settle(FileEntry& entry, const level::FileReport& report, const level::Settings& settings,
                DiskBudget::Claim& claim);
    struct Episode;
    static FileTable::Outcome outcomeOf(const FileEntry& entry, const level::FileReport& report,
                                        const level::Settings& settings);

    level::WorkerPool& pool;
    FileTable& table;
    DiskBudget& budget;
    const level::Settings base;
};

// The curves of a levelled file as GET /api/files/ID/curves sends them.
std::string curvesJson(const level::FileReport& report, const level::Settings& settings);

} // namespace quillon::serve
