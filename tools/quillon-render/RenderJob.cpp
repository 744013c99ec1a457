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
#include <memory>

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
    // Empty for the lossy formats, which checkBits refuses any --bits for.
    std::vector<int> depths;
};

const std::vector<OutputType>& outputTypes()
{
    // ".aif" and ".aiff" both map to AIFF. Any row added here also has to be named in
    // writtenTypes, which is written out by hand.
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

// The extension is lowered first, so ".WAV" matches ".wav"; any extension not in the table gives
// null.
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
    // 1 gives "mono", 2 "stereo", and 6 "6 channels".
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : juce::String(channels) + " channels";
}

juce::String describeDemo(double sampleRate, int channels)
{
    juce::StringArray parts;
    // Each demo segment is described by its length to one decimal and its level in whole dBFS, the
    // three joined with ", then ".
    for (const auto& s : demoSegments())
        parts.add(juce::String(s.seconds, 1) + " s at " + juce::String(s.levelDb, 0) + " dBFS");
    return "built-in demo: 1 kHz tone, " + parts.joinIntoString(", then ") + "; " + channelWord(channels) + ", "
        + juce::String(sampleRate, 0) + " Hz";
}

// Everything about the paths that can be refused before any file is opened.
bool checkPaths(const RenderJob& job, juce::String& error)
{
    // A default File as the input means the built-in demo.
    const bool demo = job.input == juce::File();
    if (!demo && !job.input.existsAsFile())
    {
        error =
            "cannot read " + quoted(job.input) + ": " + (job.input.isDirectory() ? "it is a folder" : "no such file");
        return false;
    }
    // A run that only applies settings needs no output, so none of the output checks apply.
    if (!job.render)
        return true;
    // Only the demo may render without an output file; it is then measured but nothing is written.
    if (!demo && job.output == juce::File())
    {
        error = "no output file named for " + quoted(job.input);
        return false;
    }
    if (job.output != juce::File())
    {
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
        // Refuses to replace the input with its own render, even when both names resolve to the
        // same file by other paths.
        if (!demo && isSameFile(job.input, job.output))
        {
            error = "will not write over the input file " + quoted(job.input) + ": name another output file";
            return false;
        }
        // publishable fills `error` itself.
        if (!publishable(job.output, error))
            return false;
    }
    // The state file must not replace either audio file; the demo has no input file to compare it
    // with.
    if (job.stateOut != juce::File()
        && ((!demo && isSameFile(job.stateOut, job.input)) || isSameFile(job.stateOut, job.output)))
    {
        error = "will not write settings over the audio file " + quoted(job.stateOut);
        return false;
    }
    return job.stateOut == juce::File() || publishable(job.stateOut, error);
}

bool checkBits(const RenderJob& job, juce::String& error)
{
    // --bits 0 keeps the input's depth, and without an output file there is nothing to check.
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
    // The last depth is split off to be joined with "or": FLAC with --bits 32 gives "FLAC files
    // take 16 or 24 bits, not 32".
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
    // The format comes from the input's description, the extension and the --format and --bits
    // request.
    if (!audio::chooseOutputFormat(input, job.output.getFileExtension().toStdString(), request, format, reason))
    {
        error = "cannot write " + quoted(job.output) + ": " + reason;
        return false;
    }
    // The render runs at the input's rate, so a format chosen at another rate is refused; the
    // message names the format by the part of describe() before its first comma.
    if (format.rate != input.rate)
    {
        error = "cannot write " + quoted(job.output) + ": " + format.describe().substr(0, format.describe().find(','))
            + " is not written at " + juce::String(input.rate) + " Hz";
        return false;
    }
    return true;
}

// The input: the demo tone in memory, or a file read block by block.
struct Input
{
    bool demo = false;
    audio::AudioReader reader;
    audio::AudioInfo info;
    juce::AudioBuffer<float> demoSignal;
    // Frames handed to the plug-in so far, from either source; measure reports it as the input
    // length.
    juce::int64 framesRead = 0;
};

