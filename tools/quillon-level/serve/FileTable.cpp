// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/FileTable.h"

#include "tools/quillon-level/serve/Json.h"

#include <algorithm>

namespace quillon::serve
{
// The names here are what the JSON's "state" field carries and what a row's "step" shows outside
// levelling.
const char* stateName(FileState state)
{
    switch (state)
    {
    case FileState::uploading:
        return "uploading";
    case FileState::waiting:
        return "waiting";
    case FileState::levelling:
        return "levelling";
    case FileState::done:
        return "done";
    case FileState::failed:
        return "failed";
    case FileState::cancelled:
        return "cancelled";
    }
    // Reached only by a value outside the enum.
    return "";
}

// A row with its id and fixed fields, not yet listed; under the lock.
std::shared_ptr<FileEntry> FileTable::made(const std::function<void(FileEntry&)>& fill)
{
    // Ids run "f1", "f2", and so on. lastId only grows under the lock, so an id is never reused,
    // even after its row is removed.
    auto entry = std::make_shared<FileEntry>();
    entry->id = "f" + std::to_string(++lastId);
    // fill runs before the row enters rows, so no reader of the list ever sees a row without its
    // fixed fields.
    fill(*entry);
    return entry;
}

std::shared_ptr<FileEntry> FileTable::add(const std::function<void(FileEntry&)>& fill)
{
    const std::lock_guard<std::mutex> guard(lock);
    rows.push_back(made(fill));
    return rows.back();
}

// The caller holds the lock. Only a row with the mix flag matches, so the id of a track or a plain
// file gives nullptr.
std::shared_ptr<FileEntry> FileTable::mixOf(const std::string& id) const
{
    for (const auto& row : rows)
        if (row->id == id && row->mix)
            return row;
    return nullptr;
}

std::shared_ptr<FileEntry> FileTable::addTrack(const std::string& mix, const std::function<void(FileEntry&)>& fill,
                                               Refusal& refusal)
{
    const std::lock_guard<std::mutex> guard(lock);
    const auto episode = mixOf(mix);
    if (episode == nullptr)
        return refusal = { 404, "there is no such episode" }, nullptr;
    // A mix stays uploading until startEpisode moves it to waiting. After that, a new track is
    // refused with 409.
    if (episode->state != FileState::uploading)
        return refusal = { 409, "the episode has started: a track cannot join it now" }, nullptr;
    rows.push_back(made(
        [&](FileEntry& e)
        {
            // Set before fill, so the new row counts as a track (isTrack) while fill runs.
            e.episode = mix;
            fill(e);
        }));
    return rows.back();
}

std::optional<FileTable::Episode>
FileTable::startEpisode(const std::string& id, const std::function<void(FileEntry& mix, const FileEntry& first)>& fix,
                        Refusal& refusal)
{
    const std::lock_guard<std::mutex> guard(lock);
    Episode episode { mixOf(id), {} };
    if (episode.mix == nullptr)
        return refusal = { 404, "there is no such episode" }, std::nullopt;
    if (episode.mix->state != FileState::uploading)
        return refusal = { 409, "the episode has started already" }, std::nullopt;
    // Every track of the episode must be waiting. One still uploading, or one that has failed or
    // been cancelled, refuses the whole start.
    for (const auto& row : rows)
        if (row->isTrack() && *row->episode == id)
        {
            if (row->state == FileState::uploading)
                return refusal = { 409, "its track " + row->name + " is still uploading" }, std::nullopt;
            if (row->state != FileState::waiting)
                return refusal = { 409, "its track " + row->name + " was not uploaded: remove it, or add it again" },
                       std::nullopt;
            episode.tracks.push_back(row);
        }
    if (episode.tracks.empty())
        return refusal = { 409, "the episode has no tracks yet" }, std::nullopt;
    // The sort is stable, so tracks with equal names keep their order in the table.
    std::stable_sort(episode.tracks.begin(), episode.tracks.end(),
                     [](const auto& a, const auto& b) { return a->name < b->name; });
    // With tracks "b.wav" and "a.flac", "a.flac" comes first and is the one fix reads.
    fix(*episode.mix, *episode.tracks.front());
    // The state change happens under the same lock as the checks, so a later addTrack or second
    // start is refused.
    episode.mix->state = FileState::waiting;
    return episode;
}

std::vector<std::shared_ptr<FileEntry>> FileTable::removeTracks(const std::string& mix)
{
    const std::lock_guard<std::mutex> guard(lock);
    std::vector<std::shared_ptr<FileEntry>> removed;
    for (auto& row : rows)
        if (row->isTrack() && *row->episode == mix)
        {
            // Each flag is raised before the row leaves the list, so work still running on it sees
            // the cancel.
            row->cancel.store(true);
            removed.push_back(row);
        }
    // Same test as the loop above, so the rows erased are exactly those returned.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const auto& row) { return row->isTrack() && *row->episode == mix; }),
               rows.end());
    return removed;
}

std::shared_ptr<FileEntry> FileTable::find(const std::string& id)
{
    const std::lock_guard<std::mutex> guard(lock);
    for (const auto& row : rows)
        if (row->id == id)
            return row;
    return nullptr;
}

std::shared_ptr<FileEntry> FileTable::remove(const std::string& id)
{
    const std::lock_guard<std::mutex> guard(lock);
    // The returned shared_ptr keeps the row alive for the caller after it leaves the list.
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row->id == id; });
    if (at == rows.end())
        return nullptr;
    auto entry = *at;
    rows.erase(at);
    entry->cancel.store(true);
    return entry;
}

