// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/Leveller.h"

#include "tools/audiofile/AudioWriter.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/leveller/GainChoice.h"
#include "tools/leveller/LevelledPass.h"
#include "tools/leveller/OutputChain.h"
#include "tools/presets/FactoryPresetFiles.h"

#include <cmath>
#include <cstdio>

namespace quillon::level
{
namespace fs = std::filesystem;

namespace
{
// The preset, then each setting, as quillon-render applies them: by text through the host.
bool applySettings(juce::AudioPluginInstance& plugin, const Settings& settings, std::string& error)
{
    juce::String message;
    if (settings.preset != nullptr && !presets::applyFactoryPreset(plugin, *settings.preset, message))
    {
        error = message.toStdString();
        return false;
    }
    for (const auto& setting : settings.pluginSettings)
        if (!host::applySetting(plugin, juce::String(setting), message))
        {
            error = "--set " + setting + ": " + message.toStdString();
            return false;
        }
    return true;
}

std::string decibels(double db)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", db);
    return text;
}

// A file's share of work done, step by step: each step fills its own stretch of the whole.
class Steps
{
public:
    explicit Steps(const Callbacks& c) : callbacks(c) {}

    std::function<void(double)> span(double from, double to, const char* step)
    {
        return [this, from, to, step](double fraction) { report(from + (to - from) * fraction, step); };
    }
    double fraction() const { return done; }
    void report(double fraction, const char* step)
    {
        done = std::max(done, std::min(1.0, fraction));
        if (callbacks.progress)
            callbacks.progress({ done, step });
    }

private:
    const Callbacks& callbacks;
    double done = 0.0;
};
} // namespace

// One file through the steps, with what it needs between them.
class FileLevelling
{
public:
    FileLevelling(Leveller& l, const FileTask& t, const Settings& s, const Callbacks& c)
        : leveller(l), task(t), settings(s), callbacks(c), steps(c)
    {
        report.name = task.name;
        report.output = settings.analyzeOnly ? fs::path() : task.output;
    }

    FileReport run()
    {
        std::string error;
        if (!open(error) || !levelIntoSpill(error) || !deliver(error))
        {
            if (report.status != FileReport::Status::skipped)
                report.reason = error;
            return report;
        }
        report.status = FileReport::Status::done;
        steps.report(1.0, "done");
        return report;
    }

private:
    bool cancelled() const { return callbacks.cancel != nullptr && callbacks.cancel->load(); }
    bool open(std::string& error);
    bool levelIntoSpill(std::string& error);
    bool deliver(std::string& error);
    bool write(const OutputPlan& plan, OutputMeters* meters, std::string& error);
    bool measureDelivered(OutputMeters& meters, std::string& error);
    void summarise(const OutputMeters& out);

    Leveller& leveller;
    const FileTask& task;
    const Settings& settings;
    const Callbacks& callbacks;
    Steps steps;
    FileReport report;
    audio::AudioReader reader;
    audio::OutputFormat format;
    FloatSpill spill;
    LevelledPass::Shape shape;
    std::unique_ptr<LevelledPass> pass;
    double restGainDb = 0.0;
};

// Opens the input and chooses its output; a file whose output is already there is skipped.
bool FileLevelling::open(std::string& error)
{
    steps.report(0.0, "reading");
    if (!reader.open(task.input, settings.read, error))
        return false;
    const auto& info = reader.info();
    report.inputDescription = info.describe();
    report.seconds = info.seconds();
    if (info.channels > 2)
    {
        error = std::to_string(info.channels)
            + " channels: only mono and stereo files are levelled (--downmix mixes them to stereo)";
        return false;
    }
    std::error_code ec;
    if (!settings.overwrite && !settings.analyzeOnly && fs::exists(task.output, ec))
    {
        report.status = FileReport::Status::skipped;
        report.reason = "its output is already there (--force writes it again)";
        return false;
    }
    if (!audio::chooseOutputFormat(info, task.output.extension().string(), settings.output, format, error))
        return false;
    report.outputDescription = format.describe();
    shape = { info.channels, info.rate, format.rate };
    return leveller.prepare(shape.channels, settings, restGainDb, error);
}

// Reads, converts to 48 kHz, levels, converts to the output rate; measures the input and the
// levelled audio, and keeps the levelled audio for the output.
bool FileLevelling::levelIntoSpill(std::string& error)
{
    // An analysis writes nothing beside the output; its spill goes where temporary files go.
    const auto spillBeside = settings.analyzeOnly ? fs::temp_directory_path() / task.output.filename() : task.output;
    if (!spill.open(spillBeside, error))
        return false;
    pass = std::make_unique<LevelledPass>(leveller.plugin(), shape, settings.series, spill, callbacks.cancel,
                                          steps.span(0.0, 0.5, "levelling"));
    if (!pass->run(reader, error))
        return false;
    report.seconds = static_cast<double>(pass->inputFrames()) / shape.inRate;
    const auto& in = pass->inputLoudness();
    report.in = { in.integratedLufs(), in.rangeLu(), pass->inputPeakDb(), in.maxMomentaryLufs(),
                  in.maxShortTermLufs() };
    report.shortTermIn = in.shortTermEachSecond();
    const auto& reduction = pass->reduction();
    report.meanReduction = reduction.meanDb(restGainDb);
    report.maxReduction = reduction.maxDb(restGainDb);
    if (settings.series)
        report.reductionEachSecond = reduction.eachSecondDb(restGainDb);
    return true;
}

