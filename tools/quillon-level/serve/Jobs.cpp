// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/Jobs.h"

#include "tools/hostkit/SafeFiles.h"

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
    auto* o = new juce::DynamicObject();
    o->setProperty("seconds", r.seconds);
    o->setProperty("peaksPerSecond", settings.peaksPerSecond);
    o->setProperty("peaksIn", base64(r.peaksIn));
    o->setProperty("peaksOut", base64(r.peaksOut));
    o->setProperty("shortTermIn", numbers(r.shortTermIn));
    o->setProperty("shortTermOut", numbers(r.shortTermOut));
    o->setProperty("pluginReduction", numbers(r.reductionEachSecond));
    o->setProperty("limiterReduction", numbers(r.limiterEachSecond));
    const auto& target = settings.delivery.target;
    o->setProperty("target", target ? juce::var(*target) : juce::var());
    // A tenth of a dB is finer than a curve is drawn.
    const auto format = juce::JSON::FormatOptions {}.withSpacing(juce::JSON::Spacing::none).withMaxDecimalPlaces(1);
    return juce::JSON::toString(juce::var(o), format).toStdString();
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
    const auto report = leveller.level({ entry.input, entry.output, entry.name }, settings, callbacks);
    if (report.done())
    {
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
            || !host::writeFileSafely(juce::File(entry.curves.string() + ".gz"), packed, error))
        {
            table.set(entry, FileState::failed, "cannot keep its curves: " + error.toStdString());
            return;
        }
        std::error_code ec;
        const auto size = static_cast<std::int64_t>(fs::file_size(entry.output, ec));
        if (table.finish(entry, rowReport(report), ec ? 0 : size))
        {
            budget.add(ec ? 0 : size);
            return;
        }
    }
    else if (!entry.cancel.load())
    {
        table.finish(entry, rowReport(report), report.reason);
        return;
    }
    // Removed while it was levelled, or the server is stopping: nothing of it stays.
    table.set(entry, FileState::cancelled);
    std::error_code ec;
    for (const auto& path : entry.files())
        fs::remove(path, ec);
}

} // namespace quillon::serve
