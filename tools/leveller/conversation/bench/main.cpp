// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-conversation-bench: mixes a conversation's tracks as the episode does after the
// plug-in pass (levels, activity map, speech levels, idle gains, ducking, the sum), times each
// step, and writes what measure.py reads: the mix, each track levelled and lowered, the map.
#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/AudioWriter.h"
#include "tools/cli/CommandLine.h"
#include "tools/leveller/conversation/ActivityMap.h"
#include "tools/leveller/conversation/Alignment.h"
#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/conversation/GainSharing.h"
#include "tools/leveller/conversation/IdleGains.h"
#include "tools/leveller/conversation/MusicDucking.h"
#include "tools/leveller/conversation/SpeechLevel.h"
#include "tools/leveller/conversation/TrackLevels.h"
#include "tools/quillon-bench/CpuClock.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
using namespace quillon::level::conversation;
using quillon::cli::Failure;
using quillon::cli::UsageError;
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

enum class Idle
{
    gate,
    share,
    none
};

struct Options
{
    std::vector<fs::path> speech, music;
    Idle idle = Idle::gate;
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
            const auto mode = args.value();
            if (mode == "gate")
                o.idle = Idle::gate;
            else if (mode == "share")
                o.idle = Idle::share;
            else if (mode == "none")
                o.idle = Idle::none;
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
    std::int64_t shift = 0;

    std::int64_t length() const { return std::max<std::int64_t>(0, shift + frames * repeat); }

