// SPDX-License-Identifier: AGPL-3.0-or-later
// The list of work a run starts with: which files are taken, where each output goes, which
// inputs are refused before any audio is read and which files are only noted, and the share
// of each shard. Files are named, never opened: the list needs no audio in them.
#include "tools/leveller/FileList.h"
#include "tools/quillon-level/Options.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace
{
namespace fs = std::filesystem;
using namespace quillon::level;

struct ListCase
{
    const char* name;
    std::vector<const char*> files; // under in/
    std::vector<const char*> options;
    std::vector<const char*> outputs; // relative to out/, in the list's order
    std::vector<const char*> refused; // input names
    std::vector<const char*> notes;
};

class FileListing : public testing::TestWithParam<ListCase>
{
protected:
    void SetUp() override
    {
        std::random_device seed;
        root = fs::temp_directory_path() / ("quillon-file-list-" + std::to_string(seed()));
        fs::create_directories(root / "in");
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

TEST_P(FileListing, MapsEachInputToItsOutput)
{
    const auto& c = GetParam();
    for (const auto* file : c.files)
    {
        fs::create_directories((root / "in" / file).parent_path());
        std::ofstream(root / "in" / file) << "not looked at";
    }
    const auto in = (root / "in").string(), out = (root / "out").string();
    std::vector<const char*> argv { "quillon-level", in.c_str(), "--out", out.c_str() };
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const auto options = parseOptions(static_cast<int>(argv.size()), argv.data());

    FileList list;
    std::string error;
    ASSERT_TRUE(listFiles(options.files, options.settings.output, list, error)) << error;
    std::vector<std::string> outputs, refused, notes;
    for (const auto& task : list.tasks)
        outputs.push_back(task.output.lexically_relative(fs::weakly_canonical(root / "out")).string());
    for (const auto& r : list.refused)
        refused.push_back(r.name);
    for (const auto& n : list.notes)
        notes.push_back(n);
    EXPECT_EQ(outputs, std::vector<std::string>(c.outputs.begin(), c.outputs.end()));
    EXPECT_EQ(refused, std::vector<std::string>(c.refused.begin(), c.refused.end()));
    EXPECT_EQ(notes, std::vector<std::string>(c.notes.begin(), c.notes.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Level, FileListing,
    testing::Values(
        ListCase { "LosslessKeepsItsFormatLossyBecomesFlac",
                   { "a.wav", "b.aiff", "c.flac", "d.mp3", "e.m4a", "f.opus" },
                   {},
                   { "a.wav", "b.aiff", "c.flac", "d.flac", "e.flac", "f.flac" },
                   {},
                   {} },
        ListCase { "VideoKeepsItsContainer", { "show.mp4", "show2.webm" }, {}, { "show.mp4", "show2.webm" }, {}, {} },
        ListCase { "AudioOnlyTakesTheAudioOfVideo", { "show.mp4" }, { "--audio-only" }, { "show.flac" }, {}, {} },
        ListCase { "SameKeepsEveryFormat", { "d.mp3", "e.m4a" }, { "--format", "same" }, { "d.mp3", "e.m4a" }, {}, {} },
        ListCase {
            "AacOutputsAreM4a", { "a.wav", "show.mp4" }, { "--format", "aac" }, { "a.m4a", "show.m4a" }, {}, {} },
        ListCase { "FoldersAreMirrored", { "x/one.wav", "x/y/two.flac" }, {}, { "x/one.wav", "x/y/two.flac" }, {}, {} },
        ListCase { "TwoInputsOneOutput", { "talk.m4a", "talk.mp3" }, {}, { "talk.flac" }, { "talk.mp3" }, {} },
        ListCase { "OtherFilesAreNoted",
                   { "a.wav", "cover.jpg", "notes.txt" },
                   {},
                   { "a.wav" },
                   {},
                   { "skipped cover.jpg: not an audio file", "skipped notes.txt: not an audio file" } },
        ListCase { "ShardsTakeEveryNthOfTheSortedList",
                   { "1.wav", "2.wav", "3.wav", "4.wav", "5.wav" },
                   { "--shard", "2/2" },
                   { "2.wav", "4.wav" },
                   {},
                   {} }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Level, OutputFolderInsideAnInputFolderIsRefused)
{
    const auto root = fs::temp_directory_path() / "quillon-file-list-inside";
    fs::create_directories(root / "in");
    const auto in = (root / "in").string(), out = (root / "in" / "levelled").string();
    const char* argv[] { "quillon-level", in.c_str(), "--out", out.c_str() };
    FileList list;
    std::string error;
    const auto options = parseOptions(4, argv);
    EXPECT_FALSE(listFiles(options.files, options.settings.output, list, error));
    EXPECT_NE(error.find("lies inside the input folder"), std::string::npos) << error;
    fs::remove_all(root);
}

} // namespace
