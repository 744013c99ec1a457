// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-render/RenderJob.h"

#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/AudioWriter.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/hostkit/PluginState.h"
#include "tools/hostkit/Render.h"
#include "tools/hostkit/SafeFiles.h"
#include "tools/presets/FactoryPresetFiles.h"
#include "tools/signals/Levels.h"

#include <cmath>
#include <limits>

namespace quillon::render
{
using namespace host;
using signals::LevelMeter;

namespace
{
// What an output's extension writes, and the bit depths it takes (none: a lossy format).
struct OutputType
{
    const char* extension;
    const char* format; // quillon-level's --format name; "": PCM in the extension's container
    const char* name;
    std::vector<int> depths;
};

const std::vector<OutputType>& outputTypes()
{
    static const std::vector<OutputType> types {
        { ".wav", "", "WAV", { 8, 16, 24, 32 } },
        { ".aif", "", "AIFF", { 8, 16, 24, 32 } },
        { ".aiff", "", "AIFF", { 8, 16, 24, 32 } },
        { ".flac", "flac", "FLAC", { 16, 24 } },
        { ".mp3", "mp3", "MP3", {} },
        { ".ogg", "vorbis", "Ogg Vorbis", {} },
        { ".opus", "opus", "Opus", {} },
        { ".m4a", "aac", "AAC", {} },
    };
    return types;
}

const OutputType* outputTypeFor(const juce::File& file)
{
    const auto extension = file.getFileExtension().toLowerCase();
    for (const auto& t : outputTypes())
        if (extension == t.extension)
            return &t;
    return nullptr;
}

juce::String writtenTypes() { return "WAV, AIFF, FLAC, MP3 (.mp3), Ogg Vorbis (.ogg), Opus (.opus) or AAC (.m4a)"; }

juce::String channelWord(int channels)
{
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : juce::String(channels) + " channels";
}

juce::String describeDemo(double sampleRate, int channels)
{
    juce::StringArray parts;
    for (const auto& s : demoSegments())
        parts.add(juce::String(s.seconds, 1) + " s at " + juce::String(s.levelDb, 0) + " dBFS");
    return "built-in demo: 1 kHz tone, " + parts.joinIntoString(", then ") + "; " + channelWord(channels) + ", "
        + juce::String(sampleRate, 0) + " Hz";
}

// Everything about the paths that can be refused before any file is opened.
bool checkPaths(const RenderJob& job, juce::String& error)
{
    const bool demo = job.input == juce::File();
    if (!demo && !job.input.existsAsFile())
    {
        error =
            "cannot read " + quoted(job.input) + ": " + (job.input.isDirectory() ? "it is a folder" : "no such file");
        return false;
    }
    if (!job.render)
        return true;
    if (!demo && job.output == juce::File())
    {
        error = "no output file named for " + quoted(job.input);
        return false;
    }
    if (job.output != juce::File())
    {
        if (job.output.isDirectory())
        {
            error = "cannot write " + quoted(job.output) + ": it is a folder";
            return false;
        }
        if (outputTypeFor(job.output) == nullptr)
        {
            error =
                "cannot write " + quoted(job.output) + ": not a file type this tool writes (" + writtenTypes() + ")";
            return false;
        }
        if (!job.output.getParentDirectory().isDirectory())
        {
            error = "cannot write " + quoted(job.output) + ": the folder " + quoted(job.output.getParentDirectory())
                + " does not exist";
            return false;
        }
        if (!demo && isSameFile(job.input, job.output))
        {
            error = "will not write over the input file " + quoted(job.input) + ": name another output file";
            return false;
        }
    }
    if (job.stateOut != juce::File()
        && ((!demo && isSameFile(job.stateOut, job.input)) || isSameFile(job.stateOut, job.output)))
    {
        error = "will not write settings over the audio file " + quoted(job.stateOut);
        return false;
    }
    return true;
}

bool checkBits(const RenderJob& job, juce::String& error)
{
    if (job.bits == 0 || job.output == juce::File())
        return true;
    const auto& type = *outputTypeFor(job.output);
    if (std::find(type.depths.begin(), type.depths.end(), job.bits) != type.depths.end())
        return true;
    if (type.depths.empty())
    {
        error = juce::String(type.name) + " files have no bit depth (--bits is for WAV, AIFF and FLAC)";
        return false;
    }
    juce::StringArray depths;
    for (int b : type.depths)
        depths.add(juce::String(b));
    error = juce::String(type.name) + " files take " + depths.joinIntoString(", ", 0, depths.size() - 1) + " or "
        + depths[depths.size() - 1] + " bits, not " + juce::String(job.bits);
    return false;
}

// The output format for the output's extension: the input's depth (the demo's is 32-bit float)
// or --bits, at the input's rate.
bool chooseFormat(const RenderJob& job, const audio::AudioInfo& input, audio::OutputFormat& format, juce::String& error)
{
    const auto& type = *outputTypeFor(job.output);
    audio::OutputRequest request;
    request.format = type.format;
    request.bits = job.bits;
    std::string reason;
    if (!audio::chooseOutputFormat(input, job.output.getFileExtension().toStdString(), request, format, reason))
    {
        error = "cannot write " + quoted(job.output) + ": " + reason;
        return false;
    }
    return true;
}
} // namespace

std::vector<signals::ToneSegment> demoSegments()
{
    return { { "quiet", 1.0, -30.0 }, { "loud", 1.5, -6.0 }, { "quiet again", 1.5, -30.0 } };
}

bool runRenderJob(const RenderJob& job, RenderReport& report, juce::String& error, const RenderCallbacks& callbacks)
{
    report = {};
    const bool demo = job.input == juce::File();
    if (!checkPaths(job, error) || !checkBits(job, error))
        return false;

    // The input: the demo tone in memory, or a file read block by block.
    audio::AudioReader reader;
    audio::AudioInfo input;
    juce::AudioBuffer<float> demoSignal;
    if (demo)
    {
        report.sampleRate = job.demoSampleRate;
        report.channels = job.demoChannels;
        demoSignal = signals::makeTone(demoSegments(), report.sampleRate, report.channels);
        report.inputSamples = demoSignal.getNumSamples();
        report.inputDescription = describeDemo(report.sampleRate, report.channels);
        input.rate = static_cast<int>(std::lround(report.sampleRate));
        input.channels = input.sourceChannels = report.channels;
        input.bits = 32;
        input.isFloat = true;
    }
    else
    {
        std::string reason;
        if (!reader.open(job.input.getFullPathName().toStdString(), {}, reason))
        {
            error = "cannot read " + quoted(job.input) + ": " + reason;
            return false;
        }
        input = reader.info();
        report.sampleRate = input.rate;
        report.channels = input.channels;
        report.inputSamples = input.frames;
        report.inputDescription = job.input.getFileName() + ": " + input.describe();
    }

    audio::OutputFormat format;
    if (job.render && job.output != juce::File())
    {
        if (!chooseFormat(job, input, format, error))
            return false;
        if (format.rate != input.rate)
        {
            error = "cannot write " + quoted(job.output) + ": "
                + format.describe().substr(0, format.describe().find(',')) + " is not written at "
                + juce::String(input.rate) + " Hz";
            return false;
        }
    }

    auto plugin = loadPlugin(job.bundle, report.sampleRate, job.blockSize, error);
    if (plugin == nullptr)
        return false;
    plugin->setNonRealtime(true);
    report.pluginName = plugin->getName();
    const auto description = plugin->getPluginDescription();
    // An LV2 description carries no version.
    report.pluginMaker = description.name + (description.version.isNotEmpty() ? " " + description.version : "") + " by "
        + description.manufacturerName;
    if (!preparePlugin(*plugin, report.sampleRate, job.blockSize, report.channels, error))
    {
        error = "cannot render " + (demo ? juce::String("the demo") : quoted(job.input)) + ": " + error;
        return false;
    }

    if (job.stateIn != juce::File() && !loadStateFile(*plugin, job.stateIn, error))
        return false;
    if (job.preset != nullptr && !presets::applyFactoryPreset(*plugin, *job.preset, error))
        return false;
    for (const auto& setting : job.settings)
        if (!applySetting(*plugin, setting, error))
            return false;
    if (job.stateOut != juce::File() && !saveStateFile(*plugin, job.stateOut, error))
        return false;
    report.settings = describeSettings(*plugin);
    report.latencySamples = plugin->getLatencySamples();
    if (!job.render)
    {
        if (callbacks.ready)
            callbacks.ready(report);
        return true;
    }

    const double tailSeconds = job.tailSeconds >= 0.0 ? job.tailSeconds : plugin->getTailLengthSeconds();
    report.tailSamples = static_cast<juce::int64>(std::llround(std::max(0.0, tailSeconds) * report.sampleRate));
    const juce::int64 totalOut = report.inputSamples + report.tailSamples;

    audio::AudioWriter writer;
    if (job.output != juce::File())
    {
        audio::Carry carry;
        if (!demo)
            carry = { job.input.getFullPathName().toStdString(), input.stream, true };
        std::string reason;
        if (!writer.open(job.output.getFullPathName().toStdString(), format, report.channels, carry, reason))
        {
            error = "cannot write " + quoted(job.output) + ": " + reason;
            return false;
        }
        report.outputDescription = job.output.getFileName() + ": " + format.describe();
    }
    if (callbacks.ready)
        callbacks.ready(report);

    LevelMeter inputMeter;
    LevelMeter outputMeter;
    signals::GainReductionMeter reduction(report.sampleRate, true);
    juce::int64 readPosition = 0;
    juce::String readError;
    bool writeFailed = false;
    std::vector<float> interleaved;

    const BlockSource source = [&](juce::AudioBuffer<float>& block, int maxSamples)
    {
        int n = 0;
        if (demo)
        {
            n = static_cast<int>(std::min<juce::int64>(maxSamples, report.inputSamples - readPosition));
            for (int ch = 0; ch < report.channels && n > 0; ++ch)
                block.copyFrom(ch, 0, demoSignal, ch, static_cast<int>(readPosition), n);
        }
        else
        {
            interleaved.resize(static_cast<size_t>(maxSamples * report.channels));
            std::string reason;
            n = static_cast<int>(reader.read(interleaved.data(), maxSamples, reason));
            if (!reason.empty())
            {
                readError = "cannot read " + quoted(job.input) + ": " + reason;
                return 0;
            }
            for (int ch = 0; ch < report.channels; ++ch)
                for (int i = 0; i < n; ++i)
                    block.setSample(ch, i, interleaved[static_cast<size_t>(i * report.channels + ch)]);
        }
        if (n <= 0)
            return 0;
        inputMeter.add(block, 0, n);
        readPosition += n;
        return n;
    };
    std::vector<float> out;
    const AlignedSink sink = [&](const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& block)
    {
        const int n = block.getNumSamples();
        outputMeter.add(block, 0, n);
        reduction.add(in, block);
        if (job.output != juce::File())
        {
            out.resize(static_cast<size_t>(n * report.channels));
            for (int ch = 0; ch < report.channels; ++ch)
                for (int i = 0; i < n; ++i)
                    out[static_cast<size_t>(i * report.channels + ch)] = block.getSample(ch, i);
            if (!writer.write(out.data(), n))
            {
                writeFailed = true;
                return false;
            }
        }
        if (callbacks.progress && totalOut > 0)
            callbacks.progress(static_cast<double>(outputMeter.samples()) / static_cast<double>(totalOut));
        return true;
    };

    const double started = juce::Time::getMillisecondCounterHiRes();
    const bool finished = renderAligned(*plugin, job.blockSize, report.tailSamples, source, sink, callbacks.cancel);
    report.renderSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;

    if (!finished || readError.isNotEmpty() || writeFailed)
    {
        std::string reason;
        if (writeFailed && !writer.commit(reason)) // explains the failure and removes what was written
            error = "cannot write " + quoted(job.output) + ": " + reason;
        else
            error = readError.isNotEmpty() ? readError : juce::String("interrupted; no output file was written");
        writer.abandon();
        return false;
    }
    std::string reason;
    if (job.output != juce::File() && !writer.commit(reason))
    {
        error = "cannot write " + quoted(job.output) + ": " + reason;
        return false;
    }

    report.inputSamples = readPosition;
    report.outputSamples = outputMeter.samples();
    report.inputPeak = inputMeter.peak();
    report.inputRms = inputMeter.rms();
    report.outputPeak = outputMeter.peak();
    report.outputRms = outputMeter.rms();
    if (!signals::measureRestGainDb(*plugin, report.sampleRate, job.blockSize, report.channels, report.restGainDb,
                                    error))
        return false;
    report.windowSamples = reduction.windowSamples();
    report.inputWindows = reduction.inputWindows();
    report.outputWindows = reduction.outputWindows();
    report.windowReductionDb = reduction.windowsDb(report.restGainDb);
    report.maxReductionDb = reduction.maxDb(report.restGainDb);
    report.meanReductionDb = reduction.meanDb(report.restGainDb);

    const bool integerOutput = job.output != juce::File() && !format.lossy() && !format.isFloat;
    if (integerOutput && report.outputPeak > 1.0)
        report.warnings.add("the output peaks at " + juce::String(signals::toDb(report.outputPeak), 2)
                            + " dBFS and is clipped in the " + format.describe()
                            + ": lower the Gain, or write a WAV file with --bits 32 (floating point)");
    plugin->releaseResources();
    return true;
}

} // namespace quillon::render
