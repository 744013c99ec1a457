// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/Batch.h"

#include "tools/leveller/StartOrder.h"

namespace quillon::level
{

std::unique_ptr<WorkerPool> WorkerPool::start(const std::string& bundle, const Settings& settings, int jobs,
                                              const std::atomic<bool>& cancel, std::string& error)
{
    std::vector<std::unique_ptr<Leveller>> levellers;
    // At least one leveller, even for a jobs of zero or less; each loads its own plug-in instance
    // on this thread.
    for (int j = 0; j < std::max(1, jobs); ++j)
    {
        auto plugin = loadLevellingPlugin(bundle, settings, error);
        // A failed load returns at once: the instances loaded so far go with the vector, and error
        // holds what loadLevellingPlugin set.
        if (plugin == nullptr)
            return nullptr;
        levellers.push_back(std::make_unique<Leveller>(std::move(plugin)));
    }
    return std::unique_ptr<WorkerPool>(new WorkerPool(std::move(levellers), cancel));
}

WorkerPool::WorkerPool(std::vector<std::unique_ptr<Leveller>> l, const std::atomic<bool>& c)
    : levellers(std::move(l)), cancel(c)
{
    for (auto& leveller : levellers)
        threads.emplace_back([this, &leveller] { work(*leveller); });
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        // Under the lock, so a job either sees closing on its next wait or is running one piece,
        // which the join below waits for; queued work is dropped.
        closing = true;
        queue.clear();
    }
    wake.notify_all();
    for (auto& t : threads)
        t.join();
}

void WorkerPool::submit(Work w, bool first)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (first)
            queue.push_front(std::move(w));
        else
            queue.push_back(std::move(w));
    }
    wake.notify_one();
}

bool WorkerPool::idle()
{
    const std::lock_guard<std::mutex> guard(lock);
    // Once cancel is raised, queued work will only be dropped, so only work in hand keeps the pool
    // busy.
    return busy == 0 && (queue.empty() || cancel.load());
}

void WorkerPool::work(Leveller& leveller)
{
    for (;;)
    {
        Work next;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return closing || !queue.empty(); });
            if (closing)
                return;
            if (cancel.load())
            {
                // Drops everything queued and waits again; runUntil's timer, or another piece as
                // it finishes, then sees the pool idle.
                queue.clear();
                continue;
            }
            next = std::move(queue.front());
            queue.pop_front();
            // Counted in the same locked step as the pop, so idle never sees an empty queue and
            // zero busy while a piece is between them.
            ++busy;
        }
        try
        {
            next(leveller);
        }
        catch (...) // the last barrier: each piece of work has its own, which names the row's failure
        {}
        {
            const std::lock_guard<std::mutex> guard(lock);
            --busy;
        }
        // Checked after busy has dropped, so the last piece to finish sees the pool idle and stops
        // the message loop at once.
        stopLoopIfFinished();
    }
}

void WorkerPool::stopLoopIfFinished()
{
    std::function<bool()> finished;
    {
        const std::lock_guard<std::mutex> guard(lock);
        // Copied under the lock and called outside it: runBatch's predicate calls idle(), which
        // takes this non-recursive mutex itself.
        finished = finishedWhen;
    }
    if (finished && finished())
        juce::MessageManager::getInstance()->stopDispatchLoop();
}

void WorkerPool::runUntil(std::function<bool()> finished, const std::function<void()>& tick)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        // Set before the loop runs, so jobs finishing from here on can stop it.
        finishedWhen = finished;
    }
    struct Ticker : juce::Timer
    {
        std::function<void()> each;
        void timerCallback() override { each(); }
    } ticker;
    ticker.each = [&]
    {
        if (tick)
            tick();
        if (finished())
            juce::MessageManager::getInstance()->stopDispatchLoop();
    };
    // Checked once up front, so a batch with nothing left never enters the dispatch loop.
    ticker.each();
    if (!finished())
    {
        ticker.startTimer(100);
        juce::MessageManager::getInstance()->runDispatchLoop();
        ticker.stopTimer();
    }
    const std::lock_guard<std::mutex> guard(lock);
    // Cleared so that later pieces stop calling a predicate whose captures may be gone.
    finishedWhen = nullptr;
}

namespace
{
// A file's length as its header gives it (0 where it cannot be opened: its job names why).
double secondsOf(const std::filesystem::path& path, const audio::ReadOptions& read)
{
    audio::AudioReader probe;
    std::string ignored;
    return probe.open(path, read, ignored) ? probe.info().seconds() : 0.0;
}
} // namespace

