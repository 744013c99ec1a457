// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/Batch.h"

#include "tools/leveller/StartOrder.h"

namespace quillon::level
{

std::unique_ptr<WorkerPool> WorkerPool::start(const std::string& bundle, const Settings& settings, int jobs,
                                              const std::atomic<bool>& cancel, std::string& error)
{
    std::vector<std::unique_ptr<Leveller>> levellers;
    for (int j = 0; j < std::max(1, jobs); ++j)
    {
        auto plugin = loadLevellingPlugin(bundle, settings, error);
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
        closing = true;
        queue.clear();
    }
    wake.notify_all();
    for (auto& t : threads)
        t.join();
}

void WorkerPool::submit(Work w)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
        queue.push_back(std::move(w));
    }
    wake.notify_one();
}

bool WorkerPool::idle()
{
    const std::lock_guard<std::mutex> guard(lock);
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
                queue.clear();
                continue;
            }
            next = std::move(queue.front());
            queue.pop_front();
            ++busy;
        }
        next(leveller);
        {
            const std::lock_guard<std::mutex> guard(lock);
            --busy;
        }
        stopLoopIfFinished();
    }
}

void WorkerPool::stopLoopIfFinished()
{
    std::function<bool()> finished;
    {
        const std::lock_guard<std::mutex> guard(lock);
        finished = finishedWhen;
    }
    if (finished && finished())
        juce::MessageManager::getInstance()->stopDispatchLoop();
}

void WorkerPool::runUntil(std::function<bool()> finished, const std::function<void()>& tick)
{
    {
        const std::lock_guard<std::mutex> guard(lock);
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
    ticker.each();
    if (!finished())
    {
        ticker.startTimer(100);
        juce::MessageManager::getInstance()->runDispatchLoop();
        ticker.stopTimer();
    }
    const std::lock_guard<std::mutex> guard(lock);
    finishedWhen = nullptr;
}

bool runBatch(const std::string& bundle, const Settings& settings, const std::vector<FileTask>& tasks, int jobs,
              const std::atomic<bool>& cancel, const BatchEvents& events, std::vector<FileReport>& reports,
              std::string& error)
{
    // Each file's length, for the progress's total and the order the jobs take the files in (a
    // file that cannot be opened counts as empty; its job names the reason).
    std::vector<double> seconds;
    for (const auto& task : tasks)
    {
        audio::AudioReader probe;
        std::string ignored;
        seconds.push_back(probe.open(task.input, settings.read, ignored) ? probe.info().seconds() : 0.0);
    }
    double total = 0.0;
    for (double s : seconds)
        total += s;

    auto pool = WorkerPool::start(bundle, settings,
                                  std::min<int>(jobs, std::max<int>(1, static_cast<int>(tasks.size()))), cancel, error);
    if (pool == nullptr)
        return false;
    if (events.started)
        events.started(pool->plugin(), total, pool->jobs());

    reports.assign(tasks.size(), {});
    for (size_t i = 0; i < tasks.size(); ++i)
        reports[i].name = tasks[i].name, reports[i].reason = "not started: interrupted";
    std::vector<std::atomic<double>> fractions(tasks.size());
    std::atomic<size_t> finished { 0 };
    for (const size_t i : longestFirst(seconds))
        pool->submit(
            [&, i](Leveller& leveller)
            {
                Callbacks callbacks;
                callbacks.cancel = &cancel;
                callbacks.progress = [&, i](const Progress& p) { fractions[i].store(p.fraction); };
                reports[i] = leveller.level(tasks[i], settings, callbacks);
                fractions[i].store(1.0);
                ++finished;
                if (events.finished)
                    events.finished(reports[i]);
            });
    pool->runUntil([&] { return pool->idle(); },
                   [&]
                   {
                       if (!events.tick)
                           return;
                       double done = 0.0;
                       for (size_t i = 0; i < tasks.size(); ++i)
                           done += fractions[i].load() * seconds[i];
                       events.tick(done, finished.load());
                   });
    return true;
}

} // namespace quillon::level