bool openInput(const RenderJob& job, Input& input, RenderReport& report, juce::String& error)
{
    input.demo = job.input == juce::File();
    if (input.demo)
    {
        // The demo's rate and channels come from the job, and its description claims 32-bit float,
        // so chooseFormat keeps float unless --bits says otherwise.
        report.sampleRate = job.demoSampleRate;
        report.channels = job.demoChannels;
        input.demoSignal = signals::makeTone(demoSegments(), report.sampleRate, report.channels);
        report.inputSamples = input.demoSignal.getNumSamples();
        report.inputDescription = describeDemo(report.sampleRate, report.channels);
        input.info.rate = static_cast<int>(std::lround(report.sampleRate));
        input.info.channels = input.info.sourceChannels = report.channels;
        input.info.bits = 32;
        input.info.isFloat = true;
        return true;
    }
    std::string reason;
    if (!input.reader.open(job.input.getFullPathName().toStdString(), {}, reason))
    {
        error = "cannot read " + quoted(job.input) + ": " + reason;
        return false;
    }
    // The length here is the file's declared frame count, which measure replaces with the frames
    // actually read.
    input.info = input.reader.info();
    report.sampleRate = input.info.rate;
    report.channels = input.info.channels;
    report.inputSamples = input.info.frames;
    report.inputDescription = job.input.getFileName() + ": " + input.info.describe();
    return true;
}

// The plug-in loaded and prepared for the input, then given the state file, the preset and each
// setting, in that order, and saved if asked; null, with the error, on any failure.
std::unique_ptr<juce::AudioPluginInstance> setUpPlugin(const RenderJob& job, bool demo, RenderReport& report,
                                                       juce::String& error)
{
    auto plugin = loadPlugin(job.bundle, report.sampleRate, job.blockSize, error);
    if (plugin == nullptr)
        return nullptr;
    // Set straight after loading, before the plug-in is prepared or given any state.
    plugin->setNonRealtime(true);
    report.pluginName = plugin->getName();
    const auto description = plugin->getPluginDescription();
    // An LV2 description carries no version.
    report.pluginMaker = description.name + (description.version.isNotEmpty() ? " " + description.version : "") + " by "
        + description.manufacturerName;
    // The plug-in is prepared before any state is applied, and the state file, the preset and then
    // each setting are applied in turn, so a later one overrides an earlier one.
    if (!preparePlugin(*plugin, report.sampleRate, job.blockSize, report.channels, error))
    {
        error = "cannot render " + (demo ? juce::String("the demo") : quoted(job.input)) + ": " + error;
        return nullptr;
    }

    if (job.stateIn != juce::File() && !loadStateFile(*plugin, job.stateIn, error))
        return nullptr;
    if (job.preset != nullptr && !presets::applyFactoryPreset(*plugin, *job.preset, error))
        return nullptr;
    for (const auto& setting : job.settings)
        if (!applySetting(*plugin, setting, error))
            return nullptr;
    // Saved after every setting is applied and before any audio is rendered, so the file holds the
    // settings the render uses.
    if (job.stateOut != juce::File() && !saveStateFile(*plugin, job.stateOut, error))
        return nullptr;
    // Read only after every setting is applied, so the report shows the values the render uses.
    report.settings = describeSettings(*plugin);
    report.latencySamples = plugin->getLatencySamples();
    return plugin;
}

// The output file opened, the input file's tags carried over; nothing to do without one.
bool openOutput(const RenderJob& job, const Input& input, const audio::OutputFormat& format, RenderReport& report,
                audio::AudioWriter& writer, juce::String& error)
{
    if (job.output == juce::File())
        return true;
    audio::Carry carry;
    // Only a real input file has tags to carry; the demo's carry stays empty.
    if (!input.demo)
        carry = { job.input.getFullPathName().toStdString(), input.info.stream, true };
    std::string reason;
    if (!writer.open(job.output.getFullPathName().toStdString(), format, report.channels, carry, reason))
    {
        error = "cannot write " + quoted(job.output) + ": " + reason;
        return false;
    }
    report.outputDescription = job.output.getFileName() + ": " + format.describe();
    return true;
}

// The levels the render measures on its way, before and after the plug-in.
struct Meters
{
    explicit Meters(double sampleRate) : reduction(sampleRate, true) {}
    LevelMeter input;
    LevelMeter output;
    signals::GainReductionMeter reduction;
};

