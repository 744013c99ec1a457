// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/LevelJob.h"

#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/AudioWriter.h"
#include "tools/audiofile/Paths.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/hostkit/Render.h"
#include "tools/presets/FactoryPresetFiles.h"
#include "tools/quillon-level/FloatSpill.h"
#include "tools/quillon-level/Loudness.h"
#include "tools/quillon-level/RateConverter.h"
#include "tools/quillon-level/TruePeak.h"
#include "tools/signals/Levels.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace quillon::level
{
namespace fs = std::filesystem;

namespace
{
constexpr int engineRate = 48000; // the only rate the plug-in models at
constexpr int engineBlock = 512;
constexpr int gatherFrames = 8 * engineBlock;
constexpr std::int64_t chunkFrames = 4096;

// The preset, then each --set, as quillon-render applies them: by text through the host.
bool applySettings(juce::AudioPluginInstance& plugin, const Options& options, std::string& error)
{
    juce::String message;
    if (options.preset != nullptr && !presets::applyFactoryPreset(plugin, *options.preset, message))
    {
        error = message.toStdString();
        return false;
    }
    for (const auto& setting : options.settings)
        if (!host::applySetting(plugin, juce::String(setting), message))
        {
            error = "--set " + setting + ": " + message.toStdString();
            return false;
        }
    return true;
}

std::int64_t micros(std::int64_t frames, int rate) { return frames * 1000000 / rate; }

std::string decibels(double db)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", db);
    return text;
}

// The plug-in's output, eight blocks at a time: read against its input by the gain-reduction
// meter (which takes several of its 10 ms windows at once), then passed on interleaved.
class PluginOutput
{
public:
    PluginOutput(int channelCount, FrameSink next)
        : channels(channelCount),
          onward(std::move(next)),
          in(channelCount, gatherFrames),
          out(channelCount, gatherFrames),
          interleaved(static_cast<size_t>(gatherFrames * channelCount))
    {}

    bool take(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output)
    {
        const int n = output.getNumSamples();
        for (int ch = 0; ch < channels; ++ch)
        {
            in.copyFrom(ch, gathered, input, ch, 0, n);
            out.copyFrom(ch, gathered, output, ch, 0, n);
        }
        gathered += n;
        return gathered + engineBlock <= gatherFrames || finish();
    }

    bool finish() // passes on what is gathered
    {
        const int n = std::exchange(gathered, 0);
        meter.add(juce::AudioBuffer<float>(in.getArrayOfWritePointers(), channels, n),
                  juce::AudioBuffer<float>(out.getArrayOfWritePointers(), channels, n));
        for (int ch = 0; ch < channels; ++ch)
        {
            const float* y = out.getReadPointer(ch);
            for (int i = 0; i < n; ++i)
                interleaved[static_cast<size_t>(i * channels + ch)] = y[i];
        }
        return n == 0 || onward(interleaved.data(), n);
    }

    const signals::GainReductionMeter& reduction() const { return meter; }

private:
    int channels;
    FrameSink onward;
    signals::GainReductionMeter meter { engineRate, false };
    juce::AudioBuffer<float> in, out;
    int gathered = 0;
    std::vector<float> interleaved;
};
} // namespace

// Everything one file needs between the steps.
struct Leveller::Pass
{
    explicit Pass(const FileTask& t) : task(t) {}

    const FileTask& task;
    audio::AudioReader reader;
    audio::OutputFormat format;
    FloatSpill spill;
    int channels = 0, inRate = 0, outRate = 0;
    std::int64_t length = 0; // of the output, in frames
    std::unique_ptr<LoudnessMeter> inLoudness, levelledLoudness;
    std::unique_ptr<TruePeakMeter> inPeak, levelledPeak;
    double meanReduction = 0.0, maxReduction = 0.0;
    std::vector<double> reductionEachSecond;
    // What the delivered file measures, when it is lossy.
    double deliveredLufs = 0.0, deliveredLra = 0.0, deliveredPeak = 0.0;
    std::vector<double> deliveredShortTerm;
    // The progress bar's share of this file, in microseconds of input audio.
    std::int64_t fileMicros = 0, credited = 0;
};

