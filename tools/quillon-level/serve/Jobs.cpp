// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Jobs.h"

#include "tools/hostkit/SafeFiles.h"
#include "tools/quillon-level/serve/Json.h"

#include <cmath>

namespace quillon::serve
{
namespace fs = std::filesystem;

namespace
{
juce::var numbers(const std::vector<double>& values)
{
    juce::Array<juce::var> list;
    list.ensureStorageAllocated(static_cast<int>(values.size()));
    for (const double v : values)
        list.add(std::isfinite(v) ? juce::var(v) : juce::var());
    return list;
}

juce::var base64(const std::vector<std::int8_t>& bytes) { return juce::Base64::toBase64(bytes.data(), bytes.size()); }

// The report's object for a row: the series are the curves' (a file of their own), and the
// output's path is the server's business.
juce::var rowReport(const level::FileReport& report)
{
    auto parsed = juce::JSON::parse(juce::String::fromUTF8(level::fileReportJson(report).c_str()));
    if (auto* o = parsed.getDynamicObject())
        for (const char* name : { "output", "short_term_in_lufs", "short_term_out_lufs",
                                  "gain_reduction_each_second_db", "limiter_reduction_each_second_db" })
            o->removeProperty(name);
    return parsed;
}
} // namespace

std::string curvesJson(const level::FileReport& r, const level::Settings& settings)
{
    const auto curves = object({ { "seconds", r.seconds },
                                 { "peaksPerSecond", settings.peaksPerSecond },
                                 { "peaksIn", base64(r.peaksIn) },
                                 { "peaksOut", base64(r.peaksOut) },
                                 { "shortTermIn", numbers(r.shortTermIn) },
                                 { "shortTermOut", numbers(r.shortTermOut) },
                                 { "pluginReduction", numbers(r.reductionEachSecond) },
                                 { "limiterReduction", numbers(r.limiterEachSecond) },
                                 { "target", maybe(settings.delivery.target) } });
    // A tenth of a dB is finer than a curve is drawn.
    const auto format = juce::JSON::FormatOptions {}.withSpacing(juce::JSON::Spacing::none).withMaxDecimalPlaces(1);
    return juce::JSON::toString(curves, format).toStdString();
}

Jobs::Jobs(level::WorkerPool& p, FileTable& t, DiskBudget& b, level::Settings s)
    : pool(p), table(t), budget(b), base(std::move(s))
{}

level::Settings Jobs::settingsFor(const level::DeliveryChoice& choice) const
{
    auto s = level::withDelivery(base, choice);
    s.series = true;
    s.peaksPerSecond = peaksPerSecond;
    s.overwrite = true; // the output's name is the server's own, never an earlier file
    return s;
}

void Jobs::level(std::shared_ptr<FileEntry> entry)
{
    pool.submit([this, entry](level::Leveller& leveller) { run(leveller, *entry); });
}

void Jobs::run(level::Leveller& leveller, FileEntry& entry)
{
    if (entry.cancel.load() || !table.set(entry, FileState::levelling))
        return;
    const auto settings = settingsFor(entry.choice);
    level::Callbacks callbacks;
    callbacks.cancel = &entry.cancel;
    callbacks.progress = [&entry](const level::Progress& p)
    {
        entry.fraction.store(p.fraction);
        entry.step.store(p.step);
    };
    settle(entry, leveller.level({ entry.input, entry.output, entry.name }, settings, callbacks), settings);
}

void Jobs::settle(FileEntry& entry, const level::FileReport& report, const level::Settings& settings)
{
    const auto outcome = outcomeOf(entry, report, settings);
    std::error_code ec;
    if (!entry.cancel.load() && table.finish(entry, outcome))
    {
        if (outcome.error.empty())
            budget.add(outcome.outputSize);
        else // a failed file keeps its input alone
            for (const auto& path : { entry.output, entry.curves, entry.packedCurves() })
                fs::remove(path, ec);
        return;
    }
    // Removed while it was levelled, or the server is stopping: nothing of it stays.
    table.cancelled(entry);
    for (const auto& path : entry.files())
        fs::remove(path, ec);
}

// What an episode's work holds while any of it is queued or running.
struct Jobs::Episode
{
    FileTable::Episode rows;
    level::EpisodeTask task;
    level::Settings settings;
    level::Callbacks callbacks;
    std::unique_ptr<level::EpisodeLevelling> levelling;
    std::atomic<bool> begun { false };
};

void Jobs::level(const FileTable::Episode& rows)
{
    auto episode = std::make_shared<Episode>();
    auto& mix = *rows.mix;
    episode->rows = rows;
    episode->settings = settingsFor(mix.choice);
    episode->task.name = mix.name;
    episode->task.output = mix.output;
    for (const auto& track : rows.tracks)
    {
        episode->task.tracks.push_back(track->input);
        episode->task.names.push_back(track->name);
        episode->task.music.push_back(track->music);
    }
    episode->callbacks.cancel = &mix.cancel;
    episode->callbacks.progress = [this, &mix, e = episode.get()](const level::Progress& p)
    {
        if (!e->begun.exchange(true))
            table.set(mix, FileState::levelling);
        mix.fraction.store(p.fraction);
        mix.step.store(p.step);
    };
    episode->levelling =
        std::make_unique<level::EpisodeLevelling>(episode->task, episode->settings, episode->callbacks);
    level::queueEpisode(pool, *episode->levelling,
                        [this, episode](level::FileReport report)
                        {
                            auto& row = *episode->rows.mix;
                            settle(row, report, episode->settings);
                            // Its tracks end as their mix did; a track has no output of its own.
                            const auto state = table.stateOf(row);
                            const auto words = state == FileState::failed ? "its episode failed: " + report.reason
                                : state == FileState::cancelled           ? std::string("its episode was cancelled")
                                                                          : std::string();
                            for (const auto& track : episode->rows.tracks)
                                table.set(*track, state, words);
                        });
}

// The row's report, and the curves kept beside the output, plain and gzipped.
FileTable::Outcome Jobs::outcomeOf(const FileEntry& entry, const level::FileReport& report,
                                   const level::Settings& settings)
{
    if (!report.done())
        return { rowReport(report), 0, report.reason.empty() ? "failed" : report.reason };
    const auto curves = curvesJson(report, settings);
    juce::MemoryBlock packed;
    {
        juce::MemoryOutputStream out(packed, false);
        juce::GZIPCompressorOutputStream gzip(out, 9, juce::GZIPCompressorOutputStream::windowBitsGZIP);
        gzip.write(curves.data(), curves.size());
    }
    juce::String error;
    if (!host::writeFileSafely(juce::File(entry.curves.string()), juce::MemoryBlock(curves.data(), curves.size()),
                               error)
        || !host::writeFileSafely(juce::File(entry.packedCurves().string()), packed, error))
        return { rowReport(report), 0, "cannot keep its curves: " + error.toStdString() };
    std::error_code ec;
    const auto size = fs::file_size(entry.output, ec);
    return { rowReport(report), ec ? 0 : static_cast<std::int64_t>(size), "" };
}

} // namespace quillon::serve
