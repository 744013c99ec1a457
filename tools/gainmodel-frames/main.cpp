// SPDX-License-Identifier: AGPL-3.0-or-later
// gainmodel-frames: runs the gain model over a generated sine burst (low level, then a
// burst at a high level, then the low level again) and prints every frame it yields,
// followed by a summary of the settled gains and the attack and release times.

#include "dsp/ModelConstants.h"
#include "dsp/OptoGainModelDSP.h"

#include "tools/cli/CommandLine.h"
#include "tools/signals/Signals.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace
{

using quillon::modelSampleRate;

struct Options
{
    double peak = 0.5;
    double emphasisNorm = 1.0;
    bool variant = false;
    double frequencyHz = 1000.0;
    double lowDb = -30.0;
    double highDb = -6.0;
    double beforeSeconds = 0.5;
    double burstSeconds = 0.5;
    double afterSeconds = 1.5;
    int every = 1;
};

struct Row
{
    double timeMs;
    quillon::GainModelFrame frame;
};

void printHelp()
{
    std::puts("usage: gainmodel-frames [options]\n"
              "Feeds a 48 kHz sine burst to the gain model and prints its frames:\n"
              "position (samples), time (ms), base level, envelope gain and gain (dB).\n\n"
              "  --peak P        normalised Peak Reduction, 0..1 (default 0.5)\n"
              "  --emphasis E    normalised Emphasis, 0..1, 1 = none (default 1)\n"
              "  --variant       switch the calibration variant on\n"
              "  --frequency F   tone frequency in Hz, 0..24000 (default 1000)\n"
              "  --low DB        level before and after the burst, dBFS peak (default -30)\n"
              "  --high DB       level of the burst, dBFS peak (default -6)\n"
              "  --before S      seconds before the burst, up to 3600 (default 0.5)\n"
              "  --burst S       seconds of burst, up to 3600 (default 0.5)\n"
              "  --after S       seconds after the burst, up to 3600 (default 1.5)\n"
              "  --every N       print every Nth frame (default 1)\n"
              "  --help          this text\n\n"
              "Exit status: 0 when done, 1 when the model fails, 2 for a mistake on the command line.");
}

Options parseOptions(int argc, char** argv)
{
    const double unbounded = HUGE_VAL;
    Options o;
    quillon::cli::Arguments args(argc, argv, printHelp);
    while (args.next())
    {
        if (args.is("--variant"))
            o.variant = true;
        else if (args.is("--peak"))
            o.peak = args.number(0.0, 1.0);
        else if (args.is("--emphasis"))
            o.emphasisNorm = args.number(0.0, 1.0);
        else if (args.is("--frequency"))
            o.frequencyHz = args.number(0.0, modelSampleRate / 2.0);
        else if (args.is("--low"))
            o.lowDb = args.number(-unbounded, unbounded);
        else if (args.is("--high"))
            o.highDb = args.number(-unbounded, unbounded);
        else if (args.is("--before"))
            o.beforeSeconds = args.number(0.0, 3600.0);
        else if (args.is("--burst"))
            o.burstSeconds = args.number(0.0, 3600.0);
        else if (args.is("--after"))
            o.afterSeconds = args.number(0.0, 3600.0);
        else if (args.is("--every"))
            o.every = static_cast<int>(args.whole(1, 1000000));
        else
            args.unknownOption();
    }
    return o;
}

// Milliseconds after `startMs` until the gain first covers `share` of its way from `from`
// to `to`; negative when it never does.
double timeToShare(const std::vector<Row>& rows, double startMs, double from, double to, double share)
{
    for (const Row& row : rows)
        if (row.timeMs >= startMs && std::fabs(row.frame.gainDb - from) >= share * std::fabs(to - from))
            return row.timeMs - startMs;
    return -1.0;
}

// The gain of the last frame before `timeMs`.
double gainBefore(const std::vector<Row>& rows, double timeMs)
{
    double gain = NAN;
    for (const Row& row : rows)
        if (row.timeMs < timeMs)
            gain = row.frame.gainDb;
    return gain;
}

} // namespace