std::vector<std::shared_ptr<FileEntry>> FileTable::all()
{
    const std::lock_guard<std::mutex> guard(lock);
    // A copy of the pointers, taken under the lock; rows added or removed later do not change it.
    return rows;
}

bool FileTable::listed(const FileEntry& entry) const
{
    // Compares addresses, not ids: a row taken out of the list is no longer listed, even while
    // others still hold it.
    return std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.get() == &entry; });
}

bool FileTable::set(FileEntry& entry, FileState state, const std::string& error)
{
    const std::lock_guard<std::mutex> guard(lock);
    if (!listed(entry))
        return false;
    entry.state = state;
    entry.error = error;
    return true;
}

bool FileTable::uploaded(FileEntry& entry, std::int64_t bytes)
{
    const std::lock_guard<std::mutex> guard(lock);
    // Recorded before the listed check, so countedBytes reports the received bytes even for a row
    // removed during its upload.
    entry.size = bytes;
    entry.countedInput = bytes;
    if (!listed(entry))
        return false;
    entry.state = FileState::waiting;
    return true;
}

bool FileTable::finish(FileEntry& entry, Outcome outcome)
{
    const std::lock_guard<std::mutex> guard(lock);
    // A row cancelled or removed keeps its state, and the outcome is dropped.
    if (!listed(entry) || entry.cancel.load())
        return false;
    // An empty error means done; any words mean failed.
    entry.state = outcome.error.empty() ? FileState::done : FileState::failed;
    entry.report = std::move(outcome.report);
    entry.outputSize = outcome.outputSize;
    entry.error = outcome.error;
    return true;
}

bool FileTable::cancelled(FileEntry& entry, const std::string& words)
{
    const std::lock_guard<std::mutex> guard(lock);
    // Only waiting or levelling rows can be cancelled: an uploading, done, failed or already
    // cancelled row returns false.
    if (!listed(entry) || (entry.state != FileState::waiting && entry.state != FileState::levelling))
        return false;
    entry.cancel.store(true);
    entry.state = FileState::cancelled;
    // Empty words keep whatever error the row already holds.
    if (!words.empty())
        entry.error = words;
    return true;
}

FileState FileTable::stateOf(const FileEntry& entry)
{
    const std::lock_guard<std::mutex> guard(lock);
    return entry.state;
}

std::int64_t FileTable::outputSizeOf(const FileEntry& entry)
{
    const std::lock_guard<std::mutex> guard(lock);
    return entry.outputSize;
}

std::int64_t FileTable::countedBytes(const FileEntry& entry)
{
    const std::lock_guard<std::mutex> guard(lock);
    // outputSize is 0 until finish records it, so an unfinished row counts its input alone.
    return entry.countedInput + entry.outputSize;
}

namespace
{
const char* kindName(const FileEntry& e)
{
    // Checked first because a mix row also has an episode, which would otherwise make it look like
    // part of one.
    if (e.mix)
        return "episode";
    return e.isTrack() ? "track" : "file";
}
} // namespace

juce::var FileTable::rowJson(const FileEntry& e) const
{
    // Only a finished file or episode offers a download; a track never does.
    const bool hasOutput = e.state == FileState::done && !e.isTrack();
    // Done is 1, levelling is the job's own fraction, and other states are 0. Uploading is
    // overridden just below.
    double progress = e.state == FileState::done ? 1.0 : e.state == FileState::levelling ? e.fraction.load() : 0.0;
    // size > 0 avoids a division by zero; 3 MB received of 4 MB announced gives 0.75, capped at 1.
    if (e.state == FileState::uploading && e.size > 0)
        progress = std::min(1.0, static_cast<double>(e.received.load()) / static_cast<double>(e.size));
    // While levelling, the job's current step text; otherwise the state's name.
    const char* step = e.state == FileState::levelling ? e.step.load() : stateName(e.state);
    return object(
        { { "id", text(e.id) },
          { "name", text(e.name) },
          { "size", static_cast<juce::int64>(e.size) },
          { "episode", e.episode ? juce::var(text(*e.episode)) : juce::var() },
          { "kind", kindName(e) },
          { "upload", e.uploadKey.empty() ? juce::var() : juce::var(text(e.uploadKey)) },
          { "music", e.music },
          { "state", stateName(e.state) },
          { "progress", progress },
          { "step", step },
          { "error", text(e.error) },
          { "settings", deliveryJson(e.choice) },
          { "report", e.report },
          { "output",
            hasOutput ? object({ { "name", text(e.outputName) }, { "size", static_cast<juce::int64>(e.outputSize) } })
                      : juce::var() } });
}

juce::var FileTable::json()
{
    // The whole list is read under one lock, so every row comes from the same moment.
    const std::lock_guard<std::mutex> guard(lock);
    juce::Array<juce::var> list;
    for (const auto& row : rows)
        list.add(rowJson(*row));
    return list;
}

// The row is read under the lock whether or not it is still listed.
juce::var FileTable::json(const FileEntry& entry)
{
    const std::lock_guard<std::mutex> guard(lock);
    return rowJson(entry);
}

void FileTable::cancelAll()
{
    const std::lock_guard<std::mutex> guard(lock);
    // Only flags are raised; states stay as they are, and each job stops when it sees its flag.
    for (const auto& row : rows)
        row->cancel.store(true);
}

} // namespace quillon::serve