GainChoice chooseGain(const Options& o, double lufs, double truePeakDb)
{
    if (!o.targetLufs)
        return { 0.0, "none" };
    if (!std::isfinite(lufs))
        return { 0.0, "silent" };
    GainChoice choice { *o.targetLufs - lufs, "target" };
    if (o.ceilingDbtp && std::isfinite(truePeakDb) && truePeakDb + choice.gainDb > *o.ceilingDbtp)
        choice = { *o.ceilingDbtp - truePeakDb, "ceiling" };
    return choice;
}

std::unique_ptr<juce::AudioPluginInstance> loadLevellingPlugin(const Options& options, const std::string& bundle,
                                                               std::string& error)
{
    juce::String message;
    auto plugin = host::loadPlugin(juce::String(bundle), engineRate, engineBlock, message);
    if (plugin != nullptr)
    {
        plugin->setNonRealtime(true);
        if (host::preparePlugin(*plugin, engineRate, engineBlock, 2, message) && applySettings(*plugin, options, error))
            return plugin;
    }
    if (error.empty())
        error = message.toStdString();
    return nullptr;
}

Leveller::Leveller(std::unique_ptr<juce::AudioPluginInstance> p, RunState& r) : plugin(std::move(p)), run(r) {}

// Each file starts from a freshly prepared plug-in with its settings applied, as one
// quillon-render run does; the gain at rest is measured once per channel count.
bool Leveller::prepare(int channels, std::string& error)
{
    juce::String message;
    if (restGainDb.count(channels) == 0)
    {
        double rest = 0.0;
        if (!signals::measureRestGainDb(*plugin, engineRate, engineBlock, channels, rest, message))
        {
            error = message.toStdString();
            return false;
        }
        restGainDb[channels] = rest;
    }
    if (!host::preparePlugin(*plugin, engineRate, engineBlock, channels, message))
    {
        error = message.toStdString();
        return false;
    }
    return applySettings(*plugin, run.options, error);
}

void Leveller::level(const FileTask& task, FileReport& r)
{
    r = {};
    r.name = task.name;
    r.output = task.output;
    Pass pass(task);
    struct CreditRest // whatever happens, the progress bar counts the whole file once it ends
    {
        Pass& pass;
        std::atomic<std::int64_t>& done;
        ~CreditRest() { done += std::max<std::int64_t>(0, pass.fileMicros - pass.credited); }
    } creditRest { pass, run.audioMicrosDone };

    std::string error;
    if (!openInput(pass, r, error) || !prepare(pass.channels, error) || !levelIntoSpill(pass, error))
    {
        r.reason = r.status == FileReport::Status::skipped ? r.reason : error;
        return;
    }
    const auto choice = chooseGain(run.options, pass.levelledLoudness->integratedLufs(), pass.levelledPeak->peakDb());
    r.gainDb = choice.gainDb;
    r.bound = choice.bound;
    if (!deliver(pass, r, error))
    {
        r.reason = error;
        return;
    }
    r.status = FileReport::Status::done;
    summarise(pass, r);
    if (const auto& concealed = pass.reader.concealed(); concealed.any())
        r.note = concealed.describe() + (r.note.empty() ? "" : "; " + r.note);
}

// Opens the input and chooses its output; a file whose output is already there is skipped.
bool Leveller::openInput(Pass& pass, FileReport& r, std::string& error)
{
    const Options& o = run.options;
    if (!pass.reader.open(pass.task.input, { o.stream, o.downmix }, error))
        return false;
    const auto& info = pass.reader.info();
    r.inputDescription = info.describe();
    r.seconds = info.seconds();
    pass.fileMicros = micros(info.frames, info.rate);
    if (info.channels > 2)
    {
        error = std::to_string(info.channels)
            + " channels: only mono and stereo files are levelled (--downmix mixes them to stereo)";
        return false;
    }
    std::error_code ec;
    if (!o.force && fs::exists(pass.task.output, ec))
    {
        r.status = FileReport::Status::skipped;
        r.reason = "its output is already there (--force writes it again)";
        return false;
    }
    if (!audio::chooseOutputFormat(info, pass.task.output.extension().string(), outputRequest(o), pass.format, error))
        return false;
    r.outputDescription = pass.format.describe();
    pass.channels = info.channels;
    pass.inRate = info.rate;
    pass.outRate = pass.format.rate;
    return true;
}

