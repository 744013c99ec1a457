// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-bench: how fast Quillon runs, measured as realtime factors (seconds of audio per
// CPU second) of the reference engine, the engine alone, the processor's processBlock, the built
// VST3 and LV2 bundles through a host and a familiar compressor as the yardstick, all in one run, so
// that their ratios hold on a noisy machine. Also the worst block while Peak Reduction moves
// every block, and a long soak run over varied audio with random parameter changes.
#include "tools/cli/CommandLine.h"
#include "tools/quillon-bench/Measurements.h"
#include "tools/quillon-bench/RateSurvey.h"
#include "tools/quillon-bench/Soak.h"
#include "tools/quillon-bench/StageBreakdown.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace quillonbench;

// Targets are set against LSP Compressor Stereo, which our own edits cannot move; the reference
// engine is written the long way for exactness, so its speed is no yardstick.
constexpr double targetWorstBlockShare = 0.01;
constexpr double targetProcessBlockOverLsp = 0.5;

struct Options
{
    double seconds = 10.0;
    int rounds = 5;
    int blockSize = 512;
    std::uint64_t seed = 1;
    bool host = true;
    bool lsp = true;
    bool sweep = true;
    std::optional<double> soakSeconds;
    bool rates = false;
    bool converters = false;
};

void printUsage()
{
    std::cout <<
        R"(Usage: quillon-bench [options]

Times Quillon on a generated music-like stereo signal at 48 kHz and prints realtime factors
(seconds of audio per CPU second of the processing thread) of:
  - the reference engine (the plain realisation kept for the bit-identity test),
  - the engine alone (quillon::OptoRealtimeDSP),
  - the processor's processBlock (QuillonAudioProcessor), at 48 kHz and at 44.1 and 96 kHz,
    where the model runs at 48 kHz behind the rate stage (the same samples, taken as audio
    at those rates; a second of audio is 44100 or 96000 frames there),
  - the built VST3 bundle loaded through JUCE's VST3 hosting (quillon-bench-host),
  - the built LV2 bundle loaded through JUCE's LV2 hosting (quillon-bench-host),
  - LSP Compressor Stereo through lv2bench, as a yardstick (packages lsp-plugins-lv2 and
    lilv-utils; reported as not available when they are missing), timed by lv2bench's CPU
    time less that of its start, over ten times as much audio as the others,
their ratios, the worst block time while Peak Reduction changes every block (each
change rebuilds the envelope followers' tables), and where the engine's time goes: each
stage of the model run alone over the same signal, through the code the engine runs. Each realtime factor is the best of
several rounds; within a round the reference engine, the engine and processBlock take turns
every 0.2 s of audio, so the machine's noise falls on all three alike. Every round of the
sweep runs the same blocks, and each block counts with its fastest round, which filters out
the machine's interruptions (the single worst measurement is printed beside it).

The headline is the CPU time per stereo frame of the engine and of processBlock, and their
speed against LSP Compressor Stereo, the median of the rounds' own ratios. LSP is an
independent compressor that our own changes do not move: it is the yardstick, and the
target (processBlock at least 0.5 times LSP) is set against it. Beside it, processBlock's CPU
time per second of audio at 44.1 and 96 kHz against 48 kHz (targets: at most 1.5 and 2 times). The ratios to the reference
engine are printed as a check only: the reference is written the long way for exactness,
and its speed changes whenever it is rewritten.

Options:
  --seconds S       seconds of audio per measurement (default 10)
  --rounds N        rounds of every measurement (default 5)
  --block N         block size in samples (default 512)
  --seed N          seed of the test signal (default 1)
  --no-host         skip the bundles through the VST3 and the LV2 host
  --no-lsp          skip the LSP yardstick
  --no-sweep        skip the Peak Reduction sweep
  --soak [S]        instead of the above, the soak run: S seconds (default 3600) of varied
                    audio through processBlock with random parameter changes, reporting
                    non-finite output, model-path fallbacks and the peak block time (the
                    run is rendered twice and each block timed by its faster pass)
  --rates           instead of the above, the model at every rate of the rate stage's test
                    table (8 to 384 kHz) through processBlock: the latency, the passband's
                    flatness, the worst image or alias beside a tone, and the CPU time per
                    second of audio against 48 kHz
  --converters      instead of the above, the converters the rate stage could use, in a round
                    trip 44.1 or 96 kHz -> 48 kHz -> back with nothing between: zita-resampler
                    at three filter lengths and as the stage sets it up, the same filter through
                    the stage's own loop, and soxr streaming at two qualities; flatness, worst
                    image or alias, latency and CPU time
  --help            this text

Exit status: 0 when done, 2 for a mistake on the command line.
)";
}

