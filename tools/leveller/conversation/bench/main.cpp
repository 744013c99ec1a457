// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-conversation-bench: mixes a conversation's tracks as the episode does after the
// plug-in pass (levels, activity map, speech levels, idle gains, ducking, the sum), times each
// step, and writes what measure.py reads: the mix, each track levelled and lowered, the map.
#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/AudioWriter.h"
#include "tools/cli/CommandLine.h"
#include "tools/leveller/conversation/ActivityMap.h"
#include "tools/leveller/conversation/Alignment.h"
#include "tools/leveller/conversation/EpisodePlan.h"
#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/conversation/IdleGains.h"
#include "tools/leveller/conversation/MusicDucking.h"
#include "tools/leveller/conversation/SpeechLevel.h"
#include "tools/leveller/conversation/TrackLevels.h"
#include "tools/leveller/conversation/bench/GainSharing.h"
#include "tools/quillon-bench/CpuClock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace quillon::level::conversation;
using quillon::dbToGain;
using quillon::cli::Failure;
using quillon::cli::UsageError;
using quillon::level::engineRate;
namespace fs = std::filesystem;

void printHelp()
{
    std::cout << R"(Usage: quillon-conversation-bench [options] TRACK.wav...

Mixes a conversation recorded one track per person (48 kHz WAV, mono or stereo, lined up at
their starts unless --align) as the episode pipeline does after the plug-in pass: each track's
levels per 10 ms frame, the activity map, each person's speech level and the gain to the
common level, each idle microphone lowered, music beds ducked, then the sum. Prints each
track's figures and the time each step took per hour of audio.

  --music FILE     a music bed, ducked under speech (may be given more than once)
  --idle MODE      gate (default): idle microphones down by --depth; share: gain sharing,
                   each track's share of the sum; none: no lowering
  --depth DB       how far an idle microphone comes down (default 15; with share, its floor)
  --no-pause-hold  lower everyone in a pause, not keep the last speaker open
  --align          find each track's offset against the first from the bleed, and correct it
  --repeat N       play the tracks N times over, end to end (to time an hour from minutes)
  --out DIR        write mix.wav and summary.tsv there; with --stems also each speech track
                   levelled (levelled-N.wav) and levelled and lowered (lowered-N.wav), and
                   activity.tsv (one line per frame, a 0 or 1 per speech track)
  --stems
  -h, --help       this text

Exit status: 0 when done, 1 when a file cannot be read or written, 2 for a mistake on the
command line.
)";
}

// Filled by parseOptions; `share` is kept apart from `idle`, so choosing share leaves `idle` at
// whatever it held before.
struct Options
{
    std::vector<fs::path> speech, music;
    bool share = false; // gain sharing instead of `idle`
    IdleMode idle = IdleMode::gate;
    double depthDb = IdleSettings {}.depthDb;
    bool pauseHold = true;
    bool align = false;
    int repeat = 1;
    fs::path out;
    bool stems = false;
};

Options parseOptions(int argc, const char* const* argv)
{
    Options o;
    quillon::cli::Arguments args(argc, argv, printHelp);
    while (args.next())
    {
        if (args.is("--music"))
            o.music.emplace_back(args.value());
        else if (args.is("--idle"))
        {
            // `share` only sets the flag and leaves `idle` as it was; `gate` and `none` do not
            // clear it, so `--idle share` followed by `--idle gate` still shares.
            const auto mode = args.value();
            if (mode == "gate")
                o.idle = IdleMode::gate;
            else if (mode == "share")
                o.share = true;
            else if (mode == "none")
                o.idle = IdleMode::none;
            else
                throw UsageError("--idle takes gate, share or none, not " + quillon::cli::quoted(mode));
        }
        else if (args.is("--depth"))
            o.depthDb = args.number(0.0, 60.0);
        else if (args.is("--no-pause-hold"))
            o.pauseHold = false;
        else if (args.is("--align"))
            o.align = true;
        else if (args.is("--repeat"))
            o.repeat = static_cast<int>(args.whole(1, 1000));
        else if (args.is("--out"))
            o.out = args.value();
        else if (args.is("--stems"))
            o.stems = true;
        else if (args.isOption())
            args.unknownOption();
        else
            o.speech.emplace_back(args.current());
    }
    // The first speech track is the reference that --align measures the others against, so at
    // least one is needed.
    if (o.speech.empty())
        throw UsageError("name the conversation's speech tracks");
    if (o.stems && o.out.empty())
        throw UsageError("--stems writes into the --out folder; name one");
    return o;
}

