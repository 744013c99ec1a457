// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/Leveller.h"

#include "tools/audiofile/AudioWriter.h"
#include "tools/audiofile/Paths.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/leveller/DeliveryPass.h"
#include "tools/leveller/LevelledPass.h"
#include "tools/leveller/Progress.h"
#include "tools/leveller/voices/VoiceAnalysis.h"
#include "tools/presets/FactoryPresetFiles.h"

#include <algorithm>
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
        if (const auto& concealed = reader.concealed(); concealed.any())
            report.notes.insert(report.notes.begin(), concealed.describe());
        steps.report(1.0, "done");
        return report;
    }

private:
    bool cancelled() const { return callbacks.cancel != nullptr && callbacks.cancel->load(); }
    bool open(std::string& error);
    bool levelIntoSpill(std::string& error);
    bool analyse(const std::filesystem::path& beside, double upTo, std::string& error);
    std::int64_t replay(float* interleaved, std::int64_t frames, std::string& error);
    bool deliver(std::string& error);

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
    voices::VoiceAnalysis voices;
    std::unique_ptr<voices::VoiceRiding> riding;
    // The input as the analysis measured it and took it to 48 kHz, piece by piece, for the
    // levelling to read back.
    std::unique_ptr<InputMeters> input;
    FloatSpill decoded;
    std::vector<std::int64_t> pieces;
    std::size_t nextPiece = 0;
    std::int64_t leftInPiece = 0;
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
    // Evening the voices reads the whole file first, to know each phrase before it starts.
    const double levellingFrom = settings.evenVoices ? 0.1 : 0.0;
    if (settings.evenVoices && !analyse(spillBeside, levellingFrom, error))
        return false;
    pass = std::make_unique<LevelledPass>(
        &leveller.plugin(), shape, settings.delivery.kind(), settings.series, settings.peaksPerSecond, spill,
        callbacks.cancel, steps.span(levellingFrom, 0.5, "levelling"), LevelledPass::Taps {}, riding.get());
    const LevelledPass::Source fromDecoded = [this](float* x, std::int64_t n, std::string& e)
    { return replay(x, n, e); };
    const bool levelled = !riding ? pass->run(reader, error)
        : input                   ? pass->runConverted(fromDecoded, *input, error)
                                  : pass->run(fromDecoded, reader.info().frames, error);
    decoded.remove();
    if (!levelled)
        return false;
    report.seconds = static_cast<double>(pass->inputFrames()) / shape.inRate;
    if (riding)
        report.voices = VoiceEvening { voices.plan.spreadInDb,
                                       riding->levelledSpreadDb(),
                                       riding->roomInDb(),
                                       riding->roomOutDb(),
                                       voices.plan.largestRaiseDb,
                                       voices.plan.largestCutDb,
                                       settings.series ? voices::gainEachSecond(voices.plan) : std::vector<double> {} };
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

// The file decoded and converted to 48 kHz once: where the voice is and the plan that evens it,
// and the audio at 48 kHz kept beside the output for the levelling to read back, in the pieces
// it came in.
bool FileLevelling::analyse(const fs::path& beside, double upTo, std::string& error)
{
    if (!decoded.open(beside, error, ".quillon-decoded-XXXXXX"))
        return false;
    // At 48 kHz the levelling reads the input as it was decoded and measures it itself, its
    // loudness side by side with the output's; at other rates it is measured here.
    if (shape.inRate != engineRate)
        input = std::make_unique<InputMeters>(shape.channels, shape.inRate, settings.series, settings.peaksPerSecond);
    const FrameSink measure = [this](const float* x, std::int64_t n)
    {
        if (input)
            input->add(x, n);
        return true;
    };
    const FrameSink keep = [this](const float* x, std::int64_t n)
    {
        pieces.push_back(n);
        return decoded.write(x, static_cast<std::size_t>(n * shape.channels));
    };
    const bool analysed =
        voices::analyseVoices(reader, voices, steps.span(0.0, upTo, "analysing"), callbacks.cancel, error,
                              input ? measure : FrameSink {}, settings.delivery.kind() == TargetKind::rms, keep);
    if (analysed && decoded.rewind(error))
    {
        riding = std::make_unique<voices::VoiceRiding>(
            voices.plan, voices.speech, shape.channels,
            roomCutForNoiseFloor(settings.delivery, voices.rmsDb, voices.noiseFloorDb));
        return true;
    }
    if (decoded.failure() != 0)
        error = "cannot write the decoded audio beside the output: " + audio::systemError(decoded.failure());
    return false;
}

// The audio at 48 kHz read back as AudioReader::read gives it, piece by piece as it came.
std::int64_t FileLevelling::replay(float* interleaved, std::int64_t frames, std::string& error)
{
    if (leftInPiece == 0)
    {
        if (nextPiece == pieces.size())
            return 0;
        leftInPiece = pieces[nextPiece++];
    }
    const auto n = std::min(leftInPiece, frames);
    leftInPiece -= n;
    const auto count = static_cast<std::size_t>(n * shape.channels);
    if (decoded.read(interleaved, count) != count)
    {
        error = "cannot read back the decoded audio beside the output";
        return 0;
    }
    return n;
}

// The levelled audio delivered to the output, with what the input carries over.
bool FileLevelling::deliver(std::string& error)
{
    const Destination destination {
        task.output, format, { task.input, reader.info().stream, settings.keepMetadata, reader.startSeconds() }
    };
    DeliveryPass delivery(settings, callbacks, steps, spill, pass->length(), shape.channels, destination,
                          { pass->levelledReading(), pass->levelledPeakDb(), &pass->limitingForecast() }, report);
    if (!delivery.run(error))
        return false;
    if (report.voices) // the room as delivered, with the file's gain
        report.voices->roomOutDb += report.gainDb;
    return delivery.publish(error);
}

Leveller::Leveller(std::unique_ptr<juce::AudioPluginInstance> plugin) : instance(std::move(plugin)) {}
Leveller::~Leveller() = default;

FileReport Leveller::level(const FileTask& task, const Settings& settings, const Callbacks& callbacks)
{
    try
    {
        return FileLevelling(*this, task, settings, callbacks).run();
    }
    catch (...) // a converter or meter that cannot be set up, a callback that throws
    {
        FileReport r;
        r.name = task.name;
        r.reason = exceptionReason();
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