Options parseOptions(int argc, char** argv)
{
    Options o;
    quillon::cli::Arguments args(argc, argv, printUsage);
    while (args.next())
    {
        if (args.is("--seconds"))
            o.seconds = args.number(0.5, 36000.0);
        else if (args.is("--rounds"))
            o.rounds = static_cast<int>(args.whole(1, 100));
        else if (args.is("--block"))
            o.blockSize = static_cast<int>(args.whole(16, 8192));
        else if (args.is("--seed"))
            o.seed = static_cast<std::uint64_t>(args.whole(0, 1000000000000000));
        else if (args.is("--no-host"))
            o.host = false;
        else if (args.is("--no-lsp"))
            o.lsp = false;
        else if (args.is("--no-sweep"))
            o.sweep = false;
        else if (args.is("--soak"))
            o.soakSeconds = args.valueFollows() ? args.number(1.0, 1e6) : 3600.0;
        else if (args.is("--rates"))
            o.rates = true;
        else if (args.is("--converters"))
            o.converters = true;
        else
            args.unknownOption();
    }
    return o;
}

struct Row
{
    std::string name;
    std::vector<double> rounds;
    std::string unavailable;
};

void printRow(const Row& row)
{
    std::printf("  %-40s", row.name.c_str());
    if (row.rounds.empty())
    {
        std::printf("    %s\n", row.unavailable.c_str());
        return;
    }
    std::printf("%9.1f   ", largest(row.rounds));
    for (double v : row.rounds)
        std::printf(" %8.1f", v);
    std::printf("\n");
}

// The median of each round's own ratio a / b: the rounds' ratios compare measurements taken
// side by side.
std::optional<double> medianRatio(const Row& a, const Row& b)
{
    if (a.rounds.empty() || b.rounds.empty())
        return std::nullopt;
    std::vector<double> perRound;
    for (std::size_t r = 0; r < a.rounds.size() && r < b.rounds.size(); ++r)
        perRound.push_back(a.rounds[r] / b.rounds[r]);
    return percentile(perRound, 0.5);
}

// The ratio of the best figures, then each round's own ratio and their median.
void printRatio(const char* name, const Row& a, const Row& b)
{
    std::printf("  %-40s", name);
    if (a.rounds.empty() || b.rounds.empty())
    {
        std::printf("    not available\n");
        return;
    }
    std::printf("%7.2f   ", largest(a.rounds) / largest(b.rounds));
    for (std::size_t r = 0; r < a.rounds.size() && r < b.rounds.size(); ++r)
        std::printf(" %8.2f", a.rounds[r] / b.rounds[r]);
    std::printf("   median %.2f\n", *medianRatio(a, b));
}

// CPU nanoseconds per stereo frame at the row's best realtime factor.
double nsPerFrame(const Row& row) { return 1e9 / (rate * largest(row.rounds)); }

// The figures to follow from one version to the next: the time per frame, and the speed
// against LSP Compressor Stereo measured in the same run.
void printHeadline(const Row& engine, const Row& processBlock, const Row& lsp)
{
    std::printf("Headline: CPU time per stereo frame (best round), and speed against LSP Compressor Stereo\n"
                "(median of the rounds' own ratios)\n");
    for (const Row* row : { &engine, &processBlock })
    {
        std::printf("  %-40s%9.1f ns", row->name.c_str(), nsPerFrame(*row));
        const auto overLsp = medianRatio(*row, lsp);
        if (!overLsp)
            std::printf("   LSP %s\n", lsp.unavailable.c_str());
        else if (row == &processBlock)
            std::printf("   %.2f x LSP (target >= %.1f: %s)\n", *overLsp, targetProcessBlockOverLsp,
                        *overLsp >= targetProcessBlockOverLsp ? "met" : "NOT met");
        else
            std::printf("   %.2f x LSP\n", *overLsp);
    }
    if (!lsp.rounds.empty())
        std::printf("  %-40s%9.1f ns\n", lsp.name.c_str(), nsPerFrame(lsp));
}

