// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-render: runs audio files (or a built-in demo) through the Quillon VST3 or LV2 bundle,
// loaded the way a DAW loads it, and prints what the plug-in did to the levels.
#include "dsp/ParameterTable.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/ProgressLine.h"
#include "tools/hostkit/BundleSearch.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/presets/FactoryPresets.h"
#include "tools/quillon-render/RenderJob.h"
#include "tools/signals/Levels.h"

#include <public.sdk/source/vst/hosting/module.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>

extern "C" {
#include <libavutil/log.h>
}

namespace
{
struct Options
{
    quillon::render::RenderJob job;
    bool infoOnly = false;
    bool progress = true;
    bool rateOrChannelsGiven = false;
    juce::String format = "vst3"; // the default bundle's format
    bool pluginGiven = false;
    bool listPresets = false;
};

void printUsage()
{
    juce::String identifiers;
    for (const auto& definition : quillon::parameters::all)
        identifiers << " " << definition.id;
    std::cout << juce::String(
                     R"(Usage: quillon-render [options] [INPUT [OUTPUT]]

Runs an audio file through the Quillon plug-in, its VST3 or its LV2 build, loaded through
JUCE's hosting of that format the way a DAW loads it, writes the result and prints a
summary. Without INPUT it renders a built-in demo signal (a 1 kHz tone: 1 s at -30 dBFS,
1.5 s at -6 dBFS, 1.5 s at -30 dBFS) and shows what the compressor did to each part.

Files
  INPUT               an audio file that FFmpeg reads (WAV, AIFF, FLAC, MP3, Ogg Vorbis,
                      Opus, AAC or ALAC in M4A, WMA, the audio of MP4, MOV, MKV and
                      WebM video, ...; its first audio stream), with as many channels as
                      the plug-in takes (Quillon: 1 or 2; its LV2 build: 2)
  OUTPUT, -o, --output PATH
                      the result, written by its extension as WAV (.wav), AIFF (.aif,
                      .aiff), FLAC (.flac), MP3 (.mp3), Ogg Vorbis (.ogg), Opus (.opus)
                      or AAC (.m4a), with the input's tags, cover art and chapters where
                      the format holds them; default: INPUT's name with "-quillon" added
                      (song.wav -> song-quillon.wav). The demo writes a file only when one
                      is named.
  The output has the input's sample rate, channels and length (plus --tail), and its
  sample i lines up with input sample i: the plug-in's latency (Quillon: 159 samples at
  48 kHz) is taken off the front and the end of the input is run out of the plug-in.
  It has the input's bit depth (32-bit float stays float in WAV) or 24 bits where the
  format lacks that depth; MP3 is written at 128 kbps, Ogg Vorbis and AAC at 128 kbps,
  Opus at 64 kbps (at 48000 Hz only). The input file is never written over. The output is written
  under a hidden temporary name beside it and renamed when complete: a failed or
  interrupted render leaves no file behind, and an older output file stays as it was.
  A device or a FIFO named as the output (/dev/null) gets the finished file written into
  it; a symbolic link, a folder or a block device is refused, also for --state-out.

Plug-in settings
  --plugin PATH       the .vst3 or .lv2 bundle (default: the first Quillon.vst3 or
                      Quillon.lv2 found in: the build this program came from, the
                      user's ~/.vst3 or ~/.lv2, PREFIX/lib/vst3 or PREFIX/lib/lv2 for
                      a program in PREFIX/bin, /usr/lib/vst3 or /usr/lib/lv2, then
                      /usr/local/lib/vst3 or /usr/local/lib/lv2)
  --format vst3|lv2   the build to load when no --plugin is named (default vst3); both
                      builds give the same output, sample for sample. The LV2 build has
                      stereo ports only: it takes 2-channel files.
  --set ID=VALUE      sets a parameter before rendering (repeatable). ID is the
                      parameter's identifier (below), its VST3 id or its name as --info
                      shows it ("Peak Reduct"; letter case does not matter). VALUE is a
                      number in the parameter's units (peakReduction=40, gain=45.5,
                      mix=70) or one of its values by name or index (compLimit=Limit,
                      meter="+4 dB", power=Off, bypass=On, compLimit=1).
                      Identifiers:{identifiers}
  --preset NAME       starts from a factory preset's settings (before --set applies);
                      NAME as --list-presets shows it, letter case ignored
  --list-presets      lists the factory presets with their settings and renders nothing
  --state-in FILE     restores the plug-in's settings from FILE before --set applies
  --state-out FILE    saves the settings after --state-in and --set, also with --info
  What --state-out writes depends on FILE's name:
    *.quillon         the plug-in's own settings, the same bytes from either build: the
                      file to carry settings between the VST3 and the LV2 build
    *.vstpreset       a standard VST3 preset, which DAWs load and save in their plug-in
                      preset menus (VST3 build only)
    any other name    the block that a JUCE-based host stores in its project: for VST3
                      the component's and controller's state in JUCE's binary XML
                      envelope, for LV2 the plug-in's saved state in Turtle
  --state-in reads any of these by what the file holds, into either build (a .vstpreset
  into the VST3 build only), and the LV2 factory presets' .ttl files too.

Rendering
  --bits N            output bit depth: 16 or 24 (WAV, AIFF, FLAC), 8 (WAV, AIFF),
                      32 (WAV, floating point)
  --tail SECONDS      output to add after the end of the input (default: the tail the
                      plug-in reports; Quillon reports none)
  --block N           block size in samples (default 512)
  --rate HZ           the demo's sample rate (default 48000); a file keeps its own
  --channels N        the demo's channel count, 1 or 2 (default 2); a file keeps its own
  Quillon runs its model at 48 kHz; at any other rate the plug-in converts the audio to
  48 kHz and back, and its latency includes the conversion.

Output on the terminal
  The plug-in, the input, the settings and the latency; a progress bar on long files;
  then a summary: peak and RMS level of the input and of the output (over all channels);
  the gain reduction, read from the levels: in each 10 ms window whose input is above
  -50 dBFS, the plug-in's gain at rest (its gain for a quiet 1 kHz tone with the same
  settings) minus its gain in that window (output level minus input level), as the
  maximum and the mean over those windows; the time taken and the realtime factor.