// A track held in memory, read on the conversation's timeline: `shift` samples late (zeros
// before), played `repeat` times over.
struct Track
{
    fs::path path;
    std::vector<float> audio; // interleaved
    int channels = 1;
    std::int64_t frames = 0;
    int repeat = 1;
    // Samples per channel the track starts late on the timeline; only --align sets it, and a
    // negative value would skip the recording's start.
    std::int64_t shift = 0;

    // Timeline length: the shift plus every repeat, clamped at 0 so a shift more negative than the
    // whole length leaves the track empty.
    std::int64_t length() const { return std::max<std::int64_t>(0, shift + frames * repeat); }

    // Fills `count` interleaved frames from timeline frame `start` in runs: zeros before the shift
    // or after the last repeat, otherwise a copy up to the end of one repeat. With 100 frames,
    // repeat 2 and shift 10, reading 250 from 0 gives 10 zeros, two runs of 100 (the second
    // wrapping to the recording's start) and 40 zeros.
    void read(std::int64_t start, std::int64_t count, float* out) const
    {
        for (std::int64_t i = 0; i < count;)
        {
            const std::int64_t at = start + i - shift;
            if (at < 0 || at >= frames * repeat)
            {
                // Before the start, zeros only up to where the track begins; after the end, zeros
                // for the rest of the request.
                const auto zeros = at < 0 ? std::min(count - i, -at) : count - i;
                std::fill(out + i * channels, out + (i + zeros) * channels, 0.0f);
                i += zeros;
                continue;
            }
            // A run stops at the end of one copy, so on the next turn `at % frames` wraps to the
            // next copy's start.
            const auto run = std::min(count - i, frames - at % frames);
            const auto* from = audio.data() + (at % frames) * channels;
            std::copy(from, from + run * channels, out + i * channels);
            i += run;
        }
    }

    // The track as one channel for estimateOffset, a second channel averaged with the first. The
    // returned reader captures `this`, so the Track must stay in place while it is used; each call
    // allocates a buffer of its size.
    MonoReader mono() const
    {
        return [this](std::int64_t start, std::int64_t count, float* out)
        {
            std::vector<float> interleaved(static_cast<std::size_t>(count * channels));
            read(start, count, interleaved.data());
            for (std::int64_t i = 0; i < count; ++i)
                out[i] = channels == 1 ? interleaved[static_cast<std::size_t>(i)]
                                       : 0.5f
                        * (interleaved[static_cast<std::size_t>(2 * i)]
                           + interleaved[static_cast<std::size_t>(2 * i + 1)]);
        };
    }
};

// Reads the whole file into memory in 8192-frame chunks, checking `error` before the count; files
// at any rate but engineRate are refused, since every frame count here is taken at it.
Track loadTrack(const fs::path& path, int repeat)
{
    quillon::audio::AudioReader reader;
    std::string error;
    if (!reader.open(path, {}, error))
        throw Failure(path.string() + ": " + error);
    if (reader.info().rate != engineRate)
        throw Failure(path.string() + " is at " + std::to_string(reader.info().rate) + " Hz; the bench takes 48 kHz");
    // The shift starts at 0 and is set later, by alignment only.
    Track t { path, {}, reader.info().channels, 0, repeat, 0 };
    std::vector<float> chunk(static_cast<std::size_t>(8192 * t.channels));
    for (;;)
    {
        const auto got = reader.read(chunk.data(), 8192, error);
        if (!error.empty())
            throw Failure(path.string() + ": " + error);
        if (got == 0)
            break;
        t.audio.insert(t.audio.end(), chunk.begin(), chunk.begin() + got * t.channels);
        t.frames += got;
    }
    return t;
}

// A 32-bit float WAV at the engine's rate; a failure to open, write or commit is thrown as a
// Failure naming the file.
class Writer
{
public:
    Writer(const fs::path& path, int channels)
    {
        const quillon::audio::OutputFormat wav { "wav", "pcm_f32le", engineRate, 32, true, 0, false, ".wav" };
        std::string error;
        if (!writer.open(path, wav, channels, {}, error))
            throw Failure(path.string() + ": " + error);
        name = path.string();
    }
    void write(const float* interleaved, std::int64_t frames)
    {
        if (!writer.write(interleaved, frames))
            throw Failure(name + ": cannot write");
    }
    void commit()
    {
        std::string error;
        if (!writer.commit(error))
            throw Failure(name + ": " + error);
    }

private:
    quillon::audio::AudioWriter writer;
    std::string name;
};