// processBlock's CPU time per second of audio at the converted rates over its time at 48 kHz:
// the median of the rounds' own ratios, which ran side by side.
void printConvertedCost(const Row& at48k, const std::vector<Row>& converted)
{
    std::printf("\nprocessBlock at other host rates: CPU time per second of audio against 48 kHz\n"
                "(median of the rounds' own ratios; the model runs at 48 kHz behind the rate stage)\n");
    for (std::size_t c = 0; c < converted.size(); ++c)
    {
        const double cost = *medianRatio(at48k, converted[c]);
        const double target = convertedRates[c].targetCostOver48k;
        std::printf("  %-40s%7.2f x   (target <= %.1f: %s)\n", converted[c].name.c_str(), cost, target,
                    cost <= target ? "met" : "NOT met");
    }
}

void runBenchmark(const Options& o)
{
    progress("generating the test signal");
    const Signal signal = makeSignal(o.seconds, o.seed);
    const double blockSeconds = static_cast<double>(o.blockSize) / rate;
    const std::string uri = o.lsp ? lspUri() : std::string();

    Row reference { "reference engine", {}, {} };
    Row engine { "engine alone (OptoRealtimeDSP)", {}, {} };
    Row processBlock { "processBlock (QuillonAudioProcessor)", {}, {} };
    std::vector<Row> convertedProcessBlock;
    for (const ConvertedRate& converting : convertedRates)
        convertedProcessBlock.push_back(
            { "processBlock at " + figure(converting.sampleRate / 1000.0) + " kHz", {}, {} });
    Row bundle { "bundle through the VST3 host", {}, o.host ? "" : "skipped" };
    Row lv2Bundle { "bundle through the LV2 host", {}, o.host ? "" : "skipped" };
    Row lsp { "LSP Compressor Stereo (lv2bench)", {}, o.lsp ? "" : "skipped" };
    std::vector<BlockTimes> sweeps;
    std::vector<BlockTimes> emphasisSweeps;

    for (int r = 1; r <= o.rounds; ++r)
    {
        const std::string round = "round " + std::to_string(r) + "/" + std::to_string(o.rounds) + ": ";
        progress(round + "reference engine, engine alone and processBlock at three rates, taking turns");
        const InProcessFactors factors = inProcessRealtimeFactors(signal, o.blockSize);
        reference.rounds.push_back(factors.reference);
        engine.rounds.push_back(factors.engine);
        processBlock.rounds.push_back(factors.processBlock);
        for (std::size_t c = 0; c < convertedProcessBlock.size(); ++c)
            convertedProcessBlock[c].rounds.push_back(factors.processBlockConverted[c]);
        if (o.host)
        {
            for (auto [format, row] : { std::pair { "vst3", &bundle }, std::pair { "lv2", &lv2Bundle } })
            {
                progress(round + row->name);
                const Measurement m = hostRealtimeFactor(format, o.seconds, o.blockSize, o.seed);
                if (m.value)
                    row->rounds.push_back(*m.value);
                else
                    row->unavailable = m.unavailable;
            }
        }
        if (o.lsp)
        {
            progress(round + "LSP Compressor Stereo");
            const Measurement m = lspRealtimeFactor(o.seconds, o.blockSize, uri);
            if (m.value)
                lsp.rounds.push_back(*m.value);
            else
                lsp.unavailable = m.unavailable;
        }
        if (o.sweep)
        {
            progress(round + "Peak Reduction sweep");
            sweeps.push_back(peakReductionSweep(signal, o.blockSize, 0.0f));
            progress(round + "Peak Reduction sweep with Emphasis 50");
            emphasisSweeps.push_back(peakReductionSweep(signal, o.blockSize, 50.0f));
        }
    }
    progressDone();

    std::printf("quillon-bench: %.1f s of music-like stereo audio at 48 kHz, %d-sample blocks, %d round(s)\n\n",
                signal.seconds(), o.blockSize, o.rounds);
    printHeadline(engine, processBlock, lsp);
    printConvertedCost(processBlock, convertedProcessBlock);
    std::printf("\nRealtime factor (seconds of audio per CPU second; best, then each round)\n");
    for (const Row* row : { &reference, &engine, &processBlock })
        printRow(*row);
    for (const Row& row : convertedProcessBlock)
        printRow(row);
    for (const Row* row : { &bundle, &lv2Bundle, &lsp })
        printRow(*row);

    std::printf("\nRatios (best against best, then each round's own)\n");
    printRatio("engine alone / LSP Compressor Stereo", engine, lsp);
    printRatio("processBlock / LSP Compressor Stereo", processBlock, lsp);
    printRatio("VST3 bundle in its host / processBlock", bundle, processBlock);
    printRatio("LV2 bundle in its host / processBlock", lv2Bundle, processBlock);
    // A check, not a target: both realisations run in this process, so a large move here
    // means one of them changed, e.g. a slowdown that the yardstick's noise would hide.
    printRatio("engine alone / reference engine (check)", engine, reference);
    printRatio("processBlock / reference engine (check)", processBlock, reference);

    if (o.sweep)
    {
        // Every round runs the same blocks with the same parameter moves, so a block's fastest
        // run is its own work with the machine's interruptions filtered out.
        auto report = [&](const char* title, const std::vector<BlockTimes>& runs, bool withTarget)
        {
            std::printf("\n%s\n", title);
            double worstCpu = 0.0;
            double worstWall = 0.0;
            long worstFaults = 0;
            long worstPreemptions = 0;
            std::size_t worstBlock = 0;
            for (std::size_t r = 0; r < runs.size(); ++r)
            {
                const BlockTimes& run = runs[r];
                long faultingBlocks = 0;
                for (std::size_t b = 0; b < run.cpu.size(); ++b)
                {
                    faultingBlocks += run.pageFaults[b] > 0 ? 1 : 0;
                    if (run.cpu[b] > worstCpu)
                    {
                        worstCpu = run.cpu[b];
                        worstFaults = run.pageFaults[b];
                        worstPreemptions = run.preemptions[b];
                        worstBlock = b;
                    }
                }
                worstWall = std::max(worstWall, largest(run.wall));
                std::printf("  round %zu: worst %6.3f%% CPU, %7.3f%% wall; 99th percentile %6.3f%% CPU; median %6.3f%% "
                            "CPU; %ld block(s) with page faults\n",
                            r + 1, 100.0 * largest(run.cpu) / blockSeconds, 100.0 * largest(run.wall) / blockSeconds,
                            100.0 * percentile(run.cpu, 0.99) / blockSeconds,
                            100.0 * percentile(run.cpu, 0.5) / blockSeconds, faultingBlocks);
            }
            std::vector<double> fastest = runs.front().cpu;
            for (const BlockTimes& run : runs)
                for (std::size_t b = 0; b < fastest.size() && b < run.cpu.size(); ++b)
                    fastest[b] = std::min(fastest[b], run.cpu[b]);
            const double filtered = largest(fastest);
            std::printf("  worst block, each block timed by its fastest of %zu identical rounds: %.3f%% of the block's "
                        "%.3f ms",
                        runs.size(), 100.0 * filtered / blockSeconds, 1000.0 * blockSeconds);
            if (withTarget)
                std::printf("  (target <= %.0f%%: %s)", 100.0 * targetWorstBlockShare,
                            filtered / blockSeconds <= targetWorstBlockShare ? "met" : "NOT met");
            // The same block's fastest round tells its own work from what the machine added.
            std::printf("\n  worst single measurement of %zu blocks x %zu rounds: %.3f%% CPU time, %.3f%% wall clock, "
                        "block %zu, whose fastest round took %.3f%%; it took %ld page fault(s) and was preempted %ld "
                        "time(s)\n",
                        fastest.size(), runs.size(), 100.0 * worstCpu / blockSeconds, 100.0 * worstWall / blockSeconds,
                        worstBlock, 100.0 * fastest[worstBlock] / blockSeconds, worstFaults, worstPreemptions);
        };
        report("Worst block while Peak Reduction changes every block (share of the block's duration)", sweeps, true);
        report("The same with Emphasis at 50 (two table builds per change)", emphasisSweeps, false);
    }

    progress("stage breakdown");
    const std::vector<StageTime> stages = stageBreakdown(signal.left, signal.right, o.blockSize, o.rounds);
    progressDone();
    printStageBreakdown(stages);
}

} // namespace

namespace
{
int run(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    const juce::ScopedJuceInitialiser_GUI juce;
    if (options.soakSeconds)
        runSoak(*options.soakSeconds, options.blockSize, options.seed);
    else if (options.rates)
        runRateTable(options.rounds);
    else if (options.converters)
        runConverterSurvey(options.rounds);
    else
        runBenchmark(options);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    return quillon::cli::runProgram("quillon-bench", [&] { return run(argc, argv); });
}