// The input's blocks, metered on their way to the plug-in; 0 at the end, or on a read error.
BlockSource readBlocks(const RenderJob& job, Input& input, const RenderReport& report, Meters& meters,
                       juce::String& readError)
{
    // The lambda captures by reference, so every one of these must outlive the render.
    // `interleaved` is its own buffer and is reused from call to call.
    return [&job, &input, &report, &meters, &readError,
            interleaved = std::vector<float>()](juce::AudioBuffer<float>& block, int maxSamples) mutable
    {
        int n = 0;
        if (input.demo)
        {
            // The demo's frames left, capped at maxSamples; at the end n is 0 and nothing is
            // copied.
            n = static_cast<int>(std::min<juce::int64>(maxSamples, report.inputSamples - input.framesRead));
            for (int ch = 0; ch < report.channels && n > 0; ++ch)
                block.copyFrom(ch, 0, input.demoSignal, ch, static_cast<int>(input.framesRead), n);
        }
        else
        {
            interleaved.resize(static_cast<size_t>(maxSamples * report.channels));
            std::string reason;
            // A read error sets a reason and ends the source as if the input had ended;
            // `readError` is what tells renderAudio the two apart.
            n = static_cast<int>(input.reader.read(interleaved.data(), maxSamples, reason));
            if (!reason.empty())
            {
                readError = "cannot read " + quoted(job.input) + ": " + reason;
                return 0;
            }
            // Deinterleaves: sample i of channel ch is at i × channels + ch, so frame 3's right
            // channel of a stereo file is at index 7.
            for (int ch = 0; ch < report.channels; ++ch)
                for (int i = 0; i < n; ++i)
                    block.setSample(ch, i, interleaved[static_cast<size_t>(i * report.channels + ch)]);
        }
        if (n <= 0)
            return 0;
        // Only the n real samples are metered, not the rest of the block.
        meters.input.add(block, 0, n);
        input.framesRead += n;
        return n;
    };
}

// The plug-in's output blocks, lined up with their input: metered, written and reported as
// progress. False when the writer fails, which stops the render.
AlignedSink writeBlocks(const RenderJob& job, audio::AudioWriter& writer, const RenderReport& report, Meters& meters,
                        const RenderCallbacks& callbacks, bool& writeFailed)
{
    // Progress is measured against the input and the tail together, since the output runs that
    // long.
    const juce::int64 totalOut = report.inputSamples + report.tailSamples;
    return [&job, &writer, &report, &meters, &callbacks, &writeFailed, totalOut, out = std::vector<float>()](
               const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& block) mutable
    {
        const int n = block.getNumSamples();
        // The meters run even when no file is written, so a demo with no output still gets its
        // levels.
        meters.output.add(block, 0, n);
        meters.reduction.add(in, block);
        if (job.output != juce::File())
        {
            // Interleaves the block the same way the reader's frames were laid out.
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
            callbacks.progress(static_cast<double>(meters.output.samples()) / static_cast<double>(totalOut));
        return true;
    };
}

// The whole input and the tail through the plug-in into the output file, which is kept only
// when all of it was written.
bool renderAudio(juce::AudioPluginInstance& plugin, const RenderJob& job, Input& input, audio::AudioWriter& writer,
                 Meters& meters, RenderReport& report, const RenderCallbacks& callbacks, juce::String& error)
{
    juce::String readError;
    bool writeFailed = false;
    const BlockSource source = readBlocks(job, input, report, meters, readError);
    const AlignedSink sink = writeBlocks(job, writer, report, meters, callbacks, writeFailed);

    // Wall-clock time of the render alone, not of loading or measuring.
    const double started = juce::Time::getMillisecondCounterHiRes();
    const bool finished = renderAligned(plugin, job.blockSize, report.tailSamples, source, sink, callbacks.cancel);
    report.renderSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;

    // A render that did not finish, a read error or a failed write all leave no output file.
    if (!finished || readError.isNotEmpty() || writeFailed)
    {
        std::string reason;
        if (writeFailed && !writer.commit(reason)) // explains the failure and removes what was written
            error = "cannot write " + quoted(job.output) + ": " + reason;
        else
            error = readError.isNotEmpty() ? readError : juce::String("interrupted; no output file was written");
        // Runs on every failure path, including after the commit above.
        writer.abandon();
        return false;
    }
    std::string reason;
    // Without an output file there is nothing to commit.
    if (job.output != juce::File() && !writer.commit(reason))
    {
        error = "cannot write " + quoted(job.output) + ": " + reason;
        return false;
    }
    return true;
}

// The report's levels and gain reduction, the latter against the plug-in's gain for a quiet
// tone with the same settings, and a warning where an integer output clips.
bool measure(juce::AudioPluginInstance& plugin, const RenderJob& job, const Input& input, const Meters& meters,
             const audio::OutputFormat& format, RenderReport& report, juce::String& error)
{
    // The frames actually read replace the count from the file's header.
    report.inputSamples = input.framesRead;
    report.outputSamples = meters.output.samples();
    report.inputPeak = meters.input.peak();
    report.inputRms = meters.input.rms();
    report.outputPeak = meters.output.peak();
    report.outputRms = meters.output.rms();
    // Runs on the same plug-in after the render, with the same settings, to find its gain for a
    // quiet tone.
    if (!signals::measureRestGainDb(plugin, report.sampleRate, job.blockSize, report.channels, report.restGainDb,
                                    error))
        return false;
    report.windowSamples = meters.reduction.windowSamples();
    report.inputWindows = meters.reduction.inputWindows();
    report.outputWindows = meters.reduction.outputWindows();
    // Every reduction figure is taken against the rest gain, so the plug-in's steady gain is not
    // counted as reduction.
    report.windowReductionDb = meters.reduction.windowsDb(report.restGainDb);
    report.maxReductionDb = meters.reduction.maxDb(report.restGainDb);
    report.meanReductionDb = meters.reduction.meanDb(report.restGainDb);

    // Float outputs keep peaks above 1.0, so only integer PCM gets this warning; lossy formats are
    // excluded from it.
    const bool integerOutput = job.output != juce::File() && !format.lossy() && !format.isFloat;
    if (integerOutput && report.outputPeak > 1.0)
        report.warnings.add("the output peaks at " + juce::String(signals::toDb(report.outputPeak), 2)
                            + " dBFS and is clipped in the " + format.describe()
                            + ": lower the Gain, or write a WAV file with --bits 32 (floating point)");
    return true;
}
} // namespace

