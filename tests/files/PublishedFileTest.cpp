// SPDX-License-Identifier: AGPL-3.0-or-later
// Publishing a file over each kind of thing that may be at its final name, by the byte writer and
// by the audio writer: a missing or regular target gets the whole new file, a device or a FIFO gets
// the bytes written into it and stays what it was, anything else is refused and left alone; a link
// is never followed, and no temporary is left in the folder or in the temporary folder.
#include "tools/files/PublishedFile.h"
#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/AudioWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using quillon::files::publishBytes;
using quillon::files::PublishedFile;

std::string contentOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

void putFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

std::set<std::string> namesIn(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

mode_t currentUmask()
{
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// A folder of the test's own with an output folder, a folder elsewhere that links point into, and
// the temporary folder the writers are given.
struct Folders
{
    fs::path root, out, elsewhere, temporary;
    std::string savedTmpdir;
    bool hadTmpdir = false;

    Folders()
    {
        std::string pattern = (fs::temp_directory_path() / "quillon-publish-test-XXXXXX").string();
        root = mkdtemp(pattern.data());
        out = root / "out";
        elsewhere = root / "elsewhere";
        temporary = root / "tmp";
        for (const auto& f : { out, elsewhere, temporary })
            fs::create_directory(f);
        if (const char* t = std::getenv("TMPDIR"))
        {
            savedTmpdir = t;
            hadTmpdir = true;
        }
        setenv("TMPDIR", temporary.c_str(), 1);
    }
    ~Folders()
    {
        if (hadTmpdir)
            setenv("TMPDIR", savedTmpdir.c_str(), 1);
        else
            unsetenv("TMPDIR");
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

// A deterministic file, written to `target` by one of the programs' writers.
struct Writer
{
    const char* name;
    const char* extension;
    std::function<bool(const fs::path&, std::string&)> write;
};

std::string manyBytes()
{
    std::string bytes;
    for (int i = 0; bytes.size() < 200000; ++i) // more than a pipe holds at once
        bytes += "finished line " + std::to_string(i) + "\n";
    return bytes;
}

bool writeAudio(const fs::path& target, const quillon::audio::OutputFormat& format, std::string& error)
{
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(i % 480) / 480.0f - 0.5f;
    quillon::audio::AudioWriter writer;
    return writer.open(target, format, 1, {}, error)
        && writer.write(samples.data(), static_cast<std::int64_t>(samples.size())) && writer.commit(error);
}

const quillon::audio::OutputFormat wav16 { "wav", "pcm_s16le", 48000, 16, false, 0, false, ".wav" };
const quillon::audio::OutputFormat aacInM4a { "ipod", "aac", 48000, 0, false, 128, false, ".m4a" };

const Writer writers[] = {
    { "Bytes", ".json",
      [](const fs::path& t, std::string& e)
      {
          const auto bytes = manyBytes();
          return publishBytes(t, bytes.data(), bytes.size(), e);
      } },
    { "Wav", ".wav", [](const fs::path& t, std::string& e) { return writeAudio(t, wav16, e); } },
    // MP4's faststart reads the finished file back by its name to move the index ahead.
    { "M4a", ".m4a", [](const fs::path& t, std::string& e) { return writeAudio(t, aacInM4a, e); } },
};

enum class Planted
{
    nothing,
    regularFile,
    linkToFile,
    danglingLink,
    linkToFolder,
    folder,
    fifo,
    characterDevice,
    blockDevice,
    socket,
    linkAtOldTemporaryName
};

enum class Outcome
{
    published, // a regular file with the new content
    intoIt,    // written into the device or FIFO, which stays one
    refused    // an error naming what is there; it and what it leads to are untouched
};

struct Row
{
    const char* name;
    Planted planted;
    Outcome outcome;
    const char* reason; // in the error of a refusal
};

const Row rows[] = {
    { "Missing", Planted::nothing, Outcome::published, "" },
    { "RegularFile", Planted::regularFile, Outcome::published, "" },
    { "LinkToFile", Planted::linkToFile, Outcome::refused, "symbolic link" },
    { "DanglingLink", Planted::danglingLink, Outcome::refused, "symbolic link" },
    { "LinkToFolder", Planted::linkToFolder, Outcome::refused, "symbolic link" },
    { "Folder", Planted::folder, Outcome::refused, "folder" },
    { "Fifo", Planted::fifo, Outcome::intoIt, "" },
    { "CharacterDevice", Planted::characterDevice, Outcome::intoIt, "" },
    { "BlockDevice", Planted::blockDevice, Outcome::refused, "block device" },
    { "Socket", Planted::socket, Outcome::refused, "socket" },
    { "LinkAtOldTemporaryName", Planted::linkAtOldTemporaryName, Outcome::published, "" },
};

const dev_t nullDevice = makedev(1, 3);
const std::string victimContent = "someone else's file\n";

class Targets : public testing::TestWithParam<std::tuple<Writer, Row>>
{
protected:
    Folders folders;
    fs::path target, victim;

    // Plants the row's thing at the target; false when this machine does not let us make it.
    bool plant(Planted what)
    {
        victim = folders.elsewhere / "victim";
        putFile(victim, victimContent);
        switch (what)
        {
        case Planted::nothing:
            return true;
        case Planted::regularFile:
            putFile(target, "the old output\n");
            return true;
        case Planted::linkToFile:
            fs::create_symlink(victim, target);
            return true;
        case Planted::danglingLink:
            fs::create_symlink(folders.elsewhere / "made-through-the-link", target);
            return true;
        case Planted::linkToFolder:
            fs::create_directory_symlink(folders.elsewhere, target);
            return true;
        case Planted::folder:
            fs::create_directory(target);
            return true;
        case Planted::fifo:
            return mkfifo(target.c_str(), 0644) == 0;
        case Planted::characterDevice:
            return mknod(target.c_str(), S_IFCHR | 0666, nullDevice) == 0;
        case Planted::blockDevice:
            return mknod(target.c_str(), S_IFBLK | 0600, makedev(7, 250)) == 0;
        case Planted::socket:
        {
            const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            target.string().copy(address.sun_path, sizeof address.sun_path - 1);
            const bool bound = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(s);
            return bound;
        }
        case Planted::linkAtOldTemporaryName:
            fs::create_symlink(victim, folders.out / ("." + target.filename().string() + ".quillon-part"));
            return true;
        }
        return false;
    }
};

TEST_P(Targets, OnlyRegularFilesAreReplacedAndNothingIsWrittenThroughALink)
{
    const auto& [writer, row] = GetParam();
    target = folders.out / (std::string("output") + writer.extension);

    // The file the writer makes at a fresh name, to compare with what it puts anywhere else.
    const auto reference = folders.root / (std::string("reference") + writer.extension);
    std::string error;
    ASSERT_TRUE(writer.write(reference, error)) << error;
    const auto expected = contentOf(reference);

    if (!plant(row.planted))
        GTEST_SKIP() << "cannot make a " << row.name << " here: " << std::strerror(errno);
    const auto plantedNames = namesIn(folders.out);
    struct stat before
    {};
    lstat(target.c_str(), &before);

    std::string readFromFifo;
    std::thread reader;
    if (row.planted == Planted::fifo)
        reader = std::thread([&] { readFromFifo = contentOf(target); });
    const bool ok = writer.write(target, error);
    if (reader.joinable())
    {
        // A reader still waiting for a writer that never came gets its end of file.
        const int unblock = ::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (unblock >= 0)
            ::close(unblock);
        reader.join();
    }

    struct stat after
    {};
    ASSERT_EQ(lstat(target.c_str(), &after), 0);
    switch (row.outcome)
    {
    case Outcome::published:
        ASSERT_TRUE(ok) << error;
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(contentOf(target), expected);
        EXPECT_EQ(after.st_mode & 0777u, 0666u & ~currentUmask());
        break;
    case Outcome::intoIt:
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT);
        EXPECT_EQ(after.st_rdev, before.st_rdev);
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (row.planted == Planted::fifo)
        {
            EXPECT_EQ(readFromFifo, expected);
        }
        break;
    case Outcome::refused:
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(row.reason), std::string::npos) << error;
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        break;
    }
    // Nothing else was touched or left behind, neither beside the target nor in the temporary folder.
    EXPECT_EQ(contentOf(victim), victimContent);
    EXPECT_EQ(namesIn(folders.elsewhere), std::set<std::string> { "victim" });
    auto expectedNames = plantedNames;
    expectedNames.insert(target.filename().string());
    EXPECT_EQ(namesIn(folders.out), expectedNames);
    EXPECT_TRUE(namesIn(folders.temporary).empty());
}

INSTANTIATE_TEST_SUITE_P(PublishedFile, Targets, testing::Combine(testing::ValuesIn(writers), testing::ValuesIn(rows)),
                         [](const auto& test)
                         { return std::string(std::get<0>(test.param).name) + std::get<1>(test.param).name; });

// What is at the name when the file is published decides, not what was there when it was opened.
TEST(PublishedFile, ANameThatChangedWhileTheFileWasWrittenIsLookedAtAgain)
{
    Folders folders;
    const auto target = folders.out / "output.json";
    const auto victim = folders.elsewhere / "victim";
    putFile(victim, victimContent);
    std::string error;

    // A device that became a regular file is not truncated nor replaced.
    ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
    PublishedFile intoFifo;
    ASSERT_TRUE(intoFifo.open(target, error)) << error;
    ASSERT_TRUE(intoFifo.write("new", 3));
    fs::remove(target);
    putFile(target, "precious\n");
    EXPECT_FALSE(intoFifo.publish(error));
    EXPECT_EQ(contentOf(target), "precious\n");

    // A link planted where nothing was is refused at the end too.
    fs::remove(target);
    PublishedFile file;
    ASSERT_TRUE(file.open(target, error)) << error;
    ASSERT_TRUE(file.write("new", 3));
    fs::create_symlink(victim, target);
    EXPECT_FALSE(file.publish(error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_symlink(target));
    EXPECT_EQ(contentOf(victim), victimContent);
    EXPECT_EQ(namesIn(folders.out), std::set<std::string> { "output.json" });
    EXPECT_TRUE(namesIn(folders.temporary).empty());
}

// Two writers of one output never share a temporary: the last to publish leaves its whole file.
TEST(PublishedFile, TwoWritersOfOneOutputEachHaveTheirOwnTemporary)
{
    Folders folders;
    const auto target = folders.out / "output.json";
    std::string error;
    PublishedFile first, second;
    ASSERT_TRUE(first.open(target, error)) << error;
    ASSERT_TRUE(second.open(target, error)) << error;
    EXPECT_NE(first.temporary(), second.temporary());
    ASSERT_TRUE(first.write("the first writer's file\n", 24));
    ASSERT_TRUE(second.write("second\n", 7));
    ASSERT_TRUE(second.publish(error)) << error;
    ASSERT_TRUE(first.publish(error)) << error;
    EXPECT_EQ(contentOf(target), "the first writer's file\n");
    EXPECT_EQ(namesIn(folders.out), std::set<std::string> { "output.json" });
}

// A finished audio file waits, complete and readable, at its temporary name until it is
// published; abandoned then, it leaves nothing.
TEST(AudioWriter, AFinishedFileWaitsUnpublishedUntilItIsAccepted)
{
    Folders folders;
    const auto target = folders.out / "output.wav";
    putFile(target, "the old output\n");
    std::vector<float> samples(4800, 0.25f);
    std::string error;
    for (const bool accept : { false, true })
    {
        quillon::audio::AudioWriter writer;
        ASSERT_TRUE(writer.open(target, wav16, 1, {}, error)) << error;
        ASSERT_TRUE(writer.write(samples.data(), 4800));
        ASSERT_TRUE(writer.finish(error)) << error;
        quillon::audio::AudioReader check;
        ASSERT_TRUE(check.open(writer.finished(), {}, error)) << error;
        EXPECT_EQ(check.info().frames, 4800);
        EXPECT_EQ(contentOf(target), "the old output\n");
        if (accept)
            ASSERT_TRUE(writer.publish(error)) << error;
        else
            writer.abandon();
        EXPECT_TRUE(writer.finished().empty());
    }
    quillon::audio::AudioReader published;
    ASSERT_TRUE(published.open(target, {}, error)) << error;
    EXPECT_EQ(published.info().frames, 4800);
    EXPECT_EQ(namesIn(folders.out), std::set<std::string> { "output.wav" });
}

} // namespace
