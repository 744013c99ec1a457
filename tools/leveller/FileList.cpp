// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/FileList.h"

#include "tools/audiofile/OutputFormat.h"
#include "tools/audiofile/Paths.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace quillon::level
{
namespace fs = std::filesystem;
using audio::displayName;

namespace
{
bool isInside(const fs::path& path, const fs::path& folder)
{
    // Purely lexical: /a/b/c against /a gives b/c, inside; /a2 gives ../a2, outside; equal paths
    // give "." and so count as inside too.
    const auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

// Two tracks whose stems would take one name ("host.wav" and "host.flac"): why the episode is
// refused, or "".
std::string collidingStems(const EpisodeTask& episode)
{
    // Without a stems folder no stem is written, so nothing can collide.
    if (episode.stems.empty())
        return "";
    std::map<fs::path, std::size_t> taken; // stem -> the track that claimed it
    for (std::size_t t = 0; t < episode.tracks.size(); ++t)
    {
        // emplace keeps the first claim, so the message names the earlier track in sorted order,
        // then the later one.
        const auto [claim, fresh] = taken.emplace(episode.stemOf(t), t);
        if (!fresh)
            return "its tracks " + displayName(episode.tracks[claim->second].filename()) + " and "
                + displayName(episode.tracks[t].filename()) + " would both have the stem "
                + displayName(episode.stemOf(t));
    }
    return "";
}

struct Found
{
    fs::path input;
    fs::path outputDir;
    std::string name;
};
} // namespace

// Each input is made absolute and canonical, folders are walked recursively, everything found is
// sorted and deduplicated by path, and only then are outputs assigned and the shard's share taken.
bool listFiles(const ListRequest& request, const audio::OutputRequest& output, FileList& list, std::string& error)
{
    std::error_code ec;
    // An analysis names no output folder: its outputs are only named, as if in this one.
    const fs::path out =
        request.outDir.empty() ? fs::current_path(ec) : fs::weakly_canonical(fs::absolute(request.outDir, ec), ec);
    std::vector<Found> found;
    for (const auto& given : request.inputs)
    {
        // Canonical paths make the same file named twice, or reached through two folders, collapse
        // to one entry in the deduplication below.
        const fs::path input = fs::weakly_canonical(fs::absolute(given, ec), ec);
        if (fs::is_directory(input, ec))
        {
            if (!request.nothingWritten && (input == out || isInside(out, input)))
            {
                error = "the output folder " + displayName(request.outDir) + " lies inside the input folder "
                    + displayName(given) + ": its outputs would be read as inputs; choose a folder outside it";
                return false;
            }
            // Unreadable subfolders are skipped; any other error ends the walk, and the files
            // found before it are still kept while the folder is reported as refused.
            for (auto it = fs::recursive_directory_iterator(input, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                if (it->is_regular_file(ec))
                {
                    const auto rel = it->path().lexically_relative(input);
                    // The name keeps its subfolders, such as "season1/ep.wav", and the output
                    // folder mirrors them under the output root.
                    found.push_back({ it->path(), out / rel.parent_path(), rel.string() });
                }
            if (ec)
            {
                FileReport r;
                r.name = given;
                r.reason = "cannot walk the folder: " + ec.message();
                list.refused.push_back(r);
            }
        }
        else if (fs::exists(input, ec))
            found.push_back({ input, out, input.filename().string() });
        else
        {
            FileReport r;
            r.name = given;
            r.reason = "no such file or folder";
            list.refused.push_back(r);
        }
    }
    // Sorting by path gives every machine the same order, which the shard numbering below depends
    // on.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.input < b.input; });
    found.erase(
        std::unique(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.input == b.input; }),
        found.end());

    // Every found file counts, not only audio, so no output may take the place of any file that
    // was found.
    std::set<fs::path> inputs;
    for (const auto& f : found)
        inputs.insert(f.input);
    std::map<fs::path, std::string> outputs; // output -> the input name that claimed it
    // Only audio files are numbered, so skipped non-audio files do not shift the shards.
    size_t audioIndex = 0;
    for (const auto& f : found)
    {
        if (!audio::isMediaExtension(f.input))
        {
            list.notes.push_back("skipped " + displayName(f.name) + ": not an audio file");
            continue;
        }
        // The output's name follows from the input's and the options alone, so the whole list's
        // outputs are known before any file is opened.
        FileTask task { f.input, f.outputDir / (f.input.stem().string() + audio::outputExtension(f.input, output)),
                        f.name };
        // Refusals are decided before the shard check, so every machine records every claim, and
        // the later of two files sharing an output is refused on whichever machine takes it.
        FileReport refusal;
        refusal.name = f.name;
        // An analysis writes nothing, so outputs that share a name are no conflict.
        if (request.nothingWritten)
            ;
        else if (inputs.count(task.output) != 0)
            refusal.reason = "its output " + displayName(task.output) + " would write over an input file";
        else if (outputs.count(task.output) != 0)
            refusal.reason = "its output " + displayName(task.output) + " is already the output of "
                + displayName(outputs[task.output]);
        else
            outputs[task.output] = f.name;
        // Every machine numbers the same sorted list, so the shards never overlap.
        if (static_cast<int>(audioIndex++ % static_cast<size_t>(request.shardCount)) != request.shardIndex - 1)
            continue;
        if (!refusal.reason.empty())
            list.refused.push_back(refusal);
        else
            list.tasks.push_back(task);
    }
    return true;
}

bool listEpisodes(const ListRequest& request, const audio::OutputRequest& output, const std::string& musicPattern,
                  bool stems, EpisodeList& list, std::string& error)
{
    std::error_code ec;
    const fs::path out =
        request.outDir.empty() ? fs::current_path(ec) : fs::weakly_canonical(fs::absolute(request.outDir, ec), ec);
    audio::OutputRequest mixRequest = output;
    mixRequest.audioOnly = true; // a mix is audio alone, whatever its first track holds
    std::vector<std::pair<fs::path, std::string>> folders;
    for (const auto& given : request.inputs)
    {
        const fs::path folder = fs::weakly_canonical(fs::absolute(given, ec), ec);
        // Only folders are accepted; a plain file gets a reason that points to the folder layout.
        if (!fs::is_directory(folder, ec))
        {
            FileReport r;
            r.name = given;
            r.reason = fs::exists(folder, ec) ? "not a folder: --multitrack takes a folder of tracks per episode"
                                              : "no such folder";
            list.refused.push_back(r);
            continue;
        }
        if (!request.nothingWritten && (folder == out || isInside(out, folder)))
        {
            error = "the output folder " + displayName(request.outDir) + " lies inside the episode folder "
                + displayName(given) + ": choose a folder outside it";
            return false;
        }
        folders.emplace_back(folder, given);
    }
    // Sorted by canonical path, then by the name given; unique keeps the first given name of each
    // folder.
    std::sort(folders.begin(), folders.end());
    folders.erase(
        std::unique(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        folders.end());
    std::map<fs::path, std::string> outputs;
    for (std::size_t index = 0; index < folders.size(); ++index)
    {
        const auto& [folder, given] = folders[index];
        EpisodeTask episode;
        episode.name = folder.filename().string();
        std::vector<fs::path> tracks;
        // Not recursive: only the folder's own files are tracks, and its subfolders are ignored.
        for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            if (it->is_regular_file(ec))
            {
                if (audio::isMediaExtension(it->path()))
                    tracks.push_back(it->path());
                else
                    list.notes.push_back("skipped " + displayName(episode.name + "/" + it->path().filename().string())
                                         + ": not an audio file");
            }
        std::sort(tracks.begin(), tracks.end());
        FileReport refusal;
        refusal.name = episode.name;
        // A read error refuses the whole episode, even when some tracks were already found.
        if (ec)
            refusal.reason = "cannot read the folder: " + ec.message();
        else if (tracks.empty())
            refusal.reason = "no audio files in it";
        else
        {
            episode.tracks = tracks;
            for (const auto& t : tracks)
                episode.music.push_back(!musicPattern.empty()
                                        && fnmatch(musicPattern.c_str(), t.filename().c_str(), 0) == 0);
            // The extension follows the first track in sorted order, under the audio-only request
            // made above.
            episode.output = out / (episode.name + audio::outputExtension(tracks.front(), mixRequest));
            if (stems)
                episode.stems = out / episode.name;
            // Two folders with the same name in different places would give the same mix; the
            // later one is refused.
            if (!request.nothingWritten && outputs.count(episode.output) != 0)
                refusal.reason = "its mix " + displayName(episode.output) + " is already the mix of "
                    + displayName(outputs[episode.output]);
            else if (!request.nothingWritten)
                refusal.reason = collidingStems(episode);
            // Claimed even when the episode is refused over its stems, so a later folder with the
            // same mix is still refused.
            outputs[episode.output] = given;
        }
        // Every folder is numbered, refused ones too, so each machine splits the same sorted list
        // in the same way.
        if (static_cast<int>(index % static_cast<size_t>(request.shardCount)) != request.shardIndex - 1)
            continue;
        if (!refusal.reason.empty())
            list.refused.push_back(refusal);
        else
            list.episodes.push_back(episode);
    }
    return true;
}

} // namespace quillon::level