void queueEpisode(WorkerPool& pool, EpisodeLevelling& episode, std::function<void(FileReport)> done)
{
    FileReport skipped;
    if (episode.skipped(skipped))
        return done(std::move(skipped));
    const auto finish = [&episode, done](Leveller& leveller) { done(episode.finish(leveller)); };
    const std::size_t passes = episode.passes();
    if (passes == 0)
        return pool.submit(finish);
    // Each step's last piece in queues the next step ahead of everything queued.
    const auto queuePasses = [&pool, &episode, passes, finish](bool first)
    {
        // One counter per step, shared by its pieces: the atomic decrement lets exactly one piece,
        // the last, see zero.
        const auto left = std::make_shared<std::atomic<std::size_t>>(passes);
        // With first set each pass goes to the front, so the passes run from the last track back
        // to the first, ahead of anything already queued.
        for (std::size_t t = 0; t < passes; ++t)
            pool.submit(
                [&pool, &episode, left, t, finish](Leveller& leveller)
                {
                    episode.levelTrack(leveller, t);
                    if (--*left == 0)
                        pool.submit(finish, true);
                },
                first);
    };
    const std::size_t analyses = episode.analyses();
    // Without analyses the passes join the back of the queue like any other work.
    if (analyses == 0)
        return queuePasses(false);
    // With three tracks: three analyses queue at the back; whichever finishes third plans the
    // voices and pushes three passes to the front, and the last pass done pushes the mix to the
    // front.
    const auto left = std::make_shared<std::atomic<std::size_t>>(analyses);
    for (std::size_t t = 0; t < analyses; ++t)
        pool.submit(
            [&episode, left, t, queuePasses](Leveller&)
            {
                episode.analyseTrack(t);
                if (--*left == 0)
                {
                    episode.planVoices();
                    queuePasses(true);
                }
            });
}

bool runBatch(const std::string& bundle, const Settings& settings, const BatchWork& work, int jobs,
              const std::atomic<bool>& cancel, const BatchEvents& events, std::vector<FileReport>& reports,
              std::string& error)
{
    const auto& files = work.files;
    const auto& episodes = work.episodes;
    const std::size_t count = files.size() + episodes.size();
    // Each piece of work's length, for the progress's total and the order the jobs take them in:
    // an episode is as long as its longest track.
    std::vector<double> seconds;
    for (const auto& task : files)
        seconds.push_back(secondsOf(task.input, settings.read));
    for (const auto& episode : episodes)
    {
        double longest = 0.0;
        for (const auto& track : episode.tracks)
            longest = std::max(longest, secondsOf(track, settings.read));
        seconds.push_back(longest);
    }
    double total = 0.0;
    for (double s : seconds)
        total += s;

    // No more jobs than pieces of work that can run at once: a file, or an episode's track.
    std::size_t pieces = files.size();
    for (const auto& episode : episodes)
        pieces += episode.tracks.size();
    // Two files and one episode of 3 tracks make 5 pieces, so jobs = 8 starts 5 instances; max(1,
    // ...) keeps one job for an empty batch.
    auto pool = WorkerPool::start(bundle, settings,
                                  static_cast<int>(std::min<std::size_t>(jobs, std::max<std::size_t>(1, pieces))),
                                  cancel, error);
    if (pool == nullptr)
        return false;
    if (events.started)
        events.started(pool->plugin(), total, pool->jobs());

    // Every row starts as interrupted and keeps that unless done overwrites it, which is how work
    // dropped on cancel is reported.
    reports.assign(count, {});
    for (std::size_t i = 0; i < count; ++i)
    {
        reports[i].name = i < files.size() ? files[i].name : episodes[i - files.size()].name;
        reports[i].reason = "not started: interrupted";
    }
    std::vector<std::atomic<double>> fractions(count);
    std::atomic<size_t> finished { 0 };
    std::vector<Callbacks> callbacks(count);
    for (std::size_t i = 0; i < count; ++i)
    {
        callbacks[i].cancel = &cancel;
        callbacks[i].progress = [&fractions, i](const Progress& p) { fractions[i].store(p.fraction); };
    }
    // Runs on job threads; each index is written only by the one piece that finishes its file or
    // episode.
    const auto done = [&](std::size_t i, FileReport report)
    {
        reports[i] = std::move(report);
        fractions[i].store(1.0);
        ++finished;
        if (events.finished)
            events.finished(reports[i]);
    };
    std::vector<std::unique_ptr<EpisodeLevelling>> levellings;
    for (const std::size_t i : longestFirst(seconds))
    {
        if (i < files.size())
        {
            // Captures files, settings, callbacks and done by reference; all live in this frame
            // until runUntil returns.
            pool->submit([&, i](Leveller& leveller) { done(i, leveller.level(files[i], settings, callbacks[i])); });
            continue;
        }
        levellings.push_back(std::make_unique<EpisodeLevelling>(episodes[i - files.size()], settings, callbacks[i]));
        queueEpisode(*pool, *levellings.back(), [&done, i](FileReport report) { done(i, std::move(report)); });
    }
    pool->runUntil([&] { return pool->idle(); },
                   [&]
                   {
                       if (!events.tick)
                           return;
                       // Seconds done: a 600 s file at 0.5 and a finished 300 s file give 300 +
                       // 300 = 600.
                       double audio = 0.0;
                       for (std::size_t i = 0; i < count; ++i)
                           audio += fractions[i].load() * seconds[i];
                       events.tick(audio, finished.load());
                   });
    return true;
}

} // namespace quillon::level