// CPU time, which the other work on a shared machine does not inflate.
double secondsSince(double start) { return quillonbench::threadCpuSeconds() - start; }

// Frames per read in the level pass and per chunk of the mix; the buffers are sized from it.
constexpr std::int64_t chunk = 8192;

// CPU seconds each step took.
struct Times
{
    // Filled across loadConversation, measureLevels, plan and mixDown; in the level and mix passes
    // the file reads and the stem writes stay outside the timed spans.
    double align = 0.0, levels = 0.0, plan = 0.0, mix = 0.0;
};

struct Conversation
{
    std::vector<Track> speech, music;
    std::vector<Offset> offsets; // of each speech track against the first
    std::int64_t length = 0;     // of the longest track, lined up
};

// Track 0 is the reference: its offset and, without --align, every offset keeps Offset's defaults,
// and a track is shifted only when its offset was found. The common length is taken after the
// shifts, so it covers a track moved later.
Conversation loadConversation(const Options& options, Times& times)
{
    Conversation c;
    for (const auto& p : options.speech)
        c.speech.push_back(loadTrack(p, options.repeat));
    for (const auto& p : options.music)
        c.music.push_back(loadTrack(p, options.repeat));
    c.offsets.resize(c.speech.size());
    if (options.align)
    {
        const auto start = quillonbench::threadCpuSeconds();
        for (std::size_t t = 1; t < c.speech.size(); ++t)
        {
            c.offsets[t] =
                estimateOffset(c.speech[0].mono(), c.speech[0].length(), c.speech[t].mono(), c.speech[t].length());
            if (c.offsets[t].found)
                c.speech[t].shift = c.offsets[t].samples;
        }
        times.align = secondsSince(start);
    }
    for (const auto* group : { &c.speech, &c.music })
        for (const auto& t : *group)
            c.length = std::max(c.length, t.length());
    return c;
}

// The first pass: every speech track's levels, frame by frame.
std::vector<TrackLevels> measureLevels(const Conversation& c, Times& times)
{
    // Each track is read along the shifted timeline, so its frames line up with the others', and
    // only to its own length, so tracks may yield different frame counts. Only `add` is timed, not
    // the reading.
    std::vector<TrackLevels> levels;
    for (const auto& t : c.speech)
    {
        levels.emplace_back(t.channels);
        std::vector<float> buffer(static_cast<std::size_t>(chunk * t.channels));
        for (std::int64_t at = 0; at < t.length(); at += chunk)
        {
            const auto n = std::min(chunk, t.length() - at);
            t.read(at, n, buffer.data());
            const auto start = quillonbench::threadCpuSeconds();
            levels.back().add(buffer.data(), n);
            times.levels += secondsSince(start);
        }
        levels.back().finish();
    }
    return levels;
}

// What the second pass applies, worked out from the levels.
EpisodePlan plan(const Conversation& c, const std::vector<TrackLevels>& levels, const Options& options, Times& times)
{
    // With --idle share, PlanSettings::lowering becomes sharedGains with --depth as its floor;
    // `idleMode` is still passed as parseOptions left it.
    const auto start = quillonbench::threadCpuSeconds();
    PlanSettings settings;
    settings.idleMode = options.idle;
    if (options.share)
        settings.lowering =
            [&options](const std::vector<const std::vector<float>*>& voice, const std::vector<double>& levelGainsDb)
        {
            SharingSettings sharing;
            sharing.floorDb = options.depthDb;
            return sharedGains(voice, levelGainsDb, sharing);
        };
    // --depth serves both as the gate's depth and, above, as the sharing floor.
    settings.idle.depthDb = options.depthDb;
    settings.idle.lastSpeakerStaysOpen = options.pauseHold;
    std::vector<SpeechFrames> speech;
    for (const auto& l : levels)
        speech.push_back({ &l.voicePower(), &l.loudnessEnergy() });
    // planEpisode is given only the number of music beds, not their audio.
    auto p = planEpisode(speech, c.music.size(), settings);
    times.plan = secondsSince(start);
    return p;
}

// The files the second pass writes with --out: the mix and, with --stems, each speech track
// levelled and levelled and lowered.
struct Outputs
{
    std::unique_ptr<Writer> mix;
    std::vector<std::unique_ptr<Writer>> levelled, lowered;

