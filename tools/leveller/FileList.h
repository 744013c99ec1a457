// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/audiofile/OutputFormat.h"
#include "tools/leveller/Episode.h"
#include "tools/leveller/Report.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quillon::level
{

// The files and folders named, where the outputs go, and the share of them this machine takes.
struct ListRequest
{
    std::vector<std::string> inputs;
    std::string outDir;
    int shardIndex = 1, shardCount = 1;
    bool nothingWritten = false; // an analysis: no output folder, and outputs may share a name
};

struct FileList
{
    std::vector<FileTask> tasks;     // this shard's files, in the sorted order
    std::vector<FileReport> refused; // inputs refused before any audio is read
    std::vector<std::string> notes;  // files skipped as not audio
};

// Walks the inputs, sorts every file by path, keeps the shard's share and maps each file to
// its output under the output folder, named for the output format `output` asks for. Returns false with a reason when
// the run cannot start at all (the output folder lies inside an input folder).
bool listFiles(const ListRequest& request, const audio::OutputRequest& output, FileList& list, std::string& error);

struct EpisodeList
{
    std::vector<EpisodeTask> episodes; // this shard's, in the sorted order of their folders
    std::vector<FileReport> refused;
    std::vector<std::string> notes;
};

// Each input a folder holding the tracks of one conversation, its audio files taken in sorted
// order (those whose names match `musicPattern`, a shell pattern, as music beds). The mix goes
// to the output folder as the folder's name with the first track's output extension; with
// `stems`, each processed track into a folder of that name. False with a reason when the run
// cannot start at all.
bool listEpisodes(const ListRequest& request, const audio::OutputRequest& output, const std::string& musicPattern,
                  bool stems, EpisodeList& list, std::string& error);

} // namespace quillon::level
