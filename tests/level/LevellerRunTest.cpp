// SPDX-License-Identifier: AGPL-3.0-or-later
// The leveller's library driven as its front ends drive it, through the built plug-in, on short
// generated files: a run stopped at each publishing step leaves only finished, accepted files
// and the next run finishes the rest; an exception in any piece of work fails its row alone; an
// episode's temporary tracks go when the episode ends. Every stop and every exception is set off
// from the progress callback at a named step, so nothing here depends on timing.
#include "tools/audiofile/OutputFormat.h"
#include "tools/hostkit/BuiltFiles.h"
#include "tools/leveller/Batch.h"
#include "tools/leveller/Episode.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace
{
using namespace quillon::level;
namespace fs = std::filesystem;

const std::string bundle = quillon::host::builtFile(QUILLON_BUILT_BUNDLE).getFullPathName().toStdString();

class Scratch
{
public:
    Scratch() : folder(fs::temp_directory_path() / ("quillon-run-test-" + juce::Uuid().toString().toStdString()))
    {
        fs::create_directories(folder);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path operator/(const std::string& name) const { return folder / name; }

    // Every file under `sub`, hidden ones too, by its path under it.
    std::vector<std::string> files(const std::string& sub) const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder / sub, ec); !ec && it != fs::end(it); it.increment(ec))
            if (!it->is_directory())
                names.push_back(it->path().lexically_relative(folder / sub).string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path folder;
};

// A 48 kHz WAV of `seconds` from `sample(t)`, on `channels` alike, written by the framework (not
// by the code under test).
void writeWav(const fs::path& path, int channels, double seconds, const std::function<float(double)>& sample)
{
    fs::create_directories(path.parent_path());
    const int frames = static_cast<int>(seconds * 48000.0);
    juce::AudioBuffer<float> audio(channels, frames);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            audio.setSample(c, i, sample(i / 48000.0));
    auto stream = std::make_unique<juce::FileOutputStream>(juce::File(path.string()));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), 48000.0, static_cast<unsigned>(channels), 24, {}, 0));
    ASSERT_NE(writer, nullptr);
    stream.release();
    ASSERT_TRUE(writer->writeFromAudioSampleBuffer(audio, 0, frames));
}

// A voice-like tone, on for `on` of every `period` seconds from `from`.
std::function<float(double)> bursts(double hz, double from, double on, double period)
{
    return [=](double t)
    {
        const double phase = std::fmod(t - from + period, period);
        return t >= from && phase < on ? static_cast<float>(0.2 * std::sin(2.0 * M_PI * hz * t)) : 0.0f;
    };
}

// Raises `cancel`, or throws, when the progress reports `step` for the `nth` time ("checking"
// comes once per encoding, "writing stems" once per stem).
struct StopAt
{
    std::string step;
    int nth = 1;
    bool throwing = false;
};

void PrintTo(const StopAt& at, std::ostream* out) { *out << at.step << " #" << at.nth; }

Callbacks stopping(const StopAt& at, std::atomic<bool>& cancel)
{
    Callbacks callbacks;
    callbacks.cancel = &cancel;
    auto reported = std::make_shared<int>(0);
    callbacks.progress = [at, reported, &cancel](const Progress& p)
    {
        if (p.step != at.step || ++*reported != at.nth)
            return;
        if (at.throwing)
            throw std::runtime_error("thrown at " + at.step);
        cancel = true;
    };
    return callbacks;
}

// The library driven on this thread, which runs the framework's loop (the plug-in takes its
// lock to name a setting's value): one plug-in instance, as one job of a run has.
class Run : public testing::Test
{
protected:
    static std::unique_ptr<Leveller> leveller(const Settings& settings)
    {
        std::string error;
        auto plugin = loadLevellingPlugin(bundle, settings, error);
        EXPECT_NE(plugin, nullptr) << error;
        return std::make_unique<Leveller>(std::move(plugin));
    }

    // The episodes one after another, as one job takes them: each track's analysis, its pass, then the mix.
    // Every episode lives to the end, as a run's do.
    static std::vector<FileReport> levelEpisodes(const std::vector<EpisodeTask>& tasks, const Settings& settings,
                                                 const std::vector<Callbacks>& callbacks)
    {
        auto job = leveller(settings);
        std::vector<FileReport> reports(tasks.size());
        std::vector<std::unique_ptr<EpisodeLevelling>> episodes;
        for (std::size_t i = 0; i < tasks.size(); ++i)
        {
            episodes.push_back(std::make_unique<EpisodeLevelling>(tasks[i], settings, callbacks[i]));
            auto& episode = *episodes.back();
            if (episode.skipped(reports[i]))
                continue;
            for (std::size_t t = 0; t < episode.analyses(); ++t)
                episode.analyseTrack(t);
            episode.planVoices();
            for (std::size_t t = 0; t < episode.passes(); ++t)
                episode.levelTrack(*job, t);
            reports[i] = episode.finish(*job);
        }
        return reports;
    }