    // Without --out nothing is opened and every member stays empty, which mixDown checks before
    // each write. Stem files are numbered from 1 and keep their track's channel count.
    Outputs(const Options& options, const Conversation& c, int mixChannels)
    {
        if (options.out.empty())
            return;
        fs::create_directories(options.out);
        mix = std::make_unique<Writer>(options.out / "mix.wav", mixChannels);
        if (options.stems)
            for (std::size_t t = 0; t < c.speech.size(); ++t)
            {
                const auto n = std::to_string(t + 1);
                const int channels = c.speech[t].channels;
                levelled.push_back(std::make_unique<Writer>(options.out / ("levelled-" + n + ".wav"), channels));
                lowered.push_back(std::make_unique<Writer>(options.out / ("lowered-" + n + ".wav"), channels));
            }
    }
    // Commits the mix first, then the levelled stems, then the lowered ones; the first failure
    // throws and leaves the rest uncommitted.
    void commit()
    {
        if (mix)
            mix->commit();
        for (auto* files : { &levelled, &lowered })
            for (auto& f : *files)
                f->commit();
    }
};

// Adds a track's chunk to the mix's; a mono track sits in the middle of a stereo mix.
void addInto(std::vector<float>& mix, int mixChannels, const std::vector<float>& track, int channels, std::int64_t n)
{
    // Equal channel counts add sample for sample; otherwise the track is taken as mono into a
    // two-channel mix and added whole to both sides, so each side carries it at the mono source's
    // level.
    if (channels == mixChannels)
        for (std::int64_t k = 0; k < n * mixChannels; ++k)
            mix[static_cast<std::size_t>(k)] += track[static_cast<std::size_t>(k)];
    else
        for (std::int64_t k = 0; k < n; ++k)
        {
            mix[static_cast<std::size_t>(2 * k)] += track[static_cast<std::size_t>(k)];
            mix[static_cast<std::size_t>(2 * k + 1)] += track[static_cast<std::size_t>(k)];
        }
}

// The second pass: each track through its gain, into the sum, as long as the longest track.
void mixDown(const Conversation& c, EpisodePlan& p, Outputs& out, int mixChannels, Times& times)
{
    // `buffer` holds at most two channels per frame; `mix` is zeroed for each chunk before the
    // tracks are added.
    std::vector<float> mix(static_cast<std::size_t>(chunk * mixChannels)), buffer(static_cast<std::size_t>(chunk * 2));
    for (std::int64_t at = 0; at < c.length; at += chunk)
    {
        const auto n = std::min(chunk, c.length - at);
        std::fill(mix.begin(), mix.end(), 0.0f);
        // Index i walks the speech tracks, then the music beds, each through its own gain curve in
        // the plan.
        for (std::size_t i = 0; i < c.speech.size() + c.music.size(); ++i)
        {
            const bool isSpeech = i < c.speech.size();
            const auto& t = isSpeech ? c.speech[i] : c.music[i - c.speech.size()];
            auto& gain = isSpeech ? p.speech[i] : p.music[i - c.speech.size()];
            t.read(at, n, buffer.data());
            if (isSpeech && !out.levelled.empty())
            {
                // The levelled stem is copied off before the gain curve is applied, so it carries
                // only the track's level gain.
                std::vector<float> levelled(buffer.begin(), buffer.begin() + n * t.channels);
                for (auto& x : levelled)
                    x = static_cast<float>(x * dbToGain(p.levelGainsDb[i]));
                out.levelled[i]->write(levelled.data(), n);
            }
            // Timed: applying the gain and summing, not the reading or the stems.
            const auto start = quillonbench::threadCpuSeconds();
            gain.apply(buffer.data(), t.channels, n);
            addInto(mix, mixChannels, buffer, t.channels, n);
            times.mix += secondsSince(start);
            // `buffer` now holds the track after its gain curve, the same signal that went into
            // the mix.
            if (isSpeech && !out.lowered.empty())
                out.lowered[i]->write(buffer.data(), n);
        }
        // Only the first `n` frames are written, so the zeroed tail of the last, shorter chunk
        // stays out.
        if (out.mix)
            out.mix->write(mix.data(), n);
    }
}

// Offset column: a dash for the reference track, otherwise a reason or milliseconds, where 480
// samples at 48 kHz print as 10.000.
std::string offsetText(const Conversation& c, const Options& options, std::size_t t)
{
    if (t == 0)
        return "-";
    if (!options.align)
        return "not sought";
    const auto& o = c.offsets[t];
    if (!o.found)
        return "not found: " + o.why;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(o.samples) * 1000.0 / engineRate);
    return text;
}