// Writes the output with the chosen gain. A lossy file is then read back, since it is not the
// audio that went into its encoder; if the encoding pushed the true peak past the ceiling, the
// gain comes down by the excess and the file is encoded once more.
bool Leveller::deliver(Pass& pass, FileReport& r, std::string& error)
{
    const auto& ceiling = run.options.ceilingDbtp;
    if (!writeOutput(pass, r.gainDb, error))
        return false;
    if (!pass.format.lossy())
        return true;
    if (!measureDelivered(pass, error))
        return false;
    if (!ceiling || pass.deliveredPeak <= *ceiling || r.bound == "silent")
        return true;
    const double excess = pass.deliveredPeak - *ceiling;
    const auto described = pass.format.describe();
    r.note = "encoded twice: the first " + described.substr(0, described.find(',')) + " peaked at "
        + decibels(pass.deliveredPeak) + " dBTP, so the gain came down " + decibels(excess) + " dB";
    r.gainDb -= excess;
    r.bound = "ceiling";
    return pass.spill.rewind(error) && writeOutput(pass, r.gainDb, error) && measureDelivered(pass, error);
}

// The report's figures: a lossy output's from the delivered file, a lossless one's from the
// levelled audio. That output is the levelled audio times one gain, so its figures are the
// levelled audio's shifted by that gain (the range not at all); measuring it a third time would
// only repeat them, unless the gain lifted blocks across the -70 LUFS absolute gate.
void Leveller::summarise(const Pass& pass, FileReport& r)
{
    r.inLufs = pass.inLoudness->integratedLufs();
    r.inLra = pass.inLoudness->rangeLu();
    r.inPeak = pass.inPeak->peakDb();
    r.shortTermIn = pass.inLoudness->shortTermEachSecond();
    r.meanReduction = pass.meanReduction;
    r.maxReduction = pass.maxReduction;
    r.reductionEachSecond = pass.reductionEachSecond;
    if (pass.format.lossy())
    {
        r.outLufs = pass.deliveredLufs;
        r.outLra = pass.deliveredLra;
        r.outPeak = pass.deliveredPeak;
        r.shortTermOut = pass.deliveredShortTerm;
        return;
    }
    r.outLufs = pass.levelledLoudness->integratedLufs() + r.gainDb;
    r.outLra = pass.levelledLoudness->rangeLu();
    r.outPeak = pass.levelledPeak->peakDb() + r.gainDb;
    for (double st : pass.levelledLoudness->shortTermEachSecond())
        r.shortTermOut.push_back(st + r.gainDb);
}

// Reads, converts to 48 kHz, levels, converts to the output rate; measures the input and the
// levelled audio, and keeps the levelled audio for the output.
bool Leveller::levelIntoSpill(Pass& p, std::string& error)
{
    if (!p.spill.open(p.task.output, error))
        return false;
    const bool series = reportIsJson(run.options.reportPath);
    const int channels = p.channels;
    p.inLoudness = std::make_unique<LoudnessMeter>(channels, p.inRate, series);
    p.inPeak = std::make_unique<TruePeakMeter>(channels);
    p.levelledLoudness = std::make_unique<LoudnessMeter>(channels, p.outRate, series);
    p.levelledPeak = std::make_unique<TruePeakMeter>(channels);
    // The levelled audio comes a while after the input that made it; the two meters' filters
    // run side by side on what both have.
    MetersSideBySide loudness(*p.inLoudness, *p.levelledLoudness);

    LengthFitter fitter(channels,
                        [&](const float* x, std::int64_t n)
                        {
                            loudness.addSecond(x, n);
                            p.levelledPeak->add(x, n);
                            const auto us = micros(n, p.outRate) / 2;
                            p.credited += us;
                            run.audioMicrosDone += us;
                            return p.spill.write(x, static_cast<size_t>(n * channels));
                        });
    std::unique_ptr<RateConverter> down;
    if (p.outRate != engineRate)
        down = std::make_unique<RateConverter>(engineRate, p.outRate, channels);
    const FrameSink toFitter = [&](const float* x, std::int64_t n) { return fitter.push(x, n); };
    const FrameSink onward = [&](const float* x, std::int64_t n)
    { return down ? down->push(x, n, toFitter) : fitter.push(x, n); };
    PluginOutput output(channels, onward);
    host::AlignedStream engine(*plugin, channels, engineBlock,
                               [&](const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out)
                               { return !run.cancel.load() && output.take(in, out); });
    std::unique_ptr<RateConverter> up;
    if (p.inRate != engineRate)
        up = std::make_unique<RateConverter>(p.inRate, engineRate, channels);
    const FrameSink toEngine = [&](const float* x, std::int64_t n) { return engine.push(x, n); };

    const auto stopped = [&]
    {
        error = run.cancel.load() ? "interrupted"
            : p.spill.failure() != 0
            ? "cannot write the levelled audio beside the output: " + audio::systemError(p.spill.failure())
            : "the levelling stopped";
        return false;
    };
    std::vector<float> buffer(static_cast<size_t>(chunkFrames * channels));
    std::int64_t frames = 0;
    for (;;)
    {
        const auto n = p.reader.read(buffer.data(), chunkFrames, error);
        if (!error.empty())
            return false;
        if (n == 0)
            break;
        loudness.addFirst(buffer.data(), n);
        p.inPeak->add(buffer.data(), n);
        frames += n;
        if (!(up ? up->push(buffer.data(), n, toEngine) : engine.push(buffer.data(), n)))
            return stopped();
    }
    if (frames == 0)
    {
        error = "no audio in it";
        return false;
    }
    p.length = p.outRate == p.inRate
        ? frames
        : static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * p.outRate / p.inRate));
    if (!((!up || up->finish(toEngine)) && engine.finish() && output.finish() && (!down || down->finish(toFitter))
          && fitter.finish(p.length)))
        return stopped();
    loudness.finish();
    const double rest = restGainDb[channels];
    p.meanReduction = output.reduction().meanDb(rest);
    p.maxReduction = output.reduction().maxDb(rest);
    p.reductionEachSecond = output.reduction().eachSecondDb(rest);
    return p.spill.rewind(error);
}