    // Two tracks taking turns, as a conversation's microphones would.
    EpisodeTask episode(const std::string& name, bool stems) const
    {
        EpisodeTask task;
        task.name = name;
        task.tracks = { scratch / name / "guest.wav", scratch / name / "host.wav" };
        writeWav(task.tracks[0], 1, 4.0, bursts(180.0, 1.0, 1.0, 2.0));
        writeWav(task.tracks[1], 1, 4.0, bursts(140.0, 0.0, 1.0, 2.0));
        task.music = { false, false };
        task.output = scratch / "out" / (name + ".wav");
        if (stems)
            task.stems = scratch / "out" / name;
        return task;
    }

    Scratch scratch;
};

// A lossy file whose first encoding peaks over the ceiling (a loud square wave through AAC): the
// run is stopped as the first encoding is written, as it is checked, and as the second is
// checked. None of them leaves anything in the output folder, and the next run delivers it.
class StoppedLossyFile : public Run, public testing::WithParamInterface<StopAt>
{};

TEST_P(StoppedLossyFile, LeavesNothingAndTheNextRunDeliversIt)
{
    const fs::path input = scratch / "square.wav";
    writeWav(input, 2, 4.0, [](double t) { return std::sin(2.0 * M_PI * 220.0 * t) >= 0.0 ? 0.9f : -0.9f; });
    Settings settings;
    settings.pluginSettings = { "power=Off" };
    settings.delivery.target = -3.0;
    settings.output.format = "aac";
    const FileTask task { input, scratch / "out" / ("square" + quillon::audio::outputExtension(input, settings.output)),
                          "square.wav" };
    std::atomic<bool> cancel { false };
    auto job = leveller(settings);
    const auto stopped = job->level(task, settings, stopping(GetParam(), cancel));
    EXPECT_EQ(stopped.status, FileReport::Status::failed);
    EXPECT_EQ(stopped.reason, "interrupted");
    EXPECT_EQ(scratch.files("out"), std::vector<std::string> {});

    const auto resumed = job->level(task, settings, {});
    ASSERT_TRUE(resumed.done()) << resumed.reason;
    // Encoded again, as the stops above assume.
    EXPECT_TRUE(std::any_of(resumed.notes.begin(), resumed.notes.end(),
                            [](const std::string& note) { return note.rfind("encoded ", 0) == 0; }));
    EXPECT_LE(resumed.out.truePeakDb, -1.0 + 0.1);
    EXPECT_EQ(scratch.files("out"), std::vector<std::string> { task.output.filename().string() });
}

INSTANTIATE_TEST_SUITE_P(Level, StoppedLossyFile,
                         testing::Values(StopAt { "writing", 1 }, StopAt { "checking", 1 }, StopAt { "checking", 2 }),
                         [](const auto& row) { return row.param.step + std::to_string(row.param.nth); });

// A conversation with stems, stopped as its mix is written and as each stem is: never a mix
// without all its stems; what is there is whole; the next run finishes the episode.
class StoppedEpisode : public Run, public testing::WithParamInterface<StopAt>
{};

TEST_P(StoppedEpisode, LeavesNoMixWithoutItsStems)
{
    Settings settings;
    settings.stems = true;
    const auto task = episode("talk", true);
    std::atomic<bool> cancel { false };
    const auto stopped = levelEpisodes({ task }, settings, { stopping(GetParam(), cancel) });
    EXPECT_EQ(stopped[0].status, FileReport::Status::failed);
    EXPECT_NE(stopped[0].reason.find("interrupted"), std::string::npos) << stopped[0].reason;
    EXPECT_FALSE(fs::exists(task.output));
    for (const auto& name : scratch.files("out"))
        EXPECT_NE(name.front(), '.') << name; // no temporary left
    const auto resumed = levelEpisodes({ task }, settings, { Callbacks {} });
    ASSERT_TRUE(resumed[0].done()) << resumed[0].reason;
    EXPECT_EQ(scratch.files("out"), (std::vector<std::string> { "talk.wav", "talk/guest.wav", "talk/host.wav" }));
}

