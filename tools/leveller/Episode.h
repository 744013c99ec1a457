// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A conversation recorded one track per person, mixed to one output: an episode. Each track
// goes through the single file's first pass (decoded, at 48 kHz, through a freshly prepared
// plug-in; a music bed without it) on whichever job is free, all at once where there are jobs
// for them; then one job lines the tracks up, maps who speaks when, sums them through their
// gains and delivers the mix as a single file is delivered.

#include "tools/leveller/Leveller.h"
#include "tools/leveller/Progress.h"
#include "tools/leveller/conversation/EpisodePlan.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillon::level
{

struct EpisodeTask
{
    std::string name;                          // the folder's: the report's, and the output's
    std::vector<std::filesystem::path> tracks; // in sorted order
    std::vector<std::string> names;            // each track's name in the report; empty: its file's
    std::vector<bool> music;                   // each track: a music bed
    std::filesystem::path output;              // the mix
    std::filesystem::path stems;               // the folder the stems go in; empty: none
    // The output name each track's stem gets in that folder.
    std::filesystem::path stemOf(std::size_t track) const;
};

class EpisodeLevelling
{
public:
    EpisodeLevelling(const EpisodeTask& task, const Settings& settings, const Callbacks& callbacks);
    ~EpisodeLevelling();

    // Its mix is already there (and may not be written over): the report says so, and nothing runs.
    bool skipped(FileReport& report) const;
    // The tracks that go through a first pass of their own: none for a single track, which is
    // levelled as a file alone.
    std::size_t passes() const;
    // With the voices evened, each of those tracks is first read alone (analyseTrack, on any
    // job, at once), then, once all are read, planVoices decides whose speech each track evens,
    // before any pass starts; otherwise there are no analyses.
    std::size_t analyses() const;
    void analyseTrack(std::size_t track);
    void planVoices();
    // One track's first pass, on any job; passes of different tracks may run at once. Whatever
    // fails in it, an exception too, fails the episode with the track's name and the reason.
    void levelTrack(Leveller& leveller, std::size_t track);
    // Once every pass is done, on any job: the stems published, then the mix, so that a mix at
    // its name means the whole episode is there. Whatever fails is the report's reason; the
    // tracks' temporary audio is released either way.
    FileReport finish(Leveller& leveller);

    struct Track;

private:
    struct Mixing;
    void progressed();
    bool passTrack(Leveller& leveller, Track& track, std::string& error);
    FileReport levelAlone(Leveller& leveller);
    bool mixTracks(FileReport& report, std::string& error);
    bool tracksReady(std::string& error) const;
    void lineUp();
    conversation::EpisodePlan plan() const;
    Mixing gainsOnTimeline(const conversation::EpisodePlan& plan, FileReport& report) const;
    bool writeStems(const Mixing& mixing, const audio::OutputFormat& format, double gainDb, Steps& steps,
                    std::string& error) const;
    void release();

    const EpisodeTask& task;
    const Settings& settings;
    const Callbacks& callbacks;
    std::vector<std::unique_ptr<Track>> tracks;
    std::atomic<bool> failed { false };
};

} // namespace quillon::level