    void read(std::int64_t start, std::int64_t count, float* out) const
    {
        for (std::int64_t i = 0; i < count;)
        {
            const std::int64_t at = start + i - shift;
            if (at < 0 || at >= frames * repeat)
            {
                const auto zeros = at < 0 ? std::min(count - i, -at) : count - i;
                std::fill(out + i * channels, out + (i + zeros) * channels, 0.0f);
                i += zeros;
                continue;
            }
            const auto run = std::min(count - i, frames - at % frames);
            const auto* from = audio.data() + (at % frames) * channels;
            std::copy(from, from + run * channels, out + i * channels);
            i += run;
        }
    }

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

Track load(const fs::path& path, int repeat)
{
    quillon::audio::AudioReader reader;
    std::string error;
    if (!reader.open(path, {}, error))
        throw Failure(path.string() + ": " + error);
    if (reader.info().rate != sampleRate)
        throw Failure(path.string() + " is at " + std::to_string(reader.info().rate) + " Hz; the bench takes 48 kHz");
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

class Writer
{
public:
    Writer(const fs::path& path, int channels)
    {
        const quillon::audio::OutputFormat wav { "wav", "pcm_f32le", sampleRate, 32, true, 0, false, ".wav" };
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

constexpr std::int64_t chunk = 8192;

int run(int argc, const char* const* argv)
{
    const auto options = parseOptions(argc, argv);
    std::vector<Track> speech, music;
    for (const auto& p : options.speech)
        speech.push_back(load(p, options.repeat));
    for (const auto& p : options.music)
        music.push_back(load(p, options.repeat));

    double alignSeconds = 0.0;
    std::vector<Offset> offsets(speech.size());
    if (options.align)
    {
        const auto start = quillonbench::threadCpuSeconds();
        for (std::size_t t = 1; t < speech.size(); ++t)
        {
            offsets[t] = estimateOffset(speech[0].mono(), speech[0].length(), speech[t].mono(), speech[t].length());
            if (offsets[t].found)
                speech[t].shift = offsets[t].samples;
        }
        alignSeconds = secondsSince(start);
    }
    std::int64_t length = 0;
    for (const auto* group : { &speech, &music })
        for (const auto& t : *group)
            length = std::max(length, t.length());

    // Pass 1: every speech track's levels, frame by frame.
    double levelSeconds = 0.0;
    std::vector<TrackLevels> levels;
    for (const auto& t : speech)
    {
        levels.emplace_back(t.channels);
        std::vector<float> buffer(static_cast<std::size_t>(chunk * t.channels));
        for (std::int64_t at = 0; at < t.length(); at += chunk)
        {
            const auto n = std::min(chunk, t.length() - at);
            t.read(at, n, buffer.data());
            const auto measuring = quillonbench::threadCpuSeconds();
            levels.back().add(buffer.data(), n);
            levelSeconds += secondsSince(measuring);
        }
        levels.back().finish();
    }

    // The map, the speech levels and every gain.
    const auto planning = quillonbench::threadCpuSeconds();
    std::vector<const std::vector<float>*> voice;
    for (const auto& l : levels)
        voice.push_back(&l.voicePower());
    const ActivityMap map(voice);
    std::vector<double> speechLufs;
    for (std::size_t t = 0; t < speech.size(); ++t)
        speechLufs.push_back(speechLoudness(levels[t].loudnessEnergy(), map.track(static_cast<int>(t))));
    const auto levelGains = commonLevelGains(speechLufs);
    IdleSettings idle;
    idle.depthDb = options.depthDb;
    idle.lastSpeakerStaysOpen = options.pauseHold;
    std::vector<GainCurve> curves;
    if (options.idle == Idle::gate)
        curves = idleGains(map, idle);
    else if (options.idle == Idle::share)
    {
        SharingSettings sharing;
        sharing.floorDb = options.depthDb;
        curves = sharedGains(voice, levelGains, sharing);
    }
    else
        curves.assign(speech.size(), GainCurve());
    std::vector<double> lowered;
    for (std::size_t t = 0; t < speech.size(); ++t)
    {
        lowered.push_back(meanLoweringDb(curves[t], map, static_cast<int>(t)));
        curves[t].scale(dbToGain(levelGains[t]));
    }
    std::vector<GainCurve> ducking(music.size(), musicDucking(map.anyone()));
    const double planSeconds = secondsSince(planning);

    // Pass 2: each track levelled and lowered, into the sum.
    int mixChannels = 1;
    for (const auto* group : { &speech, &music })
        for (const auto& t : *group)
            mixChannels = std::max(mixChannels, t.channels);
    std::unique_ptr<Writer> mixFile;
    std::vector<std::unique_ptr<Writer>> levelledFiles, loweredFiles;
    if (!options.out.empty())
    {
        fs::create_directories(options.out);
        mixFile = std::make_unique<Writer>(options.out / "mix.wav", mixChannels);
        if (options.stems)
            for (std::size_t t = 0; t < speech.size(); ++t)
            {
                const auto n = std::to_string(t + 1);
                levelledFiles.push_back(
                    std::make_unique<Writer>(options.out / ("levelled-" + n + ".wav"), speech[t].channels));
                loweredFiles.push_back(
                    std::make_unique<Writer>(options.out / ("lowered-" + n + ".wav"), speech[t].channels));
            }
    }
    double mixSeconds = 0.0;
    std::vector<float> mix(static_cast<std::size_t>(chunk * mixChannels)), buffer(static_cast<std::size_t>(chunk * 2));
    for (std::int64_t at = 0; at < length; at += chunk)
    {
        const auto n = std::min(chunk, length - at);
        std::fill(mix.begin(), mix.end(), 0.0f);
        for (std::size_t i = 0; i < speech.size() + music.size(); ++i)
        {
            const bool isSpeech = i < speech.size();
            const auto& t = isSpeech ? speech[i] : music[i - speech.size()];
            auto& curve = isSpeech ? curves[i] : ducking[i - speech.size()];
            t.read(at, n, buffer.data());
            if (isSpeech && !levelledFiles.empty())
            {
                std::vector<float> levelled(buffer.begin(), buffer.begin() + n * t.channels);
                for (auto& x : levelled)
                    x = static_cast<float>(x * dbToGain(levelGains[i]));
                levelledFiles[i]->write(levelled.data(), n);
            }
            const auto summing = quillonbench::threadCpuSeconds();
            curve.apply(buffer.data(), t.channels, n);
            if (t.channels == mixChannels)
                for (std::int64_t k = 0; k < n * mixChannels; ++k)
                    mix[static_cast<std::size_t>(k)] += buffer[static_cast<std::size_t>(k)];
            else // a mono track in the middle of a stereo mix
                for (std::int64_t k = 0; k < n; ++k)
                {
                    mix[static_cast<std::size_t>(2 * k)] += buffer[static_cast<std::size_t>(k)];
                    mix[static_cast<std::size_t>(2 * k + 1)] += buffer[static_cast<std::size_t>(k)];
                }
            mixSeconds += secondsSince(summing);
            if (isSpeech && !loweredFiles.empty())
                loweredFiles[i]->write(buffer.data(), n);
        }
        if (mixFile)
            mixFile->write(mix.data(), n);
    }

    const double hours = static_cast<double>(length) / sampleRate / 3600.0;
    std::printf("%-24s %10s %8s %8s %10s\n", "track", "speech", "gain", "lowered", "offset");
    std::printf("%-24s %10s %8s %8s %10s\n", "", "LUFS", "dB", "dB", "ms");
    for (std::size_t t = 0; t < speech.size(); ++t)
    {
        const auto offset = t == 0 ? std::string("-")
            : !options.align       ? std::string("not sought")
            : offsets[t].found
            ? std::to_string(static_cast<double>(offsets[t].samples) * 1000.0 / sampleRate).substr(0, 8)
            : "not found: " + offsets[t].why;
        std::printf("%-24s %10.2f %+8.2f %8.1f %10s\n", speech[t].path.filename().string().c_str(), speechLufs[t],
                    levelGains[t], lowered[t], offset.c_str());
    }
    std::printf("\n%.2f hours of audio, %zu speech and %zu music tracks. Seconds per hour of audio:\n", hours,
                speech.size(), music.size());
    std::printf("levels %.3f, map and gains %.3f, gains applied and summed %.3f, alignment %.3f; all %.3f\n",
                levelSeconds / hours, planSeconds / hours, mixSeconds / hours, alignSeconds / hours,
                (levelSeconds + planSeconds + mixSeconds + alignSeconds) / hours);

    if (!options.out.empty())
    {
        mixFile->commit();
        for (auto* files : { &levelledFiles, &loweredFiles })
            for (auto& f : *files)
                f->commit();
        std::ofstream summary(options.out / "summary.tsv");
        for (std::size_t t = 0; t < speech.size(); ++t)
            summary << "track\t" << t << "\t" << speechLufs[t] << "\t" << levelGains[t] << "\t" << lowered[t] << "\t"
                    << (offsets[t].found ? std::to_string(offsets[t].samples) : "") << "\n";
        summary << "seconds\tlevels\t" << levelSeconds << "\nseconds\tplan\t" << planSeconds << "\nseconds\tmix\t"
                << mixSeconds << "\nseconds\talign\t" << alignSeconds << "\nhours\t" << hours << "\n";
        if (options.stems)
        {
            std::ofstream activity(options.out / "activity.tsv");
            for (std::int64_t f = 0; f < map.frames(); ++f)
            {
                for (int t = 0; t < map.tracks(); ++t)
                    activity << (t ? "\t" : "") << (map.active(t, f) ? 1 : 0);
                activity << "\n";
            }
        }
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    return quillon::cli::runProgram("quillon-conversation-bench", [&] { return run(argc, argv); });
}