std::vector<signals::ToneSegment> demoSegments()
{
    // 4 s of tone in all; at 48000 Hz that is 192000 frames.
    return { { "quiet", 1.0, -30.0 }, { "loud", 1.5, -6.0 }, { "quiet again", 1.5, -30.0 } };
}

bool runRenderJob(const RenderJob& job, RenderReport& report, juce::String& error, const RenderCallbacks& callbacks)
{
    // Cleared first, so nothing from an earlier job stays in the report.
    report = {};
    if (!checkPaths(job, error) || !checkBits(job, error))
        return false;
    Input input;
    if (!openInput(job, input, report, error))
        return false;
    audio::OutputFormat format;
    // The format is chosen only when a file is rendered; otherwise it stays default-made.
    if (job.render && job.output != juce::File() && !chooseFormat(job, input.info, format, error))
        return false;
    auto plugin = setUpPlugin(job, input.demo, report, error);
    if (plugin == nullptr)
        return false;
    // With no render, the report holds just the input, the plug-in and its settings; any state
    // file was already saved in setUpPlugin.
    if (!job.render)
    {
        if (callbacks.ready)
            callbacks.ready(report);
        return true;
    }

    // A negative --tail takes the plug-in's own tail. A 0.5 s tail at 44100 Hz gives 22050
    // samples, and a negative tail from the plug-in counts as 0.
    const double tailSeconds = job.tailSeconds >= 0.0 ? job.tailSeconds : plugin->getTailLengthSeconds();
    report.tailSamples = static_cast<juce::int64>(std::llround(std::max(0.0, tailSeconds) * report.sampleRate));
    audio::AudioWriter writer;
    if (!openOutput(job, input, format, report, writer, error))
        return false;
    // Called only after the output is open, so the report already has the output's description and
    // the tail length.
    if (callbacks.ready)
        callbacks.ready(report);

    Meters meters(report.sampleRate);
    if (!renderAudio(*plugin, job, input, writer, meters, report, callbacks, error)
        || !measure(*plugin, job, input, meters, format, report, error))
        return false;
    // Called after measure, which still runs audio through the plug-in.
    plugin->releaseResources();
    return true;
}

} // namespace quillon::render
