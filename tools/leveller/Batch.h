// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Levelling on every core: jobs, each a thread with a plug-in instance of its own, taking work
// from one queue in the order it was given. The framework creates plug-ins, and now and then
// locks its message loop for them, on the thread that made the pool, so that thread runs the
// loop while the jobs work.

#include "tools/leveller/Episode.h"
#include "tools/leveller/FileList.h"
#include "tools/leveller/Leveller.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon::level
{

class WorkerPool
{
public:
    using Work = std::function<void(Leveller&)>;

    // Loads `jobs` instances of the bundle, set as `settings` says, on this thread. Returns
    // nullptr with the reason when one cannot be loaded or set.
    static std::unique_ptr<WorkerPool> start(const std::string& bundle, const Settings& settings, int jobs,
                                             const std::atomic<bool>& cancel, std::string& error);
    ~WorkerPool(); // waits for the work in hand; what is still queued is dropped

    int jobs() const { return static_cast<int>(levellers.size()); }
    juce::AudioPluginInstance& plugin() { return levellers.front()->plugin(); }

    // Queues work for the next free job; from any thread. Once `cancel` is raised, queued work
    // is dropped unrun. `first`: before everything queued (an episode's mix once its tracks are in).
    // Work names its own failures in its row; an exception that still gets out of it ends that
    // work alone, never the job or the program.
    void submit(Work work, bool first = false);
    // No work queued or in hand.
    bool idle();
    // Runs the framework's message loop on this thread until `finished` holds (asked after each
    // piece of work and every 100 ms, from any thread), calling `tick` every 100 ms.
    void runUntil(std::function<bool()> finished, const std::function<void()>& tick);

private:
    WorkerPool(std::vector<std::unique_ptr<Leveller>> levellers, const std::atomic<bool>& cancel);
    void work(Leveller& leveller);
    void stopLoopIfFinished();

    std::vector<std::unique_ptr<Leveller>> levellers;
    const std::atomic<bool>& cancel;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Work> queue;
    int busy = 0;
    bool closing = false;
    std::function<bool()> finishedWhen;
    std::vector<std::thread> threads;
};

// Queues one episode: its tracks' first passes side by side, and once the last is in, its mix
// ahead of everything queued, so that a finished conversation never waits behind new files; an
// episode without passes (a single track) has its mix queued at once. A mix that is already
// there goes to `done` at once, on this thread; otherwise `done` gets the report on a job's
// thread. Every piece of work holds a copy of `done`, so what it captures lives while any of the
// work is queued or running; `episode` must live as long.
void queueEpisode(WorkerPool& pool, EpisodeLevelling& episode, std::function<void(FileReport)> done);

// What a batch tells its front end as it goes.
struct BatchEvents
{
    // Once the plug-ins are loaded, before any file: the first instance, the files' audio in
    // seconds (as their headers give it) and the number of jobs.
    std::function<void(juce::AudioPluginInstance& plugin, double totalSeconds, int jobs)> started;
    // A file is finished (from its job's thread).
    std::function<void(const FileReport& report)> finished;
    // Every 100 ms on this thread: the audio done so far in seconds, and the files finished.
    std::function<void(double secondsDone, size_t filesDone)> tick;
};

// What a batch levels: single files, and episodes mixed from their tracks.
struct BatchWork
{
    std::vector<FileTask> files;
    std::vector<EpisodeTask> episodes;
};

// Levels the work with `jobs` jobs, the longest first (a long file left to the end would run
// alone while the other cores wait; an episode's tracks run side by side); returns a report per
// file, then per episode, in the work's order, those not started when `cancel` rose with "not
// started: interrupted". False with the reason when the plug-in cannot be loaded.
bool runBatch(const std::string& bundle, const Settings& settings, const BatchWork& work, int jobs,
              const std::atomic<bool>& cancel, const BatchEvents& events, std::vector<FileReport>& reports,
              std::string& error);

} // namespace quillon::level