// Prints each speech track's figures from the plan's activity map, then CPU seconds per hour of
// audio; with --repeat the hours count every repeat, so a few minutes of recording can be timed as
// an hour.
void printReport(const Conversation& c, const EpisodePlan& p, const Options& options, const Times& times)
{
    std::printf("%-20s %8s %8s %8s %8s %8s %10s\n", "track", "floor", "bleed", "speech", "gain", "lowered", "offset");
    std::printf("%-20s %8s %8s %8s %8s %8s %10s\n", "", "dB", "dB", "LUFS", "dB", "dB", "ms");
    for (std::size_t t = 0; t < c.speech.size(); ++t)
    {
        // The loudest of the others' bleed found in this track.
        double bleed = -HUGE_VAL;
        for (int from = 0; from < p.map->tracks(); ++from)
            bleed = std::max(bleed, p.map->bleedDb(static_cast<int>(t), from));
        std::printf("%-20s %8.1f %8.1f %8.2f %+8.2f %8.1f %10s\n", c.speech[t].path.filename().string().c_str(),
                    p.map->noiseFloorDb(static_cast<int>(t)), bleed, p.speechLufs[t], p.levelGainsDb[t], p.loweredDb[t],
                    offsetText(c, options, t).c_str());
    }
    // Hours of the lined-up timeline at 48 kHz: 172,800,000 samples make 1.00 hour.
    const double hours = static_cast<double>(c.length) / engineRate / 3600.0;
    std::printf("\n%.2f hours of audio, %zu speech and %zu music tracks. CPU seconds per hour of audio:\n", hours,
                c.speech.size(), c.music.size());
    std::printf("levels %.3f, map and gains %.3f, gains applied and summed %.3f, alignment %.3f; all %.3f\n",
                times.levels / hours, times.plan / hours, times.mix / hours, times.align / hours,
                (times.levels + times.plan + times.mix + times.align) / hours);
}

// summary.tsv has one line per speech track, numbered from 0 unlike the stem files, with the
// offset in samples or an empty field when none was found; activity.tsv, only with --stems, has
// one line per frame of the map and a 0 or 1 per track.
void writeSummary(const Conversation& c, const EpisodePlan& p, const Options& options)
{
    std::ofstream summary(options.out / "summary.tsv");
    for (std::size_t t = 0; t < c.speech.size(); ++t)
        summary << "track\t" << t << "\t" << p.speechLufs[t] << "\t" << p.levelGainsDb[t] << "\t" << p.loweredDb[t]
                << "\t" << (c.offsets[t].found ? std::to_string(c.offsets[t].samples) : "") << "\n";
    if (!options.stems)
        return;
    std::ofstream activity(options.out / "activity.tsv");
    for (std::int64_t f = 0; f < p.map->frames(); ++f)
    {
        for (int t = 0; t < p.map->tracks(); ++t)
            activity << (t ? "\t" : "") << (p.map->active(t, f) ? 1 : 0);
        activity << "\n";
    }
}

// Runs the steps in the order they need: the levels of the whole tracks before the plan, the plan
// before the mix, the output files opened before mixDown writes them and committed after it, the
// summary last. The mix has as many channels as the widest track, so it is mono only when every
// track is.
int run(int argc, const char* const* argv)
{
    const auto options = parseOptions(argc, argv);
    Times times;
    const auto conversation = loadConversation(options, times);
    const auto levels = measureLevels(conversation, times);
    auto gains = plan(conversation, levels, options, times);
    int mixChannels = 1;
    for (const auto* group : { &conversation.speech, &conversation.music })
        for (const auto& t : *group)
            mixChannels = std::max(mixChannels, t.channels);
    Outputs outputs(options, conversation, mixChannels);
    mixDown(conversation, gains, outputs, mixChannels, times);
    printReport(conversation, gains, options, times);
    if (!options.out.empty())
    {
        outputs.commit();
        writeSummary(conversation, gains, options);
    }
    return 0;
}
} // namespace

// Failures and usage errors thrown by the steps are left to runProgram; the help text gives the
// exit statuses they end in.
int main(int argc, char** argv)
{
    return quillon::cli::runProgram("quillon-conversation-bench", [&] { return run(argc, argv); });
}