Other
  --info              prints the plug-in's identity, parameters and latency (at INPUT's
                      sample rate, or --rate) and the settings; renders nothing. Through
                      LV2 the host lists the parameters in its own order, with the
                      host's Bypass (the plug-in's lv2:enabled port) first.
  --no-progress       no progress bar
  -h, --help          this text

Exit status: 0 when done, 1 when something could not be done (the message says what),
2 for a mistake on the command line, 130 when interrupted.
)")
                     .replace("{identifiers}", identifiers);
}

// The first bundle of the format that the tools' shared search finds; empty with the reason.
juce::String defaultBundle(const juce::String& format, juce::String& error)
{
    const bool lv2 = format == "lv2";
    const juce::File found = quillon::host::findBundle(
        lv2 ? quillon::host::BundleFormat::lv2 : quillon::host::BundleFormat::vst3,
        quillon::host::placesOfThisProgram(lv2 ? QUILLON_BUILT_LV2_BUNDLE : QUILLON_BUILT_BUNDLE), error);
    if (found == juce::File())
    {
        error += " (--plugin names a bundle)";
        return {};
    }
    return found.getFullPathName();
}

juce::File fileArgument(const juce::String& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile(path);
}

Options parseOptions(int argc, char** argv)
{
    using quillon::cli::UsageError;
    Options o;
    juce::StringArray positional;
    quillon::cli::Arguments args(argc, argv, printUsage);
    while (args.next())
    {
        if (args.is("--plugin"))
            o.job.bundle = args.value(), o.pluginGiven = true;
        else if (args.is("--format"))
        {
            o.format = juce::String(args.value()).toLowerCase();
            if (o.format != "vst3" && o.format != "lv2")
                throw UsageError("--format takes vst3 or lv2, not \"" + o.format.toStdString() + "\"");
        }
        else if (args.is("-o", "--output"))
            o.job.output = fileArgument(args.value());
        else if (args.is("--set"))
            o.job.settings.add(args.value());
        else if (args.is("--preset"))
        {
            const auto name = args.value();
            o.job.preset = quillon::presets::find(name);
            if (o.job.preset == nullptr)
                throw UsageError("no factory preset \"" + name + "\" (--list-presets lists them)");
        }
        else if (args.is("--list-presets"))
            o.listPresets = true;
        else if (args.is("--state-in"))
            o.job.stateIn = fileArgument(args.value());
        else if (args.is("--state-out"))
            o.job.stateOut = fileArgument(args.value());
        else if (args.is("--bits"))
            o.job.bits = static_cast<int>(args.whole(8, 32));
        else if (args.is("--tail"))
            o.job.tailSeconds = args.number(0.0, 3600.0);
        else if (args.is("--block"))
            o.job.blockSize = static_cast<int>(args.whole(1, 65536));
        else if (args.is("--rate"))
            o.job.demoSampleRate = args.number(8000.0, 384000.0), o.rateOrChannelsGiven = true;
        else if (args.is("--channels"))
            o.job.demoChannels = static_cast<int>(args.whole(1, 2)), o.rateOrChannelsGiven = true;
        else if (args.is("--info"))
            o.infoOnly = true;
        else if (args.is("--no-progress"))
            o.progress = false;
        else if (args.isOption())
            args.unknownOption();
        else
            positional.add(args.current());
    }

    if (o.job.preset != nullptr && o.job.stateIn != juce::File())
        throw UsageError("--preset and --state-in both say where the settings start: give one");
    if (positional.size() > 2)
        throw UsageError("too many files: \"" + positional[2].toStdString() + "\"");
    if (positional.size() == 2 && o.job.output != juce::File())
        throw UsageError("two outputs named: \"" + positional[1].toStdString() + "\" and -o");
    if (!positional.isEmpty())
    {
        o.job.input = fileArgument(positional[0]);
        if (positional.size() == 2)
            o.job.output = fileArgument(positional[1]);
        else if (o.job.output == juce::File())
            o.job.output = o.job.input.getSiblingFile(o.job.input.getFileNameWithoutExtension() + "-quillon"
                                                      + o.job.input.getFileExtension());
        if (o.rateOrChannelsGiven)
            throw UsageError("--rate and --channels set up the demo; a file keeps its own sample rate and channels");
    }
    o.job.render = !o.infoOnly;
    return o;
}

