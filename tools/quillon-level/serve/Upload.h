// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// One upload: the raw body streamed to a file the server named, within the size limit and the
// disk budget. A body that breaks either is not stored further: its file goes at once and its
// row says why; the rest of it is read and dropped, since the library can only answer a
// request whose body has been read, and the answer (413 or 507) comes at its end. An upload
// cut short leaves no file, and its row says so.

#include "tools/quillon-level/serve/FileTable.h"
#include "tools/quillon-level/serve/Http.h"
#include "tools/quillon-level/serve/Jobs.h"
#include "tools/quillon-level/serve/WorkFolder.h"

#include <memory>

namespace quillon::serve
{

class Upload : public Body
{
public:
    // `declared`: the Content-Length, or below 0 for a chunked body, whose claim on the disk
    // grows as it arrives.
    Upload(FileTable& table, Jobs& jobs, std::shared_ptr<FileEntry> entry, OpenFile file,
           std::unique_ptr<DiskBudget::Claim> claim, std::int64_t declared, std::int64_t most);
    ~Upload() override;

    void take(const char* data, std::size_t size) override;
    Response finish() override;
    void cut() override;

    // The words for an upload past the limit.
    static std::string tooLarge(std::int64_t most);

private:
    void fail(int status, const std::string& words);

    FileTable& table;
    Jobs& jobs;
    std::shared_ptr<FileEntry> entry;
    OpenFile file;
    std::unique_ptr<DiskBudget::Claim> claim;
    const std::int64_t declared, most;
    std::int64_t claimed, received = 0;
    int failedWith = 0; // the status of a refusal, once the body broke a rule
    std::string failure;
    bool complete = false;
};

} // namespace quillon::serve
