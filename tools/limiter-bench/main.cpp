// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-limiter-bench: the figures of quillon-level's true-peak limiter that the measurements
// page gives. `distortion`: sines under 3 dB of limiting at several settings. `speed`: frames
// per CPU second against the true-peak meter alone. `limit`: a file through a gain and the
// limiter, with the gain of every frame, for measure-limiter.sh to compare with ffmpeg.
#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/AudioWriter.h"
#include "tools/cli/CommandLine.h"
#include "tools/leveller/Loudness.h"
#include "tools/leveller/TruePeak.h"
#include "tools/leveller/TruePeakLimiter.h"
#include "tools/quillon-bench/CpuClock.h"
#include "tools/signals/ToneFit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace
{
using quillon::cli::Failure;
using quillon::cli::UsageError;
using quillon::level::TruePeakLimiter;
using quillon::level::TruePeakMeter;
using Settings = TruePeakLimiter::Settings;

void printHelp()
{
    std::puts(R"(Usage: quillon-limiter-bench distortion
       quillon-limiter-bench speed FILE [--lufs L] [--seconds S] [--rounds N]
       quillon-limiter-bench limit FILE OUT.wav [--lufs L | --gain DB] [options]

Measures quillon-level's true-peak limiter (tools/leveller/TruePeakLimiter.h).

distortion  A 48 kHz sine whose peak stands 3 dB over a -1 dBTP ceiling, 4 s through the
            limiter; prints THD+N (everything but the tone, against the tone, over the last
            2 s) at 1 kHz, 100, 50, 30 and 20 Hz, for the shipped settings and for other
            releases and holds. Below 33 Hz the peaks of the tone's magnitude stand further
            apart than a peak's requirement lasts (15.3 ms), and the gain rises and falls
            between them.
speed       Frames per CPU second of the limiter at -1 dBTP and of the true-peak meter alone,
            on FILE (looped to S seconds, default 60) brought to L - 4, L and L + 2 LUFS
            (L default -16), and on the worst case: full-scale noise 6 dB over the ceiling,
            where every window is computed and every frame limited. Best of N rounds (default 5),
            the two taking turns.
limit       FILE times a gain (--gain DB, or the gain that brings it to --lufs L), then the
            limiter; writes OUT.wav (32-bit float) and prints the true peak before and after.

Options of limit:
  --ceiling DBTP      the ceiling (default -1)
  --look-ahead S      the limiter's look-ahead in seconds (default 0.005)
  --hold S            its hold (default 0.01)
  --release S         its release time constant (default 0.15)
  --gains PATH        also writes the gain of every frame, as 64-bit floats (little-endian)
  --levelled PATH     also writes FILE times the gain alone, as 32-bit float WAV

Exit status: 0 when done, 1 when a file cannot be read or written, 2 for a mistake on the
command line.)");
}

double amplitudeOf(double db) { return std::pow(10.0, db / 20.0); }
double decibelsOf(double amplitude) { return 20.0 * std::log10(amplitude); }

struct Audio
{
    int rate = 0, channels = 0;
    std::vector<float> samples; // interleaved

    std::int64_t frames() const { return static_cast<std::int64_t>(samples.size()) / channels; }
};

Audio readAudio(const std::string& path)
{
    quillon::audio::AudioReader reader;
    std::string error;
    if (!reader.open(path, {}, error))
        throw Failure(path + ": " + error);
    Audio audio { reader.info().rate, reader.info().channels, {} };
    std::vector<float> buffer(static_cast<size_t>(65536 * audio.channels));
    for (std::int64_t n; (n = reader.read(buffer.data(), 65536, error)) > 0;)
        audio.samples.insert(audio.samples.end(), buffer.begin(), buffer.begin() + n * audio.channels);
    if (!error.empty())
        throw Failure(path + ": " + error);
    return audio;
}

void writeWav(const std::string& path, const Audio& audio)
{
    const quillon::audio::OutputFormat wav { "wav", "pcm_f32le", audio.rate, 32, true, 0, false, ".wav" };
    quillon::audio::AudioWriter writer;
    std::string error;
    if (!writer.open(std::filesystem::absolute(path), wav, audio.channels, {}, error)
        || !writer.write(audio.samples.data(), audio.frames()) || !writer.commit(error))
        throw Failure(path + ": " + error);
}

double integratedLufs(const Audio& audio)
{
    quillon::level::LoudnessMeter meter(audio.channels, audio.rate, false);
    meter.add(audio.samples.data(), audio.frames());
    return meter.integratedLufs();
}

double truePeakDb(const Audio& audio)
{
    TruePeakMeter meter(audio.channels);
    meter.add(audio.samples.data(), audio.frames());
    return meter.peakDb();
}

Audio timesGain(Audio audio, double gainDb)
{
    const double factor = amplitudeOf(gainDb);
    for (float& x : audio.samples)
        x = static_cast<float>(x * factor);
    return audio;
}

// The limiter's output and the gain of every frame.
Audio limited(const Audio& in, double ceilingDb, const Settings& settings, std::vector<double>* gains = nullptr)
{
    Audio out { in.rate, in.channels, {} };
    out.samples.reserve(in.samples.size());
    TruePeakLimiter::GainSink sink;
    if (gains != nullptr)
        sink = [gains](const double* g, std::int64_t n) { gains->insert(gains->end(), g, g + n); };
    TruePeakLimiter limiter(in.channels, in.rate, ceilingDb, settings, sink);
    const auto take = [&](const float* x, std::int64_t n)
    {
        out.samples.insert(out.samples.end(), x, x + n * in.channels);
        return true;
    };
    limiter.push(in.samples.data(), in.frames(), take);
    limiter.finish(take);
    return out;
}

void distortion()
{
    const double rate = 48000.0, ceilingDb = -1.0;
    struct Row
    {
        const char* name;
        Settings settings;
    };
    const Settings shipped;
    const auto with = [&](double holdSeconds, double releaseSeconds) {
        return Settings { shipped.lookAheadSeconds, holdSeconds, releaseSeconds };
    };
    const Row rows[] = { { "shipped: look-ahead 5 ms, hold 10 ms, release 150 ms", shipped },
                         { "release 50 ms", with(shipped.holdSeconds, 0.05) },
                         { "release 100 ms", with(shipped.holdSeconds, 0.1) },
                         { "release 300 ms", with(shipped.holdSeconds, 0.3) },
                         { "hold 15 ms", with(0.015, shipped.releaseSeconds) },
                         { "no hold", with(0.0, shipped.releaseSeconds) },
                         { "no hold, release 50 ms", with(0.0, 0.05) } };
    const double frequencies[] = { 1000.0, 100.0, 50.0, 30.0, 20.0 };
    std::printf("THD+N of a sine 3 dB over a %.0f dBTP ceiling, %.0f Hz, dB against the tone "
                "(the reduction in brackets)\n\n| settings |",
                ceilingDb, rate);
    for (double f : frequencies)
        std::printf(" %.0f Hz |", f);
    std::printf("\n|---|");
    for (size_t i = 0; i < std::size(frequencies); ++i)
        std::printf("---|");
    std::printf("\n");
    for (const Row& row : rows)
    {
        std::printf("| %s |", row.name);
        for (double f : frequencies)
        {
            Audio tone { static_cast<int>(rate), 1, std::vector<float>(static_cast<size_t>(4 * rate)) };
            for (size_t i = 0; i < tone.samples.size(); ++i)
                tone.samples[i] = static_cast<float>(amplitudeOf(ceilingDb + 3.0)
                                                     * std::sin(2.0 * M_PI * f * static_cast<double>(i) / rate));
            const auto out = limited(tone, ceilingDb, row.settings);
            const auto fit = quillon::signals::fitLastSeconds(out.samples, 2.0, f, rate);
            std::printf(" %.1f (%.2f) |", quillon::signals::residualDb(fit),
                        ceilingDb + 3.0 - decibelsOf(fit.amplitude));
        }
        std::printf("\n");
    }
}

// CPU seconds of the fastest of `rounds` runs of each job, the jobs taking turns.
std::vector<double> fastest(const std::vector<std::function<void()>>& jobs, int rounds)
{
    std::vector<double> best(jobs.size(), HUGE_VAL);
    for (int r = 0; r < rounds; ++r)
        for (size_t j = 0; j < jobs.size(); ++j)
        {
            const double start = quillonbench::threadCpuSeconds();
            jobs[j]();
            best[j] = std::min(best[j], quillonbench::threadCpuSeconds() - start);
        }
    return best;
}

void speed(const Audio& speech, double lufs, double seconds, int rounds)
{
    const double ceilingDb = -1.0;
    Audio looped { speech.rate, speech.channels, {} };
    while (static_cast<double>(looped.frames()) < seconds * speech.rate)
        looped.samples.insert(looped.samples.end(), speech.samples.begin(), speech.samples.end());
    const double gainDb = lufs - integratedLufs(speech);
    Audio noise { speech.rate, speech.channels, std::vector<float>(looped.samples.size()) };
    std::mt19937 random(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (float& x : noise.samples)
        x = uniform(random);
    noise = timesGain(noise, ceilingDb + 6.0);

    struct Case
    {
        std::string name;
        Audio audio;
    };
    char name[96];
    std::vector<Case> cases;
    for (const double target : { lufs - 4.0, lufs, lufs + 2.0 })
    {
        std::snprintf(name, sizeof name, "speech at %.0f LUFS", target);
        cases.push_back({ name, timesGain(looped, gainDb + target - lufs) });
    }
    cases.push_back({ "full-scale noise 6 dB over the ceiling", noise });
    std::printf("%d frames of %d-channel audio at %d Hz, %.1f s; ceiling %.0f dBTP; best of %d rounds\n\n"
                "| material | limited frames | meter alone | limiter | limiter / meter |\n|---|---|---|---|---|\n",
                static_cast<int>(looped.frames()), looped.channels, looped.rate,
                static_cast<double>(looped.frames()) / looped.rate, ceilingDb, rounds);
    for (const Case& c : cases)
    {
        const auto frames = c.audio.frames();
        const auto meter = [&]
        {
            TruePeakMeter m(c.audio.channels);
            for (std::int64_t at = 0; at < frames; at += 4096)
                m.add(c.audio.samples.data() + at * c.audio.channels, std::min<std::int64_t>(4096, frames - at));
        };
        const auto limiter = [&]
        {
            TruePeakLimiter l(c.audio.channels, c.audio.rate, ceilingDb);
            const auto drop = [](const float*, std::int64_t) { return true; };
            for (std::int64_t at = 0; at < frames; at += 4096)
                l.push(c.audio.samples.data() + at * c.audio.channels, std::min<std::int64_t>(4096, frames - at), drop);
            l.finish(drop);
        };
        const auto best = fastest({ meter, limiter }, rounds);
        std::vector<double> gains;
        limited(c.audio, ceilingDb, {}, &gains);
        const auto reduced = std::count_if(gains.begin(), gains.end(), [](double g) { return g != 1.0; });
        const auto rate = [&](double cpu) { return static_cast<double>(frames) / cpu / 1e6; };
        std::printf("| %s | %.1f%% | %.1f M/s | %.1f M/s | %.2f |\n", c.name.c_str(),
                    100.0 * static_cast<double>(reduced) / static_cast<double>(frames), rate(best[0]), rate(best[1]),
                    best[1] / best[0]);
    }
    std::printf("\nM/s: millions of frames per CPU second; %.0f of them are one second of this audio.\n",
                static_cast<double>(looped.rate));
}

struct LimitOptions
{
    std::optional<double> lufs, gainDb;
    double ceilingDb = -1.0;
    Settings settings;
    std::string gainsPath, levelledPath;
};

void limitFile(const Audio& in, const std::string& outPath, const LimitOptions& o)
{
    const double gainDb = o.gainDb ? *o.gainDb : o.lufs ? *o.lufs - integratedLufs(in) : 0.0;
    const Audio levelled = timesGain(in, gainDb);
    std::vector<double> gains;
    const Audio out = limited(levelled, o.ceilingDb, o.settings, &gains);
    writeWav(outPath, out);
    if (!o.levelledPath.empty())
        writeWav(o.levelledPath, levelled);
    if (!o.gainsPath.empty())
    {
        std::ofstream file(o.gainsPath, std::ios::binary);
        file.write(reinterpret_cast<const char*>(gains.data()),
                   static_cast<std::streamsize>(gains.size() * sizeof(double)));
        if (!file.flush())
            throw Failure(o.gainsPath + ": cannot write it");
    }
    const double least = *std::min_element(gains.begin(), gains.end());
    std::printf("gain %+.2f dB; true peak %.2f dBTP before the limiter, %.4f dBTP after; the most taken off "
                "%.2f dB\n",
                gainDb, truePeakDb(levelled), truePeakDb(out), -decibelsOf(least));
}

int run(int argc, char** argv)
{
    quillon::cli::Arguments args(argc, argv, printHelp);
    std::string mode;
    std::vector<std::string> files;
    LimitOptions limit;
    double lufs = -16.0, seconds = 60.0;
    int rounds = 5;
    while (args.next())
    {
        if (!args.isOption())
            (mode.empty() ? mode : files.emplace_back()) = args.current();
        else if (args.is("--lufs"))
            limit.lufs = lufs = args.number(-70.0, 0.0);
        else if (args.is("--gain"))
            limit.gainDb = args.number(-100.0, 100.0);
        else if (args.is("--ceiling"))
            limit.ceilingDb = args.number(-60.0, 6.0);
        else if (args.is("--look-ahead"))
            limit.settings.lookAheadSeconds = args.number(1e-5, 0.05);
        else if (args.is("--hold"))
            limit.settings.holdSeconds = args.number(0.0, 1.0);
        else if (args.is("--release"))
            limit.settings.releaseSeconds = args.number(1e-4, 10.0);
        else if (args.is("--gains"))
            limit.gainsPath = args.value();
        else if (args.is("--levelled"))
            limit.levelledPath = args.value();
        else if (args.is("--seconds"))
            seconds = args.number(1.0, 3600.0);
        else if (args.is("--rounds"))
            rounds = static_cast<int>(args.whole(1, 100));
        else
            args.unknownOption();
    }
    if (mode == "distortion" && files.empty())
        distortion();
    else if (mode == "speed" && files.size() == 1)
        speed(readAudio(files[0]), lufs, seconds, rounds);
    else if (mode == "limit" && files.size() == 2 && !(limit.lufs && limit.gainDb))
        limitFile(readAudio(files[0]), files[1], limit);
    else
        throw UsageError(mode.empty() ? "name what to measure: distortion, speed or limit"
                                      : "\"" + mode + "\" with these arguments is not a measurement");
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    return quillon::cli::runProgram("quillon-limiter-bench", [&] { return run(argc, argv); });
}