juce::String db(double linear, int decimals = 2)
{
    return linear > 0.0 ? juce::String(quillon::signals::toDb(linear), decimals) : juce::String("-inf");
}

// "3.14 dB", or "n/a" where nothing could be read.
juce::String dbValue(double value)
{
    if (std::isnan(value))
        return "n/a";
    return juce::String(std::abs(value) < 0.005 ? 0.0 : value, 2) + " dB";
}

// A value as the plug-in shows it: knobs with their step's decimals, choices and switches by name.
juce::String valueText(const quillon::ParameterDefinition& definition, float value)
{
    switch (definition.kind)
    {
    case quillon::ParameterKind::knob:
        return juce::String(value, definition.step < 1.0f ? 1 : 0);
    case quillon::ParameterKind::choice:
        return definition.choices[static_cast<size_t>(value)];
    case quillon::ParameterKind::toggle:
        break;
    }
    return value >= 0.5f ? "On" : "Off";
}

void printPresets()
{
    std::cout << "Factory presets (--preset NAME; scripts/run.sh and the Debian package install them as preset "
                 "files for VST3 and LV2 hosts)\n";
    for (const auto& preset : quillon::presets::all)
    {
        juce::StringArray settings;
        for (size_t i = 0; i < quillon::parameters::all.size(); ++i)
            settings.add(juce::String(quillon::parameters::all[i].name) + " "
                         + valueText(quillon::parameters::all[i], preset.values[i]));
        std::cout << "\n"
                  << preset.name << "\n  " << preset.purpose << " (tuned on " << preset.material << ")\n  "
                  << settings.joinIntoString(", ") << "\n";
    }
}

