// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-level: levels a folder of spoken word through the Quillon plug-in, then brings each
// file to a loudness target with one static gain; every core, any sample rate.
#include "tools/audiofile/AudioReader.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/ProgressLine.h"
#include "tools/hostkit/BundleSearch.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/quillon-level/FileList.h"
#include "tools/quillon-level/LevelJob.h"
#include "tools/quillon-level/Options.h"
#include "tools/quillon-level/Report.h"
#include "tools/quillon-level/StartOrder.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <mutex>
#include <numeric>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

namespace
{
using namespace quillon::level;

std::atomic<bool> interrupted { false };

extern "C" void onInterrupt(int signal)
{
    interrupted.store(true);
    std::signal(signal, SIG_DFL); // a second Ctrl-C ends the program at once
}

// The bundle --plugin names, as a full path; else the first one the tools' shared search finds.
std::string bundleToLoad(const std::string& given)
{
    if (!given.empty())
        return juce::File::getCurrentWorkingDirectory()
            .getChildFile(juce::String(given))
            .getFullPathName()
            .toStdString();
    juce::String error;
    const auto found = quillon::host::findBundle(quillon::host::BundleFormat::vst3,
                                                 quillon::host::placesOfThisProgram(QUILLON_BUILT_BUNDLE), error);
    if (found == juce::File())
        throw quillon::cli::Failure((error + " (--plugin names a bundle)").toStdString());
    return found.getFullPathName().toStdString();
}

std::string clock(double seconds)
{
    const auto s = static_cast<long>(std::max(0.0, seconds));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string bound(const std::optional<double>& value, const char* unit)
{
    if (!value)
        return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%g %s", *value, unit);
    return text;
}

// Files done, audio hours done, realtime factor, time left.
class ProgressBar
{
public:
    ProgressBar(bool wanted, size_t fileCount, double audioSeconds)
        : line(wanted), files(fileCount), total(audioSeconds)
    {}

    void draw(size_t filesDone, double audioDone, double elapsed)
    {
        if (!line.enabled())
            return;
        const double speed = elapsed > 0.0 ? audioDone / elapsed : 0.0;
        char text[256];
        std::snprintf(text, sizeof text, "%s %zu/%zu files  %.2f/%.2f h  %.0fx realtime  %s left",
                      quillon::cli::ProgressLine::bar(total > 0.0 ? audioDone / total : 0.0, 24).c_str(), filesDone,
                      files, audioDone / 3600.0, total / 3600.0, speed,
                      speed > 0.0 ? clock((total - audioDone) / speed).c_str() : "-");
        line.draw(text);
    }

    void clear() { line.clear(); }

private:
    quillon::cli::ProgressLine line;
    size_t files;
    double total;
};
} // namespace

namespace
{
int run(int argc, char** argv)
{
    Options options = parseOptions(argc, argv);
    FileList list;
    std::string error;
    if (!listFiles(options, list, error))
        throw quillon::cli::UsageError(error);
    options.bundle = bundleToLoad(options.bundle);
    for (const auto& note : list.notes)
        std::cout << "Note      " << note << "\n";
    for (const auto& r : list.refused)
        std::cerr << "quillon-level: " << r.name << ": " << r.reason << "\n";

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    const juce::ScopedJuceInitialiser_GUI framework;

    // Each file's length, for the progress bar's total and the order the jobs take the files in
    // (a file that cannot be opened counts as empty; its job names the reason).
    std::vector<double> seconds;
    for (const auto& task : list.tasks)
    {
        quillon::audio::AudioReader probe;
        std::string ignored;
        seconds.push_back(probe.open(task.input, { options.stream, options.downmix }, ignored) ? probe.info().seconds()
                                                                                               : 0.0);
    }
    const double totalSeconds = std::accumulate(seconds.begin(), seconds.end(), 0.0);
    const std::vector<size_t> startOrder = longestFirst(seconds);

    // The framework creates plug-in instances on its message thread, which is this one; the
    // jobs then run them on their own threads while this one keeps the message loop going.
    RunState run { options, interrupted };
    std::vector<std::unique_ptr<Leveller>> levellers;
    const size_t jobs = std::min(static_cast<size_t>(options.jobs), list.tasks.size());
    for (size_t j = 0; j < jobs; ++j)
    {
        auto plugin = loadLevellingPlugin(options, options.bundle, error);
        if (plugin == nullptr)
        {
            std::cerr << "quillon-level: " << options.bundle << ": " << error << "\n";
            return 1;
        }
        if (j == 0)
        {
            const auto d = plugin->getPluginDescription();
            std::cout << "Plug-in   " << d.name << (d.version.isNotEmpty() ? " " + d.version : juce::String()) << " by "
                      << d.manufacturerName << ", " << options.bundle << "\n"
                      << "Settings  " << quillon::host::describeSettings(*plugin) << "\n"
                      << "Loudness  target " << bound(options.targetLufs, "LUFS") << ", ceiling "
                      << bound(options.ceilingDbtp, "dBTP") << "\n"
                      << "Files     " << list.tasks.size() << " (" << clock(totalSeconds) << " of audio), " << jobs
                      << " job" << (jobs == 1 ? "" : "s") << "\n"
                      << std::flush;
        }
        levellers.push_back(std::make_unique<Leveller>(std::move(plugin), run));
    }

    std::vector<FileReport> reports(list.tasks.size());
    for (size_t i = 0; i < reports.size(); ++i)
        reports[i].name = list.tasks[i].name, reports[i].reason = "not started: interrupted";
    std::atomic<size_t> next { 0 }, finished { 0 };
    std::atomic<size_t> working { levellers.size() };
    std::mutex messagesLock;
    std::vector<std::string> messages;
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (auto& leveller : levellers)
        workers.emplace_back(
            [&, l = leveller.get()]
            {
                for (size_t n; !interrupted.load() && (n = next++) < list.tasks.size(); ++finished)
                {
                    const size_t i = startOrder[n];
                    try
                    {
                        l->level(list.tasks[i], reports[i]);
                    }
                    catch (const std::exception& e) // a converter or meter that cannot be set up
                    {
                        reports[i].status = FileReport::Status::failed;
                        reports[i].reason = e.what();
                    }
                    if (reports[i].status == FileReport::Status::failed && !interrupted.load())
                    {
                        const std::lock_guard<std::mutex> lock(messagesLock);
                        messages.push_back(reports[i].name + ": " + reports[i].reason);
                    }
                }
                if (--working == 0) // the last job out ends the message loop below
                    juce::MessageManager::getInstance()->stopDispatchLoop();
            });

    ProgressBar bar(options.progress, list.tasks.size(), totalSeconds);
    const auto elapsed = [&]
    { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    const auto showMessages = [&]
    {
        const std::lock_guard<std::mutex> lock(messagesLock);
        if (!messages.empty())
            bar.clear();
        for (const auto& m : messages)
            std::cerr << "quillon-level: " << m << "\n";
        messages.clear();
    };
    // The jobs lock the framework's message loop now and then (preparing a plug-in for each file
    // does), so this thread waits in that loop, to let them in at once, and a timer draws the
    // progress in between.
    struct Ticker : juce::Timer
    {
        std::function<void()> tick;
        void timerCallback() override { tick(); }
    } ticker;
    ticker.tick = [&]
    {
        showMessages();
        bar.draw(finished.load(), static_cast<double>(run.audioMicrosDone.load()) / 1e6, elapsed());
    };
    if (!workers.empty())
    {
        ticker.tick();
        ticker.startTimer(100);
        juce::MessageManager::getInstance()->runDispatchLoop();
        ticker.stopTimer();
    }
    showMessages();
    for (auto& w : workers)
        w.join();
    bar.clear();
    const double wall = elapsed();
    levellers.clear();

    std::vector<FileReport> all = list.refused;
    all.insert(all.end(), reports.begin(), reports.end());
    std::cout << "\n";
    printTable(std::cout, all);
    if (!options.reportPath.empty() && !writeReport(options.reportPath, all, error))
        std::cerr << "quillon-level: " << error << "\n";

    double audio = 0.0;
    size_t done = 0, failed = 0, skipped = 0;
    for (const auto& r : all)
    {
        done += r.status == FileReport::Status::done;
        skipped += r.status == FileReport::Status::skipped;
        failed += r.status == FileReport::Status::failed;
        if (r.status == FileReport::Status::done)
            audio += r.seconds;
    }
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "\n%zu levelled, %zu skipped, %zu failed. %s of audio in %.2f s: %.1fx realtime with %zu job%s\n",
                  done, skipped, failed, clock(audio).c_str(), wall, wall > 0.0 ? audio / wall : 0.0, jobs,
                  jobs == 1 ? "" : "s");
    std::cout << summary;
    if (interrupted.load())
    {
        std::cerr << "quillon-level: interrupted; no partial file is left, and a second run resumes\n";
        return 130;
    }
    return failed > 0 ? 1 : 0;
}
} // namespace

int main(int argc, char** argv)
{
    // It names each file's failure itself; FFmpeg's log would repeat it between the progress lines.
    av_log_set_level(AV_LOG_QUIET);
    return quillon::cli::runProgram("quillon-level", [&] { return run(argc, argv); });
}
