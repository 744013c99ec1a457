// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-level's temporary file of levelled audio: every float comes back bit for bit however
// the writes and reads are cut, and past the part it keeps cached it hands the page cache back
// behind the writer and behind the reader.
#include "tools/leveller/FloatSpill.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace
{
using quillon::level::FloatSpill;
namespace fs = std::filesystem;

constexpr std::uint64_t kib = 1024;

struct TempFolder
{
    fs::path path = fs::temp_directory_path() / ("quillon-spill-test-" + std::to_string(::getpid()));
    TempFolder() { fs::create_directories(path); }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Any bit patterns, NaNs and subnormals among them: the spill must not touch a bit.
std::vector<float> anyFloats(std::size_t count)
{
    std::mt19937 random(count);
    std::vector<float> out(count);
    for (auto& x : out)
    {
        const auto bits = static_cast<std::uint32_t>(random());
        std::memcpy(&x, &bits, sizeof x);
    }
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Writes `data` in pieces of the sizes given (taken in turn).
void writeAll(FloatSpill& spill, const std::vector<float>& data, const std::vector<std::size_t>& pieces)
{
    std::size_t done = 0;
    for (std::size_t k = 0; done < data.size(); ++k)
    {
        const std::size_t n = std::min(pieces[k % pieces.size()], data.size() - done);
        ASSERT_TRUE(spill.write(data.data() + done, n));
        done += n;
    }
}

std::vector<float> readAll(FloatSpill& spill, std::size_t count, const std::vector<std::size_t>& pieces)
{
    std::vector<float> out(count + 1);
    std::size_t done = 0;
    for (std::size_t k = 0; done < count; ++k)
    {
        const std::size_t n = std::min(pieces[k % pieces.size()], count - done);
        const std::size_t got = spill.read(out.data() + done, n);
        EXPECT_EQ(got, n);
        if (got != n)
            break;
        done += got;
    }
    EXPECT_EQ(spill.read(out.data() + count, 1), 0u) << "read past the end";
    out.resize(count);
    return out;
}

TEST(FloatSpill, GivesBackEveryFloatHoweverCut)
{
    struct Case
    {
        const char* name;
        std::uint64_t window, kept;
        std::size_t count;
        std::vector<std::size_t> writes, reads;
    };
    const Case cases[] = {
        { "empty", FloatSpill::defaultWindowBytes, FloatSpill::defaultKeptBytes, 0, { 1 }, { 1 } },
        { "one float", FloatSpill::defaultWindowBytes, FloatSpill::defaultKeptBytes, 1, { 1 }, { 1 } },
        { "within the kept part", 64 * kib, 256 * kib, 50'000, { 4096 }, { 4096 } },
        { "far past the kept part, odd pieces", 64 * kib, 128 * kib, 1'000'000, { 1, 4096, 777 }, { 4096, 3 } },
        { "pieces larger than a window", 64 * kib, 64 * kib, 1'000'000, { 100'000 }, { 70'000 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        FloatSpill spill(c.window, c.kept);
        std::string error;
        ASSERT_TRUE(spill.open(folder.path / "out.wav", error)) << error;
        EXPECT_TRUE(fs::is_empty(folder.path)) << "the file is unlinked once open";
        const auto data = anyFloats(c.count);
        writeAll(spill, data, c.writes);
        ASSERT_TRUE(spill.rewind(error)) << error;
        const auto back = readAll(spill, c.count, c.reads);
        EXPECT_TRUE(sameBits(back, data));
        EXPECT_EQ(spill.failure(), 0);
    }
}

// The spill's file (open, unlinked) in this process, opened once more to look at it.
int openSpillAgain()
{
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    {
        std::error_code ec;
        const auto target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.find(".out.wav.quillon-levelled") != std::string::npos)
            return ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    }
    return -1;
}

// The share of the pages in [from, to) that the page cache holds.
double residentShare(int fd, std::uint64_t size, std::uint64_t from, std::uint64_t to)
{
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return -1.0;
    std::vector<unsigned char> resident((size + page - 1) / page);
    const int status = ::mincore(map, size, resident.data());
    ::munmap(map, size);
    if (status != 0)
        return -1.0;
    std::uint64_t held = 0;
    for (std::uint64_t p = from / page; p < to / page; ++p)
        held += resident[p] & 1u;
    return static_cast<double>(held) / static_cast<double>(to / page - from / page);
}

TEST(FloatSpill, HandsThePageCacheBackPastTheKeptPart)
{
    TempFolder folder;
    struct statfs where
    {};
    ASSERT_EQ(::statfs(folder.path.c_str(), &where), 0);
    if (where.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "the temporary folder is in memory (tmpfs), which has no cache to hand back";

    // Windows of 4 MB: the page cache reads a file ahead in blocks of up to 2 MB and drops only
    // whole ones, so a smaller window would stay cached behind the reader.
    constexpr std::uint64_t window = 4096 * kib, kept = 2 * window;
    FloatSpill spill(window, kept);
    std::string error;
    ASSERT_TRUE(spill.open(folder.path / "out.wav", error)) << error;
    const auto data = anyFloats(8'000'000); // 32 MB
    const std::uint64_t size = data.size() * sizeof(float);
    writeAll(spill, data, { 4096 });
    ASSERT_TRUE(spill.rewind(error)) << error;

    const int fd = openSpillAgain();
    ASSERT_GE(fd, 0) << "cannot find the spill among this process's open files";
    // The kept part stays; behind the writer, all but the last two windows are handed back.
    EXPECT_GT(residentShare(fd, size, 0, kept), 0.9);
    EXPECT_LT(residentShare(fd, size, kept, size - 2 * window), 0.1);

    const auto back = readAll(spill, data.size(), { 4096 });
    EXPECT_TRUE(sameBits(back, data));
    // Read back from the disk, and handed back again behind the reader.
    EXPECT_LT(residentShare(fd, size, kept, size - 2 * window), 0.1);
    EXPECT_GT(residentShare(fd, size, 0, kept), 0.9);
    ::close(fd);
}

// A folder it cannot write in (here /proc, which takes no new files even from root) is named as
// the folder, not as the temporary name that was tried in it.
TEST(FloatSpill, AFolderItCannotWriteInIsNamed)
{
    FloatSpill spill;
    std::string error;
    ASSERT_FALSE(spill.open("/proc/levelled.flac", error));
    EXPECT_EQ(error.rfind("cannot write in /proc: ", 0), 0u) << error;
    EXPECT_EQ(error.find("XXXXXX"), std::string::npos) << error;
}

} // namespace