// The gain on the levelled audio, into the output with what it carries over.
bool Leveller::writeOutput(Pass& p, double gainDb, std::string& error)
{
    const double factor = std::pow(10.0, gainDb / 20.0); // exactly 1 for 0 dB
    const auto& info = p.reader.info();
    audio::AudioWriter writer;
    const audio::Carry carry { p.task.input, info.stream, !run.options.stripMetadata, p.reader.startSeconds() };
    if (!writer.open(p.task.output, p.format, p.channels, carry, error))
        return false;
    const bool firstTime = p.credited < p.fileMicros;
    std::vector<float> buffer(static_cast<size_t>(chunkFrames * p.channels));
    for (std::int64_t done = 0; done < p.length;)
    {
        if (run.cancel.load())
        {
            error = "interrupted";
            return false;
        }
        const auto n = std::min(chunkFrames, p.length - done);
        const auto count = static_cast<size_t>(n * p.channels);
        if (p.spill.read(buffer.data(), count) != count)
        {
            error = "cannot read back the levelled audio";
            return false;
        }
        if (factor != 1.0)
            for (size_t i = 0; i < count; ++i)
                buffer[i] = static_cast<float>(buffer[i] * factor);
        if (!writer.write(buffer.data(), n))
            break; // commit() names the failure
        done += n;
        if (firstTime)
        {
            const auto us = micros(n, p.outRate) / 2;
            p.credited += us;
            run.audioMicrosDone += us;
        }
    }
    return writer.commit(error);
}

// A lossy file is not the audio that went into its encoder: its figures are read from the file.
bool Leveller::measureDelivered(Pass& p, std::string& error)
{
    audio::AudioReader delivered;
    if (!delivered.open(p.task.output, {}, error))
    {
        error = "cannot read back the output: " + error;
        return false;
    }
    const auto& info = delivered.info();
    LoudnessMeter loudness(info.channels, info.rate, reportIsJson(run.options.reportPath));
    TruePeakMeter peak(info.channels);
    std::vector<float> buffer(static_cast<size_t>(chunkFrames * info.channels));
    for (std::int64_t n; (n = delivered.read(buffer.data(), chunkFrames, error)) > 0;)
    {
        loudness.add(buffer.data(), n);
        peak.add(buffer.data(), n);
    }
    if (!error.empty())
    {
        error = "cannot read back the output: " + error;
        return false;
    }
    p.deliveredLufs = loudness.integratedLufs();
    p.deliveredLra = loudness.rangeLu();
    p.deliveredPeak = peak.peakDb();
    p.deliveredShortTerm = loudness.shortTermEachSecond();
    return true;
}

} // namespace quillon::level