namespace
{
int run(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);

    quillon::OptoGainModelDSP model;
    try
    {
        model.prepare(modelSampleRate, options.peak, options.emphasisNorm, options.variant,
                      quillon::TimelineMode::RebuiltRecord);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "gainmodel-frames: the gain model cannot be prepared: %s\n", e.what());
        return 1;
    }

    const auto samplesFor = [](double seconds) { return static_cast<long>(std::lround(seconds * modelSampleRate)); };
    const auto milliseconds = [](long samples) { return 1000.0 * static_cast<double>(samples) / modelSampleRate; };
    const long burstStart = samplesFor(options.beforeSeconds);
    const long burstEnd = burstStart + samplesFor(options.burstSeconds);
    const long total = burstEnd + samplesFor(options.afterSeconds);
    const quillon::signals::ToneBurst burst { options.frequencyHz, quillon::dbToGain(options.lowDb),
                                              quillon::dbToGain(options.highDb), burstStart, burstEnd };

    std::printf("# peak %.6g, emphasis %.6g, variant %s; %.6g Hz at %.6g dBFS, burst %.6g dBFS from %.1f to %.1f ms\n",
                options.peak, options.emphasisNorm, options.variant ? "on" : "off", options.frequencyHz, options.lowDb,
                options.highDb, milliseconds(burstStart), milliseconds(burstEnd));
    std::printf("%10s %10s %12s %14s %10s\n", "position", "time_ms", "base_dB", "envelope_dB", "gain_dB");

    std::vector<Row> rows;
    rows.reserve(static_cast<std::size_t>(total / 24 + 1));
    for (long n = 0; n < total; ++n)
    {
        quillon::GainModelFrame frame {};
        if (!model.processSample(burst(n), frame))
        {
            if (!model.isValid())
            {
                std::fprintf(stderr, "gainmodel-frames: the model failed at sample %ld\n", n);
                return 1;
            }
            continue;
        }
        const Row row { milliseconds(static_cast<long>(frame.position)), frame };
        if (rows.size() % static_cast<std::size_t>(options.every) == 0)
            std::printf("%10llu %10.3f %12.4f %14.4f %10.4f\n", static_cast<unsigned long long>(frame.position),
                        row.timeMs, frame.baseLevelDb, frame.envelopeGainDb, frame.gainDb);
        rows.push_back(row);
    }

    // A frame's base level looks 127 samples ahead, so the last frame untouched by a level
    // change lies that far before it.
    const double lookAheadMs = 1000.0 * 127.0 / modelSampleRate;
    const double startMs = milliseconds(burstStart);
    const double endMs = milliseconds(burstEnd);
    const double restGain = gainBefore(rows, startMs - lookAheadMs);
    const double burstGain = gainBefore(rows, endMs - lookAheadMs);
    std::printf("# gain %.4f dB before the burst, %.4f dB at its end (reduction %.4f dB), %.4f dB at the end\n",
                restGain, burstGain, restGain - burstGain, rows.empty() ? NAN : rows.back().frame.gainDb);
    std::printf(
        "# attack to 63%% / 90%% of that reduction: %.1f / %.1f ms after the first frame that hears the burst\n",
        timeToShare(rows, startMs - lookAheadMs, restGain, burstGain, 0.63),
        timeToShare(rows, startMs - lookAheadMs, restGain, burstGain, 0.9));
    std::printf("# release to 63%% / 90%% of the way back: %.1f / %.1f ms after the first frame that hears its end "
                "(negative: not reached)\n",
                timeToShare(rows, endMs - lookAheadMs, burstGain, restGain, 0.63),
                timeToShare(rows, endMs - lookAheadMs, burstGain, restGain, 0.9));
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    return quillon::cli::runProgram("gainmodel-frames", [&] { return run(argc, argv); });
}