bool printIdentity(const juce::String& bundle, double sampleRate, juce::String& error)
{
    if (quillon::host::isLv2Bundle(bundle))
    {
        auto plugin = quillon::host::loadLv2(bundle, sampleRate, 512, error);
        if (plugin == nullptr)
            return false;
        const auto d = plugin->getPluginDescription();
        std::cout << "Bundle   " << bundle << "\n"
                  << "Plug-in  " << d.name << " by " << d.manufacturerName << ", LV2 URI " << d.fileOrIdentifier
                  << "\n";
        return true;
    }
    std::string reason;
    const auto module = VST3::Hosting::Module::create(bundle.toStdString(), reason);
    if (module == nullptr)
    {
        error = "cannot load " + bundle + ": " + reason;
        return false;
    }
    const auto info = module->getFactory().info();
    std::cout << "Bundle   " << bundle << "\n"
              << "Vendor   " << info.vendor() << " (" << info.url() << ")\n";
    for (const auto& c : module->getFactory().classInfos())
        std::cout << "Class    " << c.name() << "  [" << c.category() << "]  " << c.subCategoriesString()
                  << "  version " << c.version() << "  " << c.sdkVersion() << "  cid " << c.ID().toString(false)
                  << "\n";
    return true;
}

void printParameters(const juce::String& bundle, double sampleRate)
{
    juce::String error;
    auto plugin = quillon::host::loadPlugin(bundle, sampleRate, 512, error);
    if (plugin == nullptr)
        return;
    const char* idName = quillon::host::isLv2(*plugin) ? "LV2 id" : "VST3 id";
    std::cout << "\nParameters (name, " << idName << ", range, default)\n";
    int index = 1;
    for (auto* p : plugin->getParameters())
    {
        juce::String id = "?";
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(p))
            id = hosted->getParameterID();
        std::printf("  %d. %-14s %s %-11s range %s .. %s  default %s\n", index++, p->getName(64).toRawUTF8(), idName,
                    id.toRawUTF8(), p->getText(0.0f, 64).toRawUTF8(), p->getText(1.0f, 64).toRawUTF8(),
                    p->getText(p->getDefaultValue(), 64).toRawUTF8());
    }
    std::cout << "\n";
}

// Prints the warnings not printed yet: some arise before the render, some after.
void printWarnings(const quillon::render::RenderReport& r)
{
    static int printed = 0;
    for (; printed < r.warnings.size(); ++printed)
        std::cout << "Warning   " << r.warnings[printed] << "\n";
}

void printHeader(const Options& o, const quillon::render::RenderReport& r)
{
    std::cout << "Plug-in   " << r.pluginMaker << ", " << o.job.bundle << "\n"
              << "Input     " << r.inputDescription << "\n";
    if (o.job.render)
        std::cout << "Output    "
                  << (r.outputDescription.isNotEmpty() ? r.outputDescription
                                                       : juce::String("none (-o FILE writes one)"))
                  << "\n";
    if (o.job.preset != nullptr)
        std::cout << "Preset    " << o.job.preset->name << "\n";
    std::cout << "Settings  " << r.settings << "\n"
              << "Latency   " << r.latencySamples << " samples at " << r.sampleRate << " Hz"
              << (r.latencySamples > 0 && o.job.render ? ", compensated" : "") << "\n";
    printWarnings(r);
    std::cout << std::flush;
}

// Levels and gain reduction of each demo segment; the last 0.1 s shows where attack and
// release have got to.
void printDemoSegments(const quillon::render::RenderReport& r)
{
    std::cout << "\nDemo (output lined up with the input)\n"
              << "  segment              input RMS     output RMS    gain reduction\n"
              << "                                                    mean   last 0.1 s\n";
    size_t first = 0;
    for (const auto& s : quillon::render::demoSegments())
    {
        const size_t end =
            std::min(first + static_cast<size_t>(std::llround(s.seconds * 100.0)), r.inputWindows.size());
        double in = 0.0, out = 0.0, reduction = 0.0, lastReduction = 0.0;
        int n = 0, lastN = 0;
        for (size_t w = first; w < end; ++w)
        {
            in += r.inputWindows[w];
            out += r.outputWindows[w];
            if (std::isnan(r.windowReductionDb[w]))
                continue;
            reduction += r.windowReductionDb[w], ++n;
            if (w + 10 >= end)
                lastReduction += r.windowReductionDb[w], ++lastN;
        }
        const double windows = static_cast<double>(std::max<size_t>(1, end - first));
        std::printf("  %-12s %4.1f s   %7s dBFS  %7s dBFS  %9s  %9s\n", s.name.toRawUTF8(), s.seconds,
                    db(std::sqrt(in / windows)).toRawUTF8(), db(std::sqrt(out / windows)).toRawUTF8(),
                    dbValue(n > 0 ? reduction / n : NAN).toRawUTF8(),
                    dbValue(lastN > 0 ? lastReduction / lastN : NAN).toRawUTF8());
        first = end;
    }
}

