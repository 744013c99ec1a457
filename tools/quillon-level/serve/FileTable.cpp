// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/serve/FileTable.h"

#include "tools/quillon-level/serve/Json.h"

#include <algorithm>

namespace quillon::serve
{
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
    return "";
}

std::shared_ptr<FileEntry> FileTable::add(const std::function<void(FileEntry&)>& fill)
{
    auto entry = std::make_shared<FileEntry>();
    {
        const std::lock_guard<std::mutex> guard(lock);
        entry->id = "f" + std::to_string(++lastId);
    }
    fill(*entry);
    const std::lock_guard<std::mutex> guard(lock);
    rows.push_back(entry);
    return entry;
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
    return rows;
}

bool FileTable::listed(const FileEntry& entry) const
{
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
    if (!listed(entry))
        return false;
    entry.state = outcome.error.empty() ? FileState::done : FileState::failed;
    entry.report = std::move(outcome.report);
    entry.outputSize = outcome.outputSize;
    entry.error = outcome.error;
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
    return entry.countedInput + entry.outputSize;
}

juce::var FileTable::rowJson(const FileEntry& e) const
{
    double progress = e.state == FileState::done ? 1.0 : e.state == FileState::levelling ? e.fraction.load() : 0.0;
    if (e.state == FileState::uploading && e.size > 0)
        progress = std::min(1.0, static_cast<double>(e.received.load()) / static_cast<double>(e.size));
    const char* step = e.state == FileState::levelling ? e.step.load() : stateName(e.state);
    return object({ { "id", text(e.id) },
                    { "name", text(e.name) },
                    { "size", static_cast<juce::int64>(e.size) },
                    { "episode", e.episode ? juce::var(text(*e.episode)) : juce::var() },
                    { "state", stateName(e.state) },
                    { "progress", progress },
                    { "step", step },
                    { "error", text(e.error) },
                    { "settings", deliveryJson(e.choice) },
                    { "report", e.report },
                    { "output",
                      e.state == FileState::done ? object(
                          { { "name", text(e.outputName) }, { "size", static_cast<juce::int64>(e.outputSize) } })
                                                 : juce::var() } });
}

juce::var FileTable::json()
{
    const std::lock_guard<std::mutex> guard(lock);
    juce::Array<juce::var> list;
    for (const auto& row : rows)
        list.add(rowJson(*row));
    return list;
}

juce::var FileTable::json(const FileEntry& entry)
{
    const std::lock_guard<std::mutex> guard(lock);
    return rowJson(entry);
}

void FileTable::cancelAll()
{
    const std::lock_guard<std::mutex> guard(lock);
    for (const auto& row : rows)
        row->cancel.store(true);
}

} // namespace quillon::serve
