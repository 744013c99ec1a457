// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The one list of files that every tab sees: each upload's row from its first byte to its
// download, its files in the work folder, and its share of the disk budget. The HTTP threads
// and the levelling jobs change it under one lock; progress moves through atomics, so that a
// job never waits on a tab that reads the list.

#include "tools/leveller/Delivery.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillon::serve
{

enum class FileState
{
    uploading,
    waiting,
    levelling,
    done,
    failed,
    cancelled
};

struct FileEntry
{
    // Fixed from the start.
    std::string id, name;
    std::optional<std::string> episode; // a conversation's tracks and its mix: the mix's id
    bool mix = false;                   // an episode's own row, for its mix; its tracks are uploads
    bool music = false;                 // a track that is a music bed
    level::DeliveryChoice choice;
    // Named by the server; the curves also gzipped. A mix has no input, and its output is fixed
    // when it starts (its format follows its first track's).
    std::filesystem::path input, output, curves;
    std::string outputName; // the download's name; a track has none
    // The tab's own name for its upload ("": none given), by which it knows its row before the
    // upload's answer, and its id, come back.
    std::string uploadKey;

    bool isTrack() const { return episode && !mix; }

    std::filesystem::path packedCurves() const { return curves.string() + ".gz"; }
    std::vector<std::filesystem::path> files() const { return { input, output, curves, packedCurves() }; }

    // Under the table's lock.
    std::int64_t size = 0; // as announced, then as received
    FileState state = FileState::uploading;
    std::string error;
    juce::var report;              // the JSON report's object for the file, without its series
    std::int64_t outputSize = 0;   // counted in the disk budget once done
    std::int64_t countedInput = 0; // the upload's bytes counted in the disk budget

    // From the thread that moves it.
    std::atomic<std::int64_t> received { 0 };
    std::atomic<double> fraction { 0.0 };
    std::atomic<const char*> step { "" };
    std::atomic<bool> cancel { false }; // removed, or the server stopping: its work stops
};

class FileTable
{
public:
    // A new row, uploading, with its id; `fill` sets its fixed fields before any tab sees it.
    std::shared_ptr<FileEntry> add(const std::function<void(FileEntry&)>& fill);
    // A new track of the episode `mix`, as add() makes a row; a refusal's status and words
    // instead when there is no such episode, or it has started.
    struct Refusal
    {
        int status = 0;
        std::string words;
    };
    std::shared_ptr<FileEntry> addTrack(const std::string& mix, const std::function<void(FileEntry&)>& fill,
                                        Refusal& refusal);
    // Starts the episode `mix` once every track of it is uploaded: its tracks in the order of
    // their names (as the command line sorts a folder), and `fix` sets the mix's output under
    // the lock. Nothing, with a refusal, otherwise.
    struct Episode
    {
        std::shared_ptr<FileEntry> mix;
        std::vector<std::shared_ptr<FileEntry>> tracks;
    };
    std::optional<Episode> startEpisode(const std::string& mix,
                                        const std::function<void(FileEntry& mix, const FileEntry& first)>& fix,
                                        Refusal& refusal);
    // Takes an episode's tracks out of the list, as remove() does.
    std::vector<std::shared_ptr<FileEntry>> removeTracks(const std::string& mix);
    std::shared_ptr<FileEntry> find(const std::string& id);
    // Takes the row out of the list, and raises its cancel flag.
    std::shared_ptr<FileEntry> remove(const std::string& id);
    std::vector<std::shared_ptr<FileEntry>> all();

    // Moves a row on; false when it has been removed meanwhile.
    bool set(FileEntry& entry, FileState state, const std::string& error = "");
    // What the leveller made of a file: its report, and its output's size or why it failed.
    struct Outcome
    {
        juce::var report;
        std::int64_t outputSize = 0;
        std::string error; // empty: done
    };
    // Nothing moves if the row was removed or cancelled meanwhile: its work's end and a
    // removal meet under the lock, and whichever comes first decides the row.
    bool finish(FileEntry& entry, Outcome outcome);
    // Cancels a row that is waiting or levelling, and raises its cancel flag: with the words
    // already on the row unless `words` are given. False, and nothing moves, once it has ended.
    bool cancelled(FileEntry& entry, const std::string& words = "");
    bool uploaded(FileEntry& entry, std::int64_t bytes);

    FileState stateOf(const FileEntry& entry);
    std::int64_t outputSizeOf(const FileEntry& entry);
    // The bytes of a row's files that the disk budget counts.
    std::int64_t countedBytes(const FileEntry& entry);

    // Every row as GET /api/state lists it; one row alone.
    juce::var json();
    juce::var json(const FileEntry& entry);

    // Raises every row's cancel flag: the server is stopping.
    void cancelAll();

private:
    juce::var rowJson(const FileEntry& entry) const;
    bool listed(const FileEntry& entry) const;
    std::shared_ptr<FileEntry> mixOf(const std::string& id) const;
    std::shared_ptr<FileEntry> made(const std::function<void(FileEntry&)>& fill);

    std::mutex lock;
    std::vector<std::shared_ptr<FileEntry>> rows;
    int lastId = 0;
};

const char* stateName(FileState state);

} // namespace quillon::serve