void printSummary(const quillon::render::RenderReport& r)
{
    const double seconds = static_cast<double>(r.inputSamples) / r.sampleRate;
    std::cout << "\nSummary\n"
              << "  input           peak " << db(r.inputPeak) << " dBFS, RMS " << db(r.inputRms) << " dBFS\n"
              << "  output          peak " << db(r.outputPeak) << " dBFS, RMS " << db(r.outputRms) << " dBFS"
              << (r.tailSamples > 0 ? " (with " + juce::String(r.tailSamples) + " samples of tail)" : juce::String())
              << "\n"
              << "  gain reduction  max " << dbValue(r.maxReductionDb) << ", mean " << dbValue(r.meanReductionDb)
              << "  (10 ms windows above " << quillon::signals::GainReductionMeter::gateDb
              << " dBFS, against the gain at rest, "
              << (std::isfinite(r.restGainDb) ? (r.restGainDb >= 0 ? "+" : "") + juce::String(r.restGainDb, 2) + " dB"
                                              : juce::String("silent"))
              << ")\n"
              << "  time            " << juce::String(r.renderSeconds, 2) << " s for " << juce::String(seconds, 2)
              << " s of audio (" << (r.renderSeconds > 0.0 ? juce::String(seconds / r.renderSeconds, 1) : "-")
              << "x realtime)\n";
}

// Shows only once a render has run for half a second.
class ProgressBar
{
public:
    explicit ProgressBar(bool wanted) : line(wanted) {}

    void update(double fraction)
    {
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (!line.enabled() || now - started < 500.0 || now - lastDrawn < 100.0)
            return;
        lastDrawn = now;
        char percent[16];
        std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(fraction * 100.0));
        line.draw("  " + quillon::cli::ProgressLine::bar(fraction, 40) + percent);
    }

    void clear() { line.clear(); }

private:
    quillon::cli::ProgressLine line;
    double started = juce::Time::getMillisecondCounterHiRes();
    double lastDrawn = 0.0;
};

std::atomic<bool> interrupted { false };

extern "C" void onInterrupt(int signal)
{
    interrupted.store(true);
    std::signal(signal, SIG_DFL); // a second Ctrl-C ends the program at once
}
} // namespace

namespace
{
int run(int argc, char** argv)
{
    Options options = parseOptions(argc, argv);
    if (options.listPresets)
    {
        printPresets();
        return 0;
    }
    const juce::ScopedJuceInitialiser_GUI juce;
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);

    juce::String error;
    if (!options.pluginGiven && (options.job.bundle = defaultBundle(options.format, error)).isEmpty())
    {
        std::cerr << "quillon-render: " << error << "\n";
        return 1;
    }
    if (options.infoOnly)
    {
        if (!printIdentity(options.job.bundle, options.job.demoSampleRate, error))
        {
            std::cerr << "quillon-render: " << error << "\n";
            return 1;
        }
        printParameters(options.job.bundle, options.job.demoSampleRate);
    }

    ProgressBar bar(options.progress);
    quillon::render::RenderCallbacks callbacks;
    callbacks.ready = [&](const quillon::render::RenderReport& r) { printHeader(options, r); };
    callbacks.progress = [&](double f) { bar.update(f); };
    callbacks.cancel = &interrupted;

    quillon::render::RenderReport report;
    const bool ok = quillon::render::runRenderJob(options.job, report, error, callbacks);
    bar.clear();
    if (!ok)
    {
        std::cerr << "quillon-render: " << error << "\n";
        return interrupted.load() ? 130 : 1;
    }
    if (options.job.stateOut != juce::File())
        std::cout << "Saved     settings to " << options.job.stateOut.getFullPathName() << "\n";
    if (!options.job.render)
        return 0;

    if (options.job.input == juce::File())
        printDemoSegments(report);
    printSummary(report);
    printWarnings(report);
    if (options.job.output != juce::File())
        std::cout << "\nWrote " << options.job.output.getFullPathName() << "\n";
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    // Its own messages say what went wrong; FFmpeg's log would repeat them.
    av_log_set_level(AV_LOG_QUIET);
    return quillon::cli::runProgram("quillon-render", [&] { return run(argc, argv); });
}
