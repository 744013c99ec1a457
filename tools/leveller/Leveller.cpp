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
#include <limits>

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

// A lossy file as delivered may read this far off its target before it is encoded again, at
// most three times in all; each time its peaks are held this much further under the excess.
constexpr double deliveredTolerance = 0.1;
constexpr int mostEncodings = 3;
constexpr double peakMarginDb = 0.05;
// Encoders add to the peaks (their filters ring, their quantisation adds noise): the limiter
// holds a lossy file's peaks this far under the ceiling from the first encoding, so that one
// encoding mostly suffices.
constexpr double lossyHeadroomDb = 0.5;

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
        const double none = std::numeric_limits<double>::quiet_NaN();
        report.target = settings.delivery.target.value_or(none);
        report.ceiling = settings.delivery.ceiling.value_or(none);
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
    std::optional<GainChoice> choose(double target, double limiterCeiling, std::string& error);
    bool deliver(std::string& error);
    bool write(const OutputPlan& plan, OutputMeters& meters, LimiterReadings* limiting, std::string& error);
    bool measureDelivered(OutputMeters& meters, std::string& error);
    void summarise(const OutputMeters& out, const LimiterReadings* limiting, const GainChoice& choice);
    double deliveredPeak(const OutputMeters& delivered) const;
    std::string encodedAgain(int encodings, double reading, double peak) const;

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
    double firstReading = 0.0, firstPeak = 0.0; // a lossy file's first encoding, as delivered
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
    pass = std::make_unique<LevelledPass>(leveller.plugin(), shape, settings.delivery.kind(), settings.series,
                                          settings.peaksPerSecond, spill, callbacks.cancel,
                                          steps.span(0.0, 0.5, "levelling"));
    if (!pass->run(reader, error))
        return false;
    report.seconds = static_cast<double>(pass->inputFrames()) / shape.inRate;
    const auto& in = pass->inputLoudness();
    report.in = { in.integratedLufs(), in.rangeLu(), pass->inputPeakDb(), in.maxMomentaryLufs(),
                  in.maxShortTermLufs() };
    report.shortTermIn = in.shortTermEachSecond();
    report.peaksIn = pass->inputWaveform();
    const auto& reduction = pass->reduction();
    report.meanReduction = reduction.meanDb(restGainDb);
    report.maxReduction = reduction.maxDb(restGainDb);
    if (settings.series)
        report.reductionEachSecond = reduction.eachSecondDb(restGainDb);
    return true;
}

// The gain, and where the limiter holds the peaks, for a target: each trial runs the levelled
// audio through the gain and the limiter into the meters alone.
std::optional<GainChoice> FileLevelling::choose(double target, double limiterCeiling, std::string& error)
{
    const auto& d = settings.delivery;
    int trials = 0;
    const GainTrial trial = [&](double gainDb, double ceiling) -> std::optional<double>
    {
        OutputMeters meters(shape.channels, shape.outRate, OutputMeters::Readings::target, d.kind(), false);
        OutputChain chain(shape.channels, shape.outRate, { gainDb, ceiling }, &meters, nullptr,
                          [](const float*, std::int64_t) { return true; });
        const double from = 0.5 + 0.025 * trials++;
        if (!chain.run(spill, pass->length(), callbacks.cancel, steps.span(from, from + 0.025, "limiting"), error))
            return std::nullopt;
        return meters.targetReading(d.kind());
    };
    return chooseGain(d, target, pass->levelledReading(), pass->levelledPeakDb(), limiterCeiling, trial);
}

