// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-level: levels a folder of spoken word through the Quillon plug-in, then brings each
// file to a loudness target; every core, any sample rate. The levelling is the leveller
// library's; this is its command line, and with --serve the page's server (serve/).
#include "tools/cli/CommandLine.h"
#include "tools/cli/ProgressLine.h"
#include "tools/hostkit/BundleSearch.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/hostkit/SafeFiles.h"
#include "tools/leveller/Batch.h"
#include "tools/leveller/FileList.h"
#include "tools/quillon-level/Options.h"
#include "tools/quillon-level/serve/Server.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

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
    ProgressBar(bool wanted, size_t fileCount) : line(wanted), files(fileCount) {}

    void setTotal(double audioSeconds) { total = audioSeconds; }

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
    double total = 0.0;
};

// Failures as the jobs meet them, printed on this thread between the progress bar's redraws.
class Messages
{
public:
    void add(const std::string& message)
    {
        const std::lock_guard<std::mutex> guard(lock);
        waiting.push_back(message);
    }
    void print(ProgressBar& bar)
    {
        const std::lock_guard<std::mutex> guard(lock);
        if (!waiting.empty())
            bar.clear();
        for (const auto& m : waiting)
            std::cerr << "quillon-level: " << m << "\n";
        waiting.clear();
    }

private:
    std::mutex lock;
    std::vector<std::string> waiting;
};

void printHeader(juce::AudioPluginInstance& plugin, const Options& options, size_t files, double seconds, int jobs)
{
    const auto d = plugin.getPluginDescription();
    const auto& delivery = options.settings.delivery;
    std::cout << "Plug-in   " << d.name << (d.version.isNotEmpty() ? " " + d.version : juce::String()) << " by "
              << d.manufacturerName << ", " << options.bundle << "\n"
              << "Settings  " << quillon::host::describeSettings(plugin) << "\n"
              << "Loudness  " << delivery.spec->name << ": target "
              << bound(delivery.target, delivery.kind() == TargetKind::rms ? "dB RMS" : "LUFS") << ", ceiling "
              << bound(delivery.ceiling, "dBTP") << ", limiting up to " << bound(delivery.maxLimitingDb, "dB")
              << (options.settings.analyzeOnly ? "; analysis only: nothing is written" : "") << "\n"
              << (options.multitrack ? "Episodes  " : "Files     ") << files << " (" << clock(seconds) << " of audio), "
              << jobs << " job" << (jobs == 1 ? "" : "s") << "\n"
              << std::flush;
}

// False, with the error said, when the report cannot be written: the run then fails too.
bool writeReportFile(const std::string& path, const std::vector<FileReport>& reports)
{
    const auto content = reportIsJson(path) ? reportJson(reports) : reportCsv(reports);
    juce::String message;
    if (quillon::host::writeFileSafely(juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(path)),
                                       juce::MemoryBlock(content.data(), content.size()), message))
        return true;
    std::cerr << "quillon-level: cannot write the report: " << message << "\n";
    return false;
}

// The run's last line: files levelled, skipped and failed, and its throughput.
void printSummary(const std::vector<FileReport>& all, double wall, int jobs, bool analysed)
{
    double audio = 0.0;
    size_t done = 0, failed = 0, skipped = 0;
    for (const auto& r : all)
    {
        done += r.status == FileReport::Status::done;
        skipped += r.status == FileReport::Status::skipped;
        failed += r.status == FileReport::Status::failed;
        if (r.done())
            audio += r.seconds;
    }
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "\n%zu %s, %zu skipped, %zu failed. %s of audio in %.2f s: %.1fx realtime with %d job%s\n", done,
                  analysed ? "analysed" : "levelled", skipped, failed, clock(audio).c_str(), wall,
                  wall > 0.0 ? audio / wall : 0.0, jobs, jobs == 1 ? "" : "s");
    std::cout << summary;
}

// The files, or with --multitrack the episodes, that the command line names; what it refuses
// before any audio is read goes into `refused`.
BatchWork listWork(const Options& options, std::vector<FileReport>& refused, std::vector<std::string>& notes)
{
    std::string error;
    BatchWork work;
    if (options.multitrack)
    {
        EpisodeList list;
        if (!listEpisodes(options.files, options.settings.output, options.musicPattern, options.settings.stems, list,
                          error))
            throw quillon::cli::UsageError(error);
        work.episodes = list.episodes;
        refused = list.refused;
        notes = list.notes;
        return work;
    }
    FileList list;
    if (!listFiles(options.files, options.settings.output, list, error))
        throw quillon::cli::UsageError(error);
    work.files = list.tasks;
    refused = list.refused;
    notes = list.notes;
    return work;
}

int run(int argc, char** argv)
{
    Options options = parseOptions(argc, argv);
    if (options.serve.enabled)
        return quillon::serve::runServer(options.serve, options.settings, options.jobs, bundleToLoad(options.bundle));
    std::vector<FileReport> refused;
    std::vector<std::string> notes;
    const BatchWork work = listWork(options, refused, notes);
    std::string error;
    options.bundle = bundleToLoad(options.bundle);
    for (const auto& note : notes)
        std::cout << "Note      " << note << "\n";
    for (const auto& r : refused)
        std::cerr << "quillon-level: " << r.name << ": " << r.reason << "\n";

    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    const juce::ScopedJuceInitialiser_GUI framework;

    const size_t count = work.files.size() + work.episodes.size();
    ProgressBar bar(options.progress, count);
    Messages messages;
    int jobs = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto elapsed = [&]
    { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    BatchEvents events;
    events.started = [&](juce::AudioPluginInstance& plugin, double seconds, int jobCount)
    {
        jobs = jobCount;
        bar.setTotal(seconds);
        printHeader(plugin, options, count, seconds, jobCount);
    };
    events.finished = [&](const FileReport& r)
    {
        if (r.status == FileReport::Status::failed && !interrupted.load())
            messages.add(r.name + ": " + r.reason);
    };
    events.tick = [&](double secondsDone, size_t filesDone)
    {
        messages.print(bar);
        bar.draw(filesDone, secondsDone, elapsed());
    };
    std::vector<FileReport> reports;
    if (count > 0
        && !runBatch(options.bundle, options.settings, work, options.jobs, interrupted, events, reports, error))
    {
        std::cerr << "quillon-level: " << options.bundle << ": " << error << "\n";
        return 1;
    }
    messages.print(bar);
    bar.clear();
    const double wall = elapsed();

    std::vector<FileReport> all = refused;
    all.insert(all.end(), reports.begin(), reports.end());
    std::cout << "\n" << reportTable(all);
    const bool reported = options.reportPath.empty() || writeReportFile(options.reportPath, all);
    printSummary(all, wall, jobs, options.settings.analyzeOnly);
    if (interrupted.load())
    {
        std::cerr << "quillon-level: interrupted; no partial file is left, and a second run resumes\n";
        return 130;
    }
    for (const auto& r : all)
        if (r.status == FileReport::Status::failed)
            return 1;
    return reported ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    // It names each file's failure itself; FFmpeg's log would repeat it between the progress lines.
    av_log_set_level(AV_LOG_QUIET);
    return quillon::cli::runProgram("quillon-level", [&] { return run(argc, argv); });
}
