// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What each request gets: first the rules every request meets (the size of its head, a known
// Host, a known Origin on any change, the token on the API), then its route from one fixed
// table. Paths are only ever compared with the table; none reaches the file system.

#include "tools/quillon-level/serve/Authority.h"
#include "tools/quillon-level/serve/FileTable.h"
#include "tools/quillon-level/serve/Http.h"
#include "tools/quillon-level/serve/Jobs.h"
#include "tools/quillon-level/serve/WorkFolder.h"

#include <atomic>
#include <mutex>

namespace quillon::serve
{

struct Limits
{
    std::int64_t uploadBytes; // one upload
};

class Routes
{
public:
    Routes(const Authority& authority, FileTable& table, Jobs& jobs, DiskBudget& budget, const WorkFolder& folder,
           Limits limits, level::DeliveryChoice start, const std::atomic<bool>& stopping);

    Reply handle(const Request& request);

private:
    std::optional<Response> refusal(const Request& request) const;
    Reply route(const Request& request);

    Response state();
    Reply upload(const Request& request);
    Reply settings(const Request& request);
    Reply createEpisode(const Request& request);
    Response startEpisode(const std::string& id);
    level::DeliveryChoice currentChoice();
    Response remove(const std::string& id);
    Response fileBytes(const Request& request, const std::string& id, const std::string& which);
    Response zip(const Request& request);
    Response page(const Request& request) const;

    const Authority& authority;
    FileTable& table;
    Jobs& jobs;
    DiskBudget& budget;
    const WorkFolder& folder;
    const Limits limits;
    const std::atomic<bool>& stopping;
    std::mutex choiceLock;
    level::DeliveryChoice choice; // for uploads from now on
    std::atomic<int> zips { 0 };
};

// Reads the page's settings as the command line reads its options; false with the words for
// the user.
bool readChoice(const juce::var& json, level::DeliveryChoice& choice, std::string& error);

} // namespace quillon::serve