// Writes the output with the chosen gain. A lossy file is then read back, since it is not the
// audio that went into its encoder; if the encoding pushed the true peak past the ceiling, the
// gain comes down by the excess and the file is encoded once more.
bool FileLevelling::deliver(std::string& error)
{
    const auto& delivery = settings.delivery;
    const auto choice = chooseGain(delivery, pass->levelledLoudness().integratedLufs(), pass->levelledPeakDb());
    report.gainDb = choice.gainDb;
    report.bound = choice.bound;
    const auto kind = delivery.kind();
    const bool measureWritten = settings.analyzeOnly || !format.lossy();
    OutputMeters written(shape.channels, shape.outRate, OutputMeters::Readings::everything, kind, settings.series);
    if (!write({ report.gainDb }, measureWritten ? &written : nullptr, error))
        return false;
    if (measureWritten)
    {
        summarise(written);
        return true;
    }
    OutputMeters delivered(shape.channels, shape.outRate, OutputMeters::Readings::everything, kind, settings.series);
    if (!measureDelivered(delivered, error))
        return false;
    const double peak = delivered.figures().truePeakDb;
    if (!delivery.ceiling || peak <= *delivery.ceiling || report.bound == "silent")
    {
        summarise(delivered);
        return true;
    }
    const double excess = peak - *delivery.ceiling;
    const auto described = format.describe();
    report.notes.push_back("encoded twice: the first " + described.substr(0, described.find(',')) + " peaked at "
                           + decibels(peak) + " dBTP, so the gain came down " + decibels(excess) + " dB");
    report.gainDb -= excess;
    report.bound = "ceiling";
    OutputMeters again(shape.channels, shape.outRate, OutputMeters::Readings::everything, kind, settings.series);
    if (!write({ report.gainDb }, nullptr, error) || !measureDelivered(again, error))
        return false;
    summarise(again);
    return true;
}

// The levelled audio through the output chain into the output file, or, for an analysis, into
// nothing. `meters`, where given, read what goes to the encoder.
bool FileLevelling::write(const OutputPlan& plan, OutputMeters* meters, std::string& error)
{
    const auto progress = steps.span(0.5, 1.0, settings.analyzeOnly ? "measuring" : "writing");
    if (settings.analyzeOnly)
    {
        OutputChain chain(shape.channels, plan, meters, [](const float*, std::int64_t) { return true; });
        return chain.run(spill, pass->length(), callbacks.cancel, progress, error);
    }
    audio::AudioWriter writer;
    const audio::Carry carry { task.input, reader.info().stream, settings.keepMetadata, reader.startSeconds() };
    if (!writer.open(task.output, format, shape.channels, carry, error))
        return false;
    OutputChain chain(shape.channels, plan, meters, [&](const float* x, std::int64_t n) { return writer.write(x, n); });
    std::string chainError;
    if (!chain.run(spill, pass->length(), callbacks.cancel, progress, chainError) && !chainError.empty())
    {
        error = chainError;
        return false;
    }
    return writer.commit(error); // names a failure of the writer's own
}

// A lossy file is not the audio that went into its encoder: its figures are read from the file.
bool FileLevelling::measureDelivered(OutputMeters& meters, std::string& error)
{
    steps.report(steps.fraction(), "checking");
    audio::AudioReader delivered;
    if (!delivered.open(task.output, {}, error))
    {
        error = "cannot read back the output: " + error;
        return false;
    }
    const auto& info = delivered.info();
    constexpr std::int64_t chunk = 4096;
    std::vector<float> buffer(static_cast<size_t>(chunk * info.channels));
    for (std::int64_t n; (n = delivered.read(buffer.data(), chunk, error)) > 0;)
        meters.add(buffer.data(), n);
    if (!error.empty())
    {
        error = "cannot read back the output: " + error;
        return false;
    }
    return true;
}

void FileLevelling::summarise(const OutputMeters& out)
{
    report.out = out.figures();
    report.shortTermOut = out.shortTermEachSecond();
    report.audiobook = out.levels();
}

Leveller::Leveller(std::unique_ptr<juce::AudioPluginInstance> plugin) : instance(std::move(plugin)) {}
Leveller::~Leveller() = default;

FileReport Leveller::level(const FileTask& task, const Settings& settings, const Callbacks& callbacks)
{
    try
    {
        return FileLevelling(*this, task, settings, callbacks).run();
    }
    catch (const std::exception& e) // a converter or meter that cannot be set up
    {
        FileReport r;
        r.name = task.name;
        r.reason = e.what();
        return r;
    }
}

bool Leveller::prepare(int channels, const Settings& settings, double& restGainDb, std::string& error)
{
    std::string key = std::to_string(channels) + "|" + (settings.preset != nullptr ? settings.preset->name : "");
    for (const auto& s : settings.pluginSettings)
        key += "|" + s;
    juce::String message;
    if (restGains.count(key) == 0)
    {
        if (!applySettings(*instance, settings, error))
            return false;
        double rest = 0.0;
        if (!signals::measureRestGainDb(*instance, engineRate, engineBlock, channels, rest, message))
        {
            error = message.toStdString();
            return false;
        }
        restGains[key] = rest;
    }
    restGainDb = restGains[key];
    if (!host::preparePlugin(*instance, engineRate, engineBlock, channels, message))
    {
        error = message.toStdString();
        return false;
    }
    return applySettings(*instance, settings, error);
}

std::unique_ptr<juce::AudioPluginInstance> loadLevellingPlugin(const std::string& bundle, const Settings& settings,
                                                               std::string& error)
{
    juce::String message;
    auto plugin = host::loadPlugin(juce::String(bundle), engineRate, engineBlock, message);
    if (plugin != nullptr)
    {
        plugin->setNonRealtime(true);
        if (host::preparePlugin(*plugin, engineRate, engineBlock, 2, message)
            && applySettings(*plugin, settings, error))
            return plugin;
    }
    if (error.empty())
        error = message.toStdString();
    return nullptr;
}

} // namespace quillon::level