INSTANTIATE_TEST_SUITE_P(Level, StoppedEpisode,
                         testing::Values(StopAt { "writing", 1 }, StopAt { "writing stems", 1 },
                                         StopAt { "writing stems", 2 }),
                         [](const auto& row)
                         {
                             auto name = row.param.step + std::to_string(row.param.nth);
                             name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                             return name;
                         });

// An exception thrown in a piece of work: its row fails with the exception's message, and the
// rest of the run is done.
struct Thrown
{
    const char* name;
    std::string step; // where the first piece of work throws
    const char* reason;
};

void PrintTo(const Thrown& thrown, std::ostream* out) { *out << thrown.name; }

class ThrownInWork : public Run, public testing::WithParamInterface<Thrown>
{};

TEST_P(ThrownInWork, FailsItsRowAloneAndTheRunGoesOn)
{
    const auto& c = GetParam();
    Settings settings;
    std::atomic<bool> never { false };
    const auto throwing = stopping({ c.step, 1, true }, never);
    if (std::string(c.name) == "File")
    {
        const FileTask first { scratch / "in" / "a.wav", scratch / "out" / "a.wav", "a.wav" };
        const FileTask second { scratch / "in" / "b.wav", scratch / "out" / "b.wav", "b.wav" };
        writeWav(first.input, 1, 2.0, bursts(150.0, 0.0, 1.0, 2.0));
        writeWav(second.input, 1, 2.0, bursts(150.0, 0.0, 1.0, 2.0));
        auto job = leveller(settings);
        const std::vector<FileReport> reports { job->level(first, settings, throwing),
                                                job->level(second, settings, {}) };
        EXPECT_EQ(reports[0].status, FileReport::Status::failed);
        EXPECT_EQ(reports[0].reason, c.reason);
        EXPECT_TRUE(reports[1].done()) << reports[1].reason;
        EXPECT_EQ(scratch.files("out"), std::vector<std::string> { "b.wav" });
        return;
    }
    const auto reports =
        levelEpisodes({ episode("first", false), episode("second", false) }, settings, { throwing, Callbacks {} });
    EXPECT_EQ(reports[0].status, FileReport::Status::failed);
    EXPECT_EQ(reports[0].reason, c.reason);
    EXPECT_TRUE(reports[1].done()) << reports[1].reason;
    EXPECT_EQ(scratch.files("out"), std::vector<std::string> { "second.wav" });
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Level, ThrownInWork, testing::Values(
    Thrown { "File", "levelling", "thrown at levelling" },
    Thrown { "TrackPass", "levelling", "guest.wav: thrown at levelling" },
    Thrown { "Mix", "mixing", "thrown at mixing" },
    Thrown { "MixDelivery", "writing", "thrown at writing" }),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

// A job outlives whatever its work throws, and takes the next work.
TEST_F(Run, AJobOutlivesWhatItsWorkThrows)
{
    const std::atomic<bool> never { false };
    std::string error;
    auto pool = WorkerPool::start(bundle, {}, 1, never, error);
    ASSERT_NE(pool, nullptr) << error;
    std::atomic<bool> ranAfter { false };
    pool->submit([](Leveller&) { throw std::runtime_error("lost"); });
    pool->submit([](Leveller&) { throw 1; });
    pool->submit([&](Leveller&) { ranAfter = true; });
    pool->runUntil([&] { return pool->idle(); }, {});
    EXPECT_TRUE(ranAfter);
}

// The open temporary files of levelled audio beside the outputs in `folder`.
int openSpills(const fs::path& folder)
{
    int count = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
    {
        const auto target = fs::read_symlink(fd.path(), ec).string();
        count += !ec && target.rfind((folder / ".").string(), 0) == 0
            && target.find(".quillon-levelled-") != std::string::npos;
    }
    return count;
}

// With one job, the second episode's first track starts once the first episode is over: its
// voices are read first, before any spill of its own is open, and by then none of the first's is.
TEST_F(Run, AnEpisodesTemporaryTracksGoWhenItEnds)
{
    Settings settings;
    settings.evenVoices = true;
    int openAtSecond = -1;
    Callbacks watching;
    watching.progress = [&](const Progress&)
    {
        if (openAtSecond < 0)
            openAtSecond = openSpills(scratch / "out");
    };
    const auto reports =
        levelEpisodes({ episode("first", false), episode("second", false) }, settings, { Callbacks {}, watching });
    ASSERT_TRUE(reports[0].done() && reports[1].done()) << reports[0].reason << reports[1].reason;
    EXPECT_EQ(openAtSecond, 0);
}

} // namespace
