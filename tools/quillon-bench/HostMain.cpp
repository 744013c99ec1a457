// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-bench-host: times a built Quillon bundle, VST3 or LV2, loaded through JUCE's hosting of
// its format, as a DAW runs it. A separate program from quillon-bench because hosting needs JUCE
// built with plug-in hosting on, which the plug-in's own code is not. quillon-bench runs it and reads the
// one result line it prints.
#include "tools/cli/CommandLine.h"
#include "tools/hostkit/BuiltFiles.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/quillon-bench/CpuClock.h"
#include "tools/quillon-bench/MusicSignal.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

namespace
{
void printUsage()
{
    std::cout <<
        R"(Usage: quillon-bench-host [options]

Loads a Quillon VST3 or LV2 bundle through JUCE's hosting of that format, renders the bench's
music-like stereo signal through it at 48 kHz with default settings and prints
  realtime-factor <seconds of audio per CPU second>
Normally run by quillon-bench, which prints the figure beside its other measurements.

Options:
  --format F      vst3 or lv2: the bundle this build produced in that format (default vst3)
  --plugin PATH   a .vst3 or .lv2 bundle instead
  --seconds S     seconds of audio (default 10)
  --block N       block size in samples (default 512)
  --seed N        seed of the test signal (default 1)
  --help          this text

Exit status: 0 when done, 1 when the bundle could not be loaded, 2 for a mistake on the
command line.
)";
}

[[noreturn]] void fail(const juce::String& message) { throw quillon::cli::Failure(message.toStdString()); }

struct Options
{
    juce::String bundle = quillon::host::builtFile(QUILLON_BUILT_BUNDLE).getFullPathName();
    double seconds = 10.0;
    int blockSize = 512;
    std::uint64_t seed = 1;
};

Options parseOptions(int argc, char** argv)
{
    Options o;
    quillon::cli::Arguments args(argc, argv, printUsage);
    while (args.next())
    {
        if (args.is("--format"))
        {
            const auto format = args.value();
            if (format != "vst3" && format != "lv2")
                throw quillon::cli::UsageError("--format takes vst3 or lv2, not \"" + format + "\"");
            o.bundle = quillon::host::builtFile(format == "lv2" ? QUILLON_BUILT_LV2_BUNDLE : QUILLON_BUILT_BUNDLE)
                           .getFullPathName();
        }
        else if (args.is("--plugin"))
            o.bundle = args.value();
        else if (args.is("--seconds"))
            o.seconds = args.number(0.01, 36000.0);
        else if (args.is("--block"))
            o.blockSize = static_cast<int>(args.whole(1, 65536));
        else if (args.is("--seed"))
            o.seed = static_cast<std::uint64_t>(args.whole(0, 1000000000000000));
        else
            args.unknownOption();
    }
    return o;
}
} // namespace

namespace
{
int run(int argc, char** argv)
{
    const auto [bundle, seconds, blockSize, seed] = parseOptions(argc, argv);
    const juce::ScopedJuceInitialiser_GUI juce;
    juce::String error;
    auto plugin = quillon::host::loadPlugin(bundle, quillonbench::MusicSignal::sampleRate, blockSize, error);
    if (plugin == nullptr)
        fail(error);
    if (!quillon::host::preparePlugin(*plugin, quillonbench::MusicSignal::sampleRate, blockSize, 2, error))
        fail(error);

    const auto frames = static_cast<int>(seconds * quillonbench::MusicSignal::sampleRate);
    std::vector<float> left(static_cast<std::size_t>(frames)), right(left.size());
    quillonbench::MusicSignal(seed).render(left.data(), right.data(), frames);

    juce::AudioBuffer<float> block(2, blockSize);
    juce::MidiBuffer midi;
    const double start = quillonbench::threadCpuSeconds();
    for (int at = 0; at < frames; at += blockSize)
    {
        const int n = std::min(blockSize, frames - at);
        block.setSize(2, n, false, false, true);
        block.copyFrom(0, 0, left.data() + at, n);
        block.copyFrom(1, 0, right.data() + at, n);
        plugin->processBlock(block, midi);
    }
    const double cpu = quillonbench::threadCpuSeconds() - start;
    std::printf("realtime-factor %.6g\n", seconds / cpu);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    return quillon::cli::runProgram("quillon-bench-host", [&] { return run(argc, argv); });
}