// Writes the output with the chosen gain. A lossy file is then read back, since it is not the
// audio that went into its encoder: where it reads off the target or peaks over the ceiling, the
// encoder's offset and the peak's excess correct the target and the limiter's ceiling, and the
// file is encoded again.
bool FileLevelling::deliver(std::string& error)
{
    const auto& d = settings.delivery;
    const double target = d.target.value_or(0.0);
    double limiterCeiling = d.ceiling.value_or(0.0);
    const bool lossy = format.lossy() && !settings.analyzeOnly;
    if (lossy)
        limiterCeiling -= lossyHeadroomDb;
    auto choice = choose(target, limiterCeiling, error);
    if (!choice)
        return false;
    for (int encoding = 1;; ++encoding)
    {
        report.gainDb = choice->gainDb;
        report.bound = choice->bound;
        const OutputPlan plan { choice->gainDb,
                                choice->limited ? std::optional<double>(choice->limiterCeiling) : std::nullopt };
        LimiterReadings limiting(shape.channels, shape.outRate);
        LimiterReadings* readings = choice->limited ? &limiting : nullptr;
        OutputMeters written(shape.channels, shape.outRate, OutputMeters::Readings::everything, d.kind(),
                             settings.series, lossy ? 0 : settings.peaksPerSecond);
        if (!write(plan, written, readings, error))
            return false;
        if (!lossy)
            return summarise(written, readings, *choice), true;
        OutputMeters delivered(shape.channels, shape.outRate, OutputMeters::Readings::everything, d.kind(),
                               settings.series, settings.peaksPerSecond);
        if (!measureDelivered(delivered, error))
            return false;
        const double reading = delivered.targetReading(d.kind());
        const double peak = deliveredPeak(delivered);
        const bool peakOver = d.ceiling && peak > *d.ceiling;
        const bool offTarget = choice->bound == "target" && std::fabs(reading - target) > deliveredTolerance;
        if (encoding == mostEncodings || !(peakOver || offTarget))
        {
            if (encoding > 1)
                report.notes.push_back(encodedAgain(encoding, firstReading, firstPeak));
            if (peakOver || offTarget)
                report.notes.push_back("the encoder still moves it: as delivered it reads " + decibels(reading)
                                       + (d.kind() == TargetKind::rms ? " dB RMS" : " LUFS") + " and peaks at "
                                       + decibels(peak) + (d.kind() == TargetKind::rms ? " dBFS" : " dBTP"));
            return summarise(delivered, readings, *choice), true;
        }
        if (encoding == 1)
            firstReading = reading, firstPeak = peak;
        // What the encoder moved is much the same at a nearby gain: aim the levelled audio past the
        // target by its offset, and hold its peaks under the ceiling by what it added to them.
        const double offset = reading - written.targetReading(d.kind());
        if (peakOver)
            limiterCeiling = std::min(limiterCeiling, *d.ceiling - (peak - deliveredPeak(written)) - peakMarginDb);
        choice = choose(target - (choice->bound == "target" ? offset : 0.0), limiterCeiling, error);
        if (!choice)
            return false;
    }
}

// The levelled audio through the output chain into the output file, or, for an analysis, into
// nothing; `meters` read what goes to the encoder.
bool FileLevelling::write(const OutputPlan& plan, OutputMeters& meters, LimiterReadings* limiting, std::string& error)
{
    const auto progress = steps.span(0.6, 0.95, settings.analyzeOnly ? "measuring" : "writing");
    if (settings.analyzeOnly)
    {
        OutputChain chain(shape.channels, shape.outRate, plan, &meters, limiting,
                          [](const float*, std::int64_t) { return true; });
        return chain.run(spill, pass->length(), callbacks.cancel, progress, error);
    }
    audio::AudioWriter writer;
    const audio::Carry carry { task.input, reader.info().stream, settings.keepMetadata, reader.startSeconds() };
    if (!writer.open(task.output, format, shape.channels, carry, error))
        return false;
    OutputChain chain(shape.channels, shape.outRate, plan, &meters, limiting,
                      [&](const float* x, std::int64_t n) { return writer.write(x, n); });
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

void FileLevelling::summarise(const OutputMeters& out, const LimiterReadings* limiting, const GainChoice& choice)
{
    report.out = out.figures();
    report.shortTermOut = out.shortTermEachSecond();
    report.peaksOut = out.waveform();
    if (limiting != nullptr)
    {
        report.limiterMean = limiting->meanDb();
        report.limiterMax = limiting->maxDb();
        if (settings.series)
            report.limiterEachSecond = limiting->eachSecondDb();
    }
    if (!choice.note.empty())
        report.notes.push_back(choice.note);
    if (const auto levels = out.levels(); levels && settings.delivery.spec->kind == TargetKind::rms)
    {
        const auto& spec = *settings.delivery.spec;
        report.audiobook = *levels;
        report.audiobook->met = levels->rmsDb >= spec.lowest && levels->rmsDb <= spec.highest
            && levels->samplePeakDb <= spec.ceiling && levels->noiseFloorDb <= spec.noiseFloor;
    }
}

// The peak that the ceiling holds: the true peak, or for an RMS target (an audiobook store's
// rule) the sample peak.
double FileLevelling::deliveredPeak(const OutputMeters& delivered) const
{
    const auto levels = delivered.levels();
    return settings.delivery.kind() == TargetKind::rms && levels ? levels->samplePeakDb
                                                                 : delivered.figures().truePeakDb;
}

std::string FileLevelling::encodedAgain(int encodings, double reading, double peak) const
{
    const auto described = format.describe();
    const bool rms = settings.delivery.kind() == TargetKind::rms;
    return std::string(encodings == 2 ? "encoded twice" : "encoded " + std::to_string(encodings) + " times")
        + ": the first " + described.substr(0, described.find(',')) + " read " + decibels(reading)
        + (rms ? " dB RMS" : " LUFS") + " and peaked at " + decibels(peak) + (rms ? " dBFS" : " dBTP")
        + ", so the gain and the limiter's ceiling were corrected";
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
