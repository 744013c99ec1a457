// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Jobs.h"

#include "tools/audiofile/OutputFormat.h"
#include "tools/hostkit/SafeFiles.h"
#include "tools/quillon-level/serve/Json.h"

#include <algorithm>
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

// About the room an output will take, from its inputs' headers and the format it will be
// written in: an episode's mix is as long as its longest track. An input that cannot be read
// claims nothing, and the leveller then says why it fails.
std::int64_t outputEstimate(const std::vector<fs::path>& inputs, const fs::path& output, const level::Settings& s)
{
    double seconds = 0.0;
    int channels = 0;
    std::optional<audio::AudioInfo> first;
    for (const auto& input : inputs)
    {
        audio::AudioReader reader;
        std::string error;
        if (!reader.open(input, s.read, error))
            return 0;
        seconds = std::max(seconds, reader.info().seconds());
        channels = std::max(channels, reader.info().channels);
        if (!first)
            first = reader.info();
    }
    audio::OutputFormat format;
    std::string error;
    if (!first || !audio::chooseOutputFormat(*first, output.extension().string(), s.output, format, error))
        return 0;
    return format.estimatedBytes(seconds, channels);
}

// The output's room claimed before a sample of it is written; the words for the row otherwise.
std::optional<std::string> claimOutput(DiskBudget::Claim& claim, const std::vector<fs::path>& inputs,
                                       const fs::path& output, const level::Settings& s)
{
    const auto bytes = outputEstimate(inputs, output, s);
    if (claim.grow(bytes))
        return std::nullopt;
    return "there is no room for its output (about " + std::to_string((bytes + 999999) / 1000000)
        + " MB): the disk is too full, or the uploads and outputs have reached --max-disk-gb";
}

level::FileReport refused(const std::string& name, const std::string& reason)
{
    level::FileReport report;
    report.name = name;
    report.reason = reason;
    return report;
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
                                 { "voiceGain", numbers(r.voices ? r.voices->gainEachSecond : std::vector<double> {}) },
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
    DiskBudget::Claim claim(budget);
    level::FileReport report;
    // Whatever goes wrong here is this row's failure: the server and its other rows go on.
    try
    {
        if (const auto noRoom = claimOutput(claim, { entry.input }, entry.output, settings))
            report = refused(entry.name, *noRoom);
        else
        {
            level::Callbacks callbacks;
            callbacks.cancel = &entry.cancel;
            callbacks.progress = [&entry](const level::Progress& p)
            {
                entry.fraction.store(p.fraction);
                entry.step.store(p.step);
            };
            report = leveller.level({ entry.input, entry.output, entry.name }, settings, callbacks);
        }
    }
    catch (...)
    {
        report = refused(entry.name, level::exceptionReason());
    }
    settle(entry, report, settings, claim);
}

void Jobs::settle(FileEntry& entry, const level::FileReport& report, const level::Settings& settings,
                  DiskBudget::Claim& claim)
{
    FileTable::Outcome outcome;
    try
    {
        outcome = outcomeOf(entry, report, settings);
    }
    catch (...) // the row still ends, failed, rather than levelling for ever
    {
        outcome = { juce::var(), 0, level::exceptionReason() };
    }
    std::error_code ec;
    if (table.finish(entry, outcome))
    {
        if (outcome.error.empty())
            claim.settle(outcome.outputSize);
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
    std::unique_ptr<DiskBudget::Claim> claim;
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
    episode->claim = std::make_unique<DiskBudget::Claim>(budget);
    const auto ended = [this, episode](level::FileReport report)
    {
        auto& row = *episode->rows.mix;
        settle(row, report, episode->settings, *episode->claim);
        // Its tracks end as their mix did; a track has no output of its own.
        const auto state = table.stateOf(row);
        const auto words = state == FileState::failed ? "its episode failed: " + report.reason
            : state == FileState::cancelled           ? std::string("its episode was cancelled")
                                                      : std::string();
        for (const auto& track : episode->rows.tracks)
            table.set(*track, state, words);
    };
    if (const auto noRoom = claimOutput(*episode->claim, episode->task.tracks, mix.output, episode->settings))
        return ended(refused(mix.name, *noRoom));
    level::queueEpisode(pool, *episode->levelling, ended);
}

// The row's report, and the curves kept beside the output, plain and gzipped.
FileTable::Outcome Jobs::outcomeOf(const FileEntry& entry, const level::FileReport& report,
                                   const level::Settings& settings)
{
    if (!report.done())
        return { level::rowReport(report), 0, report.reason.empty() ? "failed" : report.reason };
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
        return { level::rowReport(report), 0, "cannot keep its curves: " + error.toStdString() };
    std::error_code ec;
    const auto size = fs::file_size(entry.output, ec);
    return { level::rowReport(report), ec ? 0 : static_cast<std::int64_t>(size), "" };
}

} // namespace quillon::serve
