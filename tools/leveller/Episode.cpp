// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/Episode.h"

#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/Paths.h"
#include "tools/files/PublishedFile.h"
#include "tools/leveller/DeliveryPass.h"
#include "tools/leveller/EpisodeMix.h"
#include "tools/leveller/LevelledPass.h"
#include "tools/leveller/Progress.h"
#include "tools/leveller/conversation/ActivityMap.h"
#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/voices/VoiceAnalysis.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace quillon::level
{
namespace fs = std::filesystem;

namespace
{
constexpr double nothing = std::numeric_limits<double>::quiet_NaN();
// The tracks' first passes take this share of an episode's work, the mix the next tenth.
constexpr double passesShare = 0.6, mixedAt = 0.7;
// Of a track's own share, its analysis (a read alone) takes this much when its voices are evened.
constexpr double analysisShare = 0.1;

// The bytes of the regular file just published at `from`, published again at `to`; opened
// without following a link, so that nothing planted there since can be read into the copy.
bool publishCopy(const fs::path& from, const fs::path& to, std::string& error)
{
    const int source = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st
    {};
    if (source < 0 || fstat(source, &st) != 0 || !S_ISREG(st.st_mode))
    {
        error = "cannot read back " + audio::displayName(from)
            + (source < 0 ? ": " + audio::systemError(errno) : std::string(": not a regular file"));
        if (source >= 0)
            ::close(source);
        return false;
    }
    files::PublishedFile copy;
    bool ok = copy.open(to, error);
    if (!ok)
        error = "cannot write " + audio::displayName(to) + ": " + error;
    std::vector<char> buffer(1 << 20);
    for (ssize_t n; ok && (n = ::read(source, buffer.data(), buffer.size())) != 0;)
        if (n < 0 || !copy.write(buffer.data(), static_cast<std::size_t>(n)))
        {
            error = "cannot write " + audio::displayName(to) + ": " + audio::systemError(errno);
            ok = false;
        }
    ::close(source);
    return ok && copy.publish(error);
}
} // namespace

struct EpisodeLevelling::Track
{
    fs::path path;
    std::string name;
    bool music = false;
    audio::AudioInfo info;
    FloatSpill spill;
    TimelineTrack timeline;
    // Its levels per 10 ms frame, as its microphone heard it and as levelled.
    std::unique_ptr<conversation::TrackLevels> heard, levelled;
    // Its own person's voices evened before its plug-in, the room held after it.
    voices::VoiceAnalysis voices;
    bool analysed = false;
    std::unique_ptr<voices::VoiceRiding> riding;
    double inLufs = nothing;
    double offsetMs = nothing;
    std::string error, note;
    std::atomic<double> progress { 0.0 };
};

fs::path EpisodeTask::stemOf(std::size_t track) const
{
    return stems / (tracks[track].stem().string() + output.extension().string());
}

EpisodeLevelling::EpisodeLevelling(const EpisodeTask& t, const Settings& s, const Callbacks& c)
    : task(t), settings(s), callbacks(c)
{
    for (std::size_t i = 0; i < task.tracks.size(); ++i)
    {
        tracks.push_back(std::make_unique<Track>());
        tracks.back()->path = task.tracks[i];
        tracks.back()->name = i < task.names.size() ? task.names[i] : task.tracks[i].filename().string();
        tracks.back()->music = task.music[i];
    }
}

EpisodeLevelling::~EpisodeLevelling() = default;

bool EpisodeLevelling::skipped(FileReport& report) const
{
    std::error_code ec;
    if (settings.overwrite || settings.analyzeOnly || !fs::exists(task.output, ec))
        return false;
    report = {};
    report.name = task.name;
    report.status = FileReport::Status::skipped;
    report.reason = "its output is already there (--force writes it again)";
    return true;
}

std::size_t EpisodeLevelling::passes() const
{
    std::size_t speech = 0;
    for (const auto& t : tracks)
        speech += !t->music;
    return speech == 1 && tracks.size() == 1 ? 0 : tracks.size();
}

void EpisodeLevelling::progressed()
{
    if (!callbacks.progress)
        return;
    double sum = 0.0;
    for (const auto& t : tracks)
        sum += t->progress.load();
    callbacks.progress({ passesShare * sum / static_cast<double>(tracks.size()), "levelling" });
}

void EpisodeLevelling::levelTrack(Leveller& leveller, std::size_t index)
{
    Track& t = *tracks[index];
    if (failed.load())
        return;
    std::string error;
    try
    {
        if (passTrack(leveller, t, error))
            return;
    }
    catch (...) // a converter that cannot be set up, a callback that throws
    {
        error = exceptionReason();
    }
    t.error = t.name + ": " + error;
    failed = true;
}

std::size_t EpisodeLevelling::analyses() const { return settings.evenVoices ? passes() : 0; }

// The whole track read once before its pass: where a voice is, and its levels as heard.
void EpisodeLevelling::analyseTrack(std::size_t index)
{
    Track& t = *tracks[index];
    if (t.music || failed.load())
        return;
    const auto progress = [this, &t](double f)
    {
        t.progress.store(analysisShare * f);
        progressed();
    };
    std::string error;
    try
    {
        if ((t.analysed = voices::analyseVoices(t.path, settings.read, t.voices, progress, callbacks.cancel, error)))
            return;
    }
    catch (...) // a converter that cannot be set up, a callback that throws
    {
        error = exceptionReason();
    }
    t.error = t.name + ": " + error;
    failed = true;
}

// Who speaks when, from every track as its microphone heard it; each track then evens only
// the phrases where its own person speaks, so that the others' bleed is not raised with them.
void EpisodeLevelling::planVoices()
{
    std::vector<Track*> speech;
    std::vector<const std::vector<float>*> power;
    for (const auto& t : tracks)
        if (t->analysed)
        {
            speech.push_back(t.get());
            power.push_back(&t->voices.voicePower);
        }
    if (failed.load() || speech.empty())
        return;
    const conversation::ActivityMap map(power);
    for (std::size_t k = 0; k < speech.size(); ++k)
        voices::keepOnly(speech[k]->voices, map.track(static_cast<int>(k)));
}

// Decoded, at 48 kHz, through the plug-in (a music bed without it) into the track's spill, its
// levels read on the way. An analysed track's voices are evened on the way into its plug-in;
// its levels as heard then come from its analysis.
bool EpisodeLevelling::passTrack(Leveller& leveller, Track& t, std::string& error)
{
    audio::AudioReader reader;
    if (!reader.open(t.path, settings.read, error))
        return false;
    t.info = reader.info();
    if (t.info.channels > 2)
    {
        error = std::to_string(t.info.channels)
            + " channels: only mono and stereo tracks are mixed (--downmix mixes them to stereo)";
        return false;
    }
    double rest = 0.0;
    if (!t.music && !leveller.prepare(t.info.channels, settings, rest, error))
        return false;
    const auto beside = settings.analyzeOnly ? fs::temp_directory_path() / task.output.filename() : task.output;
    if (!t.spill.open(beside, error))
        return false;
    if (t.analysed)
        t.riding = std::make_unique<voices::VoiceRiding>(t.voices.plan, t.voices.speech, t.info.channels);
    LevelledPass::Taps taps;
    if (!t.music)
    {
        t.levelled = std::make_unique<conversation::TrackLevels>(t.info.channels);
        taps.levelled = [&t](const float* x, std::int64_t n) { return t.levelled->add(x, n), true; };
    }
    if (!t.music && !t.analysed)
    {
        t.heard = std::make_unique<conversation::TrackLevels>(t.info.channels);
        taps.heard = [&t](const float* x, std::int64_t n) { return t.heard->add(x, n), true; };
    }
    const double from = t.analysed ? analysisShare : 0.0;
    LevelledPass pass(
        t.music ? nullptr : &leveller.plugin(), { t.info.channels, t.info.rate, engineRate }, TargetKind::loudness,
        false, 0, t.spill, callbacks.cancel,
        [this, &t, from](double f)
        {
            t.progress.store(from + (1.0 - from) * f);
            progressed();
        },
        taps, t.riding.get());
    if (!pass.run(reader, error))
        return false;
    if (t.heard)
        t.heard->finish();
    if (t.levelled)
        t.levelled->finish();
    t.inLufs = pass.inputLoudness().integratedLufs();
    if (const auto& concealed = reader.concealed(); concealed.any())
        t.note = concealed.describe();
    t.timeline = { &t.spill, t.info.channels, pass.length(), 0 };
    return true;
}

// With --align, each speech track's offset against the first, from the bleed; then the
// timeline starts with whichever track started first, and a track that moved is measured
// again where it now lies.
void EpisodeLevelling::lineUp()
{
    if (!settings.align)
        return;
    Track* first = nullptr;
    for (auto& t : tracks)
    {
        if (t->music)
            continue;
        if (first == nullptr)
        {
            first = t.get();
            t->offsetMs = 0.0;
            continue;
        }
        const auto offset = conversation::estimateOffset(first->timeline.mono(), first->timeline.frames,
                                                         t->timeline.mono(), t->timeline.frames);
        if (!offset.found)
        {
            t->note = "its offset was not found (" + offset.why + "): it starts with the first";
            continue;
        }
        t->timeline.shift = offset.samples;
        t->offsetMs = static_cast<double>(offset.samples) * 1000.0 / engineRate;
    }
    std::int64_t earliest = 0;
    for (const auto& t : tracks)
        earliest = std::min(earliest, t->timeline.shift);
    for (auto& t : tracks)
        t->timeline.shift -= earliest;
}

FileReport EpisodeLevelling::finish(Leveller& leveller)
{
    FileReport report;
    try
    {
        if (passes() == 0)
            report = levelAlone(leveller);
        else
        {
            std::string error;
            if (mixTracks(report, error))
                report.status = FileReport::Status::done;
            else
                report.reason = error;
        }
    }
    catch (...) // an allocation that fails, a callback that throws
    {
        report.status = FileReport::Status::failed;
        report.reason = exceptionReason();
    }
    report.name = task.name;
    release();
    return report;
}

// A single track is levelled as a file alone would be. With --stems that file is its stem as
// well: published there first, then its bytes published again as the mix.
FileReport EpisodeLevelling::levelAlone(Leveller& leveller)
{
    FileReport report;
    if (settings.stems && !settings.analyzeOnly)
    {
        auto stemSettings = settings;
        stemSettings.overwrite = true; // a stem that a stopped run left has no mix yet: written again
        report = leveller.level({ task.tracks[0], task.stemOf(0), task.name }, stemSettings, callbacks);
        std::string error;
        if (report.done() && !publishCopy(task.stemOf(0), task.output, error))
        {
            report.status = FileReport::Status::failed;
            report.reason = error;
        }
        report.output = task.output;
    }
    else
        report = leveller.level({ task.tracks[0], task.output, task.name }, settings, callbacks);
    report.tracks.push_back({ tracks[0]->name, false, report.in.lufs, 0.0, 0.0, nothing, "" });
    return report;
}

// Every track's pass went through, and the run goes on.
bool EpisodeLevelling::tracksReady(std::string& error) const
{
    for (const auto& t : tracks)
        if (!t->error.empty())
            return error = t->error, false;
    if (callbacks.cancel != nullptr && callbacks.cancel->load())
        return error = "interrupted", false;
    return true;
}

// What the mix applies to each track, from their levels where they now lie on the timeline: a
// track that moved starts that many whole frames later (its levels a few ms off at most, well
// inside the look-ahead).
conversation::EpisodePlan EpisodeLevelling::plan() const
{
    std::vector<std::vector<float>> moved;
    moved.reserve(2 * tracks.size());
    const auto onTimeline = [&](const Track& t, const std::vector<float>& frames) -> const std::vector<float>*
    {
        const auto late =
            static_cast<std::size_t>(std::llround(static_cast<double>(t.timeline.shift) / conversation::frameLength));
        if (late == 0)
            return &frames;
        moved.emplace_back(late, 0.0f);
        moved.back().insert(moved.back().end(), frames.begin(), frames.end());
        return &moved.back();
    };
    std::vector<conversation::SpeechFrames> speechFrames;
    std::size_t musicBeds = 0;
    for (const auto& t : tracks)
        if (t->music)
            ++musicBeds;
        else
            speechFrames.push_back({ onTimeline(*t, t->analysed ? t->voices.voicePower : t->heard->voicePower()),
                                     onTimeline(*t, t->levelled->loudnessEnergy()) });
    return conversation::planEpisode(speechFrames, musicBeds, settings.conversation);
}

// The tracks on the timeline with their gain curves, in the tracks' order.
struct EpisodeLevelling::Mixing
{
    std::vector<conversation::GainCurve> gains;
    std::vector<TimelineTrack> timeline;
    MixShape shape;
};

// Each track's curve and place, and its line in the report.
EpisodeLevelling::Mixing EpisodeLevelling::gainsOnTimeline(const conversation::EpisodePlan& plan,
                                                           FileReport& report) const
{
    Mixing mixing;
    for (std::size_t i = 0, s = 0, m = 0; i < tracks.size(); ++i)
    {
        const auto& t = *tracks[i];
        mixing.gains.push_back(t.music ? plan.music[m++] : plan.speech[s++]);
        mixing.timeline.push_back(t.timeline);
        mixing.shape.length = std::max(mixing.shape.length, t.timeline.end());
        mixing.shape.channels = std::max(mixing.shape.channels, t.timeline.channels);
        if (t.music)
        {
            report.tracks.push_back({ t.name, true, t.inLufs, 0.0, 0.0, nothing, t.note });
            continue;
        }
        const auto k = s - 1;
        const bool silent = !std::isfinite(plan.speechLufs[k]);
        report.tracks.push_back({ t.name, false, t.inLufs, silent ? 0.0 : plan.levelGainsDb[k],
                                  silent ? 0.0 : plan.loweredDb[k], t.offsetMs, t.note });
        if (silent)
            report.notes.push_back(t.name + " holds no speech: it is left out of the mix");
    }
    report.speakersEachSecond = plan.map->speakersEachSecond();
    return mixing;
}

// The tracks lined up, planned, summed and delivered; the stems published, then the mix.
bool EpisodeLevelling::mixTracks(FileReport& report, std::string& error)
{
    report.output = settings.analyzeOnly ? fs::path() : task.output;
    report.target = settings.delivery.target.value_or(nothing);
    report.ceiling = settings.delivery.ceiling.value_or(nothing);
    report.in = { nothing, nothing, nothing, nothing, nothing };
    report.meanReduction = report.maxReduction = nothing;
    if (!tracksReady(error))
        return false;
    lineUp();
    auto mixing = gainsOnTimeline(plan(), report);
    auto& shape = mixing.shape;

    // The mix takes the first track's output format, its tags and cover art, never a video.
    audio::OutputRequest request = settings.output;
    request.audioOnly = true;
    auto info = tracks[0]->info;
    info.channels = info.sourceChannels = shape.channels;
    audio::OutputFormat format;
    if (!audio::chooseOutputFormat(info, task.output.extension().string(), request, format, error))
        return false;
    shape.outRate = format.rate;
    report.inputDescription = std::to_string(tracks.size()) + " tracks, " + tracks[0]->info.describe();
    report.outputDescription = format.describe();
    report.seconds = static_cast<double>(shape.length) / engineRate;

    Steps steps(callbacks);
    steps.report(passesShare, "mixing");
    FloatSpill mix;
    const auto beside = settings.analyzeOnly ? fs::temp_directory_path() / task.output.filename() : task.output;
    std::int64_t length = 0;
    LevelledReading reading;
    if (!mix.open(beside, error)
        || !mixDown(mixing.timeline, mixing.gains, shape, settings.delivery.kind(), mix, callbacks.cancel,
                    steps.span(passesShare, mixedAt, "mixing"), length, reading, error))
        return false;
    const Destination destination { task.output,
                                    format,
                                    { tracks[0]->path, tracks[0]->info.stream, settings.keepMetadata, 0.0 } };
    DeliveryPass delivery(settings, callbacks, steps, mix, length, shape.channels, destination, reading, report,
                          mixedAt);
    if (!delivery.run(error) || !writeStems(mixing, format, report.gainDb, steps, error))
        return false;
    if (!delivery.publish(error))
        return false;
    steps.report(1.0, "done");
    return true;
}

// With --stems, each track as the mix holds it, published before the mix.
bool EpisodeLevelling::writeStems(const Mixing& mixing, const audio::OutputFormat& format, double gainDb, Steps& steps,
                                  std::string& error) const
{
    if (!settings.stems || settings.analyzeOnly)
        return true;
    for (std::size_t i = 0; i < tracks.size(); ++i)
    {
        steps.report(0.0, "writing stems");
        const Destination stem { task.stemOf(i), format, {} };
        if (!writeStem(mixing.timeline[i], mixing.gains[i], gainDb, mixing.shape, stem, callbacks.cancel, error))
        {
            error = "its stem " + tracks[i]->name + ": " + error;
            return false;
        }
    }
    return true;
}

// The episode is over: its tracks' temporary audio and levels go now, not when the run ends.
void EpisodeLevelling::release()
{
    for (auto& t : tracks)
    {
        t->spill.remove();
        t->heard.reset();
        t->levelled.reset();
        t->riding.reset();
        t->voices = {};
    }
}

} // namespace quillon::level
