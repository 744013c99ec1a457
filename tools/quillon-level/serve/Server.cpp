// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Server.h"

#include "tools/cli/CommandLine.h"
#include "tools/leveller/Batch.h"
#include "tools/quillon-level/serve/Authority.h"
#include "tools/quillon-level/serve/Browser.h"
#include "tools/quillon-level/serve/FileTable.h"
#include "tools/quillon-level/serve/Http.h"
#include "tools/quillon-level/serve/Jobs.h"
#include "tools/quillon-level/serve/Routes.h"
#include "tools/quillon-level/serve/WorkFolder.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <iostream>

namespace quillon::serve
{
namespace
{
std::atomic<bool> stopping { false };

extern "C" void onStop(int signal)
{
    stopping.store(true);
    std::signal(signal, SIG_DFL); // a second one ends the program at once; the next start cleans up
}

// The disk is never left with less than this free: the system and the levelling's own
// temporary file (1.4 GB an hour of 48 kHz stereo) need room too.
constexpr std::int64_t diskReserve = std::int64_t { 1 } << 30;

std::int64_t bytesOf(double gigabytes) { return static_cast<std::int64_t>(std::llround(gigabytes * 1e9)); }
} // namespace

int runServer(const ServeOptions& options, const level::Settings& settings, int jobCount, const std::string& bundle)
{
    for (const int s : { SIGINT, SIGTERM, SIGHUP }) // Ctrl-C, a logout, the terminal closed
        std::signal(s, onStop);
    std::signal(SIGPIPE, SIG_IGN); // a browser that leaves in the middle of a download
    std::string error;
    const auto folder = WorkFolder::make(error);
    if (folder == nullptr)
        throw cli::Failure(error);
    const juce::ScopedJuceInitialiser_GUI framework;
    auto pool = level::WorkerPool::start(bundle, settings, jobCount, stopping, error);
    if (pool == nullptr)
        throw cli::Failure(bundle + ": " + error);
    auto http = HttpServer::listen(options.port, error);
    if (http == nullptr)
        throw cli::Failure(error);

    const Authority authority(http->port(), makeToken());
    FileTable table;
    DiskBudget budget(folder->root(), bytesOf(options.maxDiskGb), diskReserve);
    Jobs jobs(*pool, table, budget, settings);
    Routes routes(authority, table, jobs, budget, *folder, { bytesOf(options.maxUploadGb) }, options.start, stopping);
    if (!http->start([&routes](const Request& request) { return routes.handle(request); }))
        throw cli::Failure("the HTTP server would not start");

    const auto address = "http://127.0.0.1:" + std::to_string(authority.port()) + "/#token=" + authority.token();
    std::cout << "Open " << address << std::endl;
    if (!http->onIpv6())
        std::cout << "Note      this system has no IPv6 loopback (::1): the page is on 127.0.0.1 alone" << std::endl;
    if (options.openBrowser && !openInBrowser(address, folder->root()))
        std::cerr << "quillon-level: cannot start xdg-open: open the address above in a browser" << std::endl;
    std::cout << "Ctrl-C stops the server and removes every file it made." << std::endl;

    // The message loop runs until the jobs, told to stop, have stopped: a job may be waiting for
    // it (a plug-in being prepared), and once it ends it cannot run again.
    pool->runUntil([&pool] { return stopping.load() && pool->idle(); },
                   [&table]
                   {
                       if (stopping.load())
                           table.cancelAll();
                   });
    // Then the connections (an upload cut here removes its own file), the jobs' threads, and
    // the work folder with whatever is left in it.
    http.reset();
    pool.reset();
    std::cout << "Stopped; every file it made is removed." << std::endl;
    return 0;
}

} // namespace quillon::serve
