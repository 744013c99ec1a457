// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/LevelJob.h"

#include "tools/hostkit/PluginHost.h"
#include "tools/presets/FactoryPresetFiles.h"
#include "tools/quillon-level/EngineStage.h"
#include "tools/quillon-level/FloatSpill.h"
#include "tools/quillon-level/Loudness.h"
#include "tools/quillon-level/RateConverter.h"
#include "tools/quillon-level/SoundFile.h"
#include "tools/quillon-level/TruePeak.h"

#include <cmath>
#include <limits>

namespace quillon::level
{
namespace fs = std::filesystem;

namespace
{
constexpr int engineRate = 48000; // the only rate the plug-in models at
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
} // namespace

std::unique_ptr<juce::AudioPluginInstance> loadLevellingPlugin(const Options& options, const std::string& bundle,
                                                               std::string& error)
{
    juce::String message;
    auto plugin = host::loadPlugin(juce::String(bundle), engineRate, EngineStage::blockSize, message);
    if (plugin != nullptr)
    {
        plugin->setNonRealtime(true);
        if (host::preparePlugin(*plugin, engineRate, EngineStage::blockSize, 2, message)
            && applySettings(*plugin, options, error))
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
    const auto fresh = [&]
    {
        if (host::preparePlugin(*plugin, engineRate, EngineStage::blockSize, channels, message))
            return applySettings(*plugin, run.options, error);
        error = message.toStdString();
        return false;
    };
    if (!fresh())
        return false;
    if (restGainDb.count(channels) == 0)
    {
        restGainDb[channels] = measureRestGainDb(*plugin, channels);
        return fresh();
    }
    return true;
}

void Leveller::level(const FileTask& task, FileReport& r)
{
    const Options& o = run.options;
    r = {};
    r.name = task.name;
    r.output = task.output;
    std::string error;
    SoundReader reader;
    if (!reader.open(task.input, error))
    {
        r.reason = error;
        return;
    }
    r.inputDescription = reader.describe();
    r.seconds = static_cast<double>(reader.frames()) / reader.rate();
    const auto fileMicros = micros(reader.frames(), reader.rate());
    std::int64_t credited = 0;
    const auto credit = [&](std::int64_t us)
    {
        credited += us;
        run.audioMicrosDone += us;
    };
    struct CreditRest // whatever happens, the progress bar counts the whole file once it ends
    {
        std::function<void()> f;
        ~CreditRest() { f(); }
    } creditRest { [&] { run.audioMicrosDone += std::max<std::int64_t>(0, fileMicros - credited); } };

    std::error_code ec;
    if (!o.force && fs::exists(task.output, ec))
    {
        r.status = FileReport::Status::skipped;
        r.reason = "its output is already there (--force writes it again)";
        return;
    }
    OutputFormat format;
    if (!chooseOutputFormat(reader, o.format, o.bits, o.bitrateKbps, o.rate, task.input.extension().string(), format,
                            error))
    {
        r.reason = error;
        return;
    }
    r.outputDescription = format.describe();
    const int channels = reader.channels();
    const int inRate = reader.rate();
    const int outRate = format.rate;
    if (!prepare(channels, error))
    {
        r.reason = error;
        return;
    }

    // Pass 1: read, convert to 48 kHz, level, convert to the output rate; measure the input
    // and the levelled audio, and keep the levelled audio for pass 2.
    FloatSpill spill;
    if (!spill.open(task.output, error))
    {
        r.reason = error;
        return;
    }
    const bool series = reportIsJson(o.reportPath);
    LoudnessMeter inMeter(channels, inRate, series);
    TruePeakMeter inPeak(channels);
    LoudnessMeter levelledMeter(channels, outRate, series);
    TruePeakMeter levelledPeakMeter(channels);
    LengthFitter fitter(channels,
                        [&](const float* x, std::int64_t n)
                        {
                            levelledMeter.add(x, n);
                            levelledPeakMeter.add(x, n);
                            credit(micros(n, outRate) / 2);
                            return spill.write(x, static_cast<size_t>(n * channels));
                        });
    std::unique_ptr<RateConverter> down;
    if (outRate != engineRate)
        down = std::make_unique<RateConverter>(engineRate, outRate, channels);
    const FrameSink toFitter = [&](const float* x, std::int64_t n) { return fitter.push(x, n); };
    EngineStage engine(*plugin, channels, restGainDb[channels],
                       [&](const float* x, std::int64_t n) {
                           return run.cancel.load() ? false : down ? down->push(x, n, toFitter) : fitter.push(x, n);
                       });
    std::unique_ptr<RateConverter> up;
    if (inRate != engineRate)
        up = std::make_unique<RateConverter>(inRate, engineRate, channels);
    const FrameSink toEngine = [&](const float* x, std::int64_t n) { return engine.push(x, n); };

    const auto stopped = [&](const std::string& fallback)
    {
        r.reason = run.cancel.load() ? "interrupted"
            : spill.failure() != 0
            ? "cannot write the levelled audio beside the output: " + systemError(spill.failure())
            : fallback;
    };
    std::vector<float> buffer(static_cast<size_t>(chunkFrames * channels));
    std::int64_t frames = 0;
    for (;;)
    {
        const auto n = reader.read(buffer.data(), chunkFrames, error);
        if (!error.empty())
        {
            r.reason = error;
            return;
        }
        if (n == 0)
            break;
        inMeter.add(buffer.data(), n);
        inPeak.add(buffer.data(), n);
        frames += n;
        if (!(up ? up->push(buffer.data(), n, toEngine) : engine.push(buffer.data(), n)))
            return stopped("the levelling stopped");
    }
    const std::int64_t length = outRate == inRate
        ? frames
        : static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * outRate / inRate));
    if (!((!up || up->finish(toEngine)) && engine.finish() && (!down || down->finish(toFitter))
          && fitter.finish(length)))
        return stopped("the levelling stopped");
    if (!spill.rewind(error))
    {
        r.reason = error;
        return;
    }

    // The one static gain.
    const double levelledLufs = levelledMeter.integratedLufs();
    const double levelledPeak = levelledPeakMeter.peakDb();
    r.gainDb = 0.0;
    if (!o.targetLufs)
        r.bound = "none";
    else if (!std::isfinite(levelledLufs))
        r.bound = "silent";
    else
    {
        r.gainDb = *o.targetLufs - levelledLufs;
        r.bound = "target";
        if (o.ceilingDbtp && std::isfinite(levelledPeak) && levelledPeak + r.gainDb > *o.ceilingDbtp)
        {
            r.gainDb = *o.ceilingDbtp - levelledPeak;
            r.bound = "ceiling";
        }
    }
    const double factor = std::pow(10.0, r.gainDb / 20.0); // exactly 1 for 0 dB

    // Pass 2: the gain, the output's own measurement, the file.
    SoundWriter writer;
    if (!writer.open(task.output, format, channels, error))
    {
        r.reason = error;
        return;
    }
    for (std::int64_t done = 0; done < length;)
    {
        if (run.cancel.load())
            return stopped("");
        const auto n = std::min(chunkFrames, length - done);
        if (spill.read(buffer.data(), static_cast<size_t>(n * channels)) != static_cast<size_t>(n * channels))
        {
            r.reason = "cannot read back the levelled audio";
            return;
        }
        if (factor != 1.0)
            for (auto& x : buffer)
                x = static_cast<float>(x * factor);
        if (!writer.write(buffer.data(), n))
            break; // commit() names the failure
        done += n;
        credit(micros(n, outRate) / 2);
    }
    if (!writer.commit(error))
    {
        r.reason = error;
        return;
    }

    r.status = FileReport::Status::done;
    r.inLufs = inMeter.integratedLufs();
    r.inLra = inMeter.rangeLu();
    r.inPeak = inPeak.peakDb();
    // The output is the levelled audio times one gain, so its figures are the levelled audio's
    // shifted by that gain (the range not at all); measuring it a third time would only repeat
    // them, unless the gain lifted blocks across the -70 LUFS absolute gate.
    r.outLufs = levelledLufs + r.gainDb;
    r.outLra = levelledMeter.rangeLu();
    r.outPeak = levelledPeak + r.gainDb;
    r.meanReduction = engine.meanReductionDb();
    r.maxReduction = engine.maxReductionDb();
    r.shortTermIn = inMeter.shortTermEachSecond();
    for (double st : levelledMeter.shortTermEachSecond())
        r.shortTermOut.push_back(st + r.gainDb);
    r.reductionEachSecond = engine.reductionEachSecond();
}

} // namespace quillon::level
