// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace quillon::level
{

// The levelled audio between the two passes: raw interleaved floats in an unnamed file in the
// output's folder, so that memory stays flat whatever the file's length.
//
// A long file's levelled audio runs to gigabytes (3 hours of stereo: 4 GB). Kept whole in the
// page cache, that much fresh memory cost this project's build machine (a virtual machine) 16 s
// of system time in a 122 s run. So beyond its first `keptBytes` the spill is written out and
// dropped from the cache a window at a time, and again behind the reader; shorter files stay in
// the cache, which reads them back fastest. What is read back is the same either way; a window
// that the disk refuses fails the spill instead of being dropped.
class FloatSpill
{
public:
    static constexpr std::uint64_t defaultWindowBytes = std::uint64_t { 32 } << 20;
    static constexpr std::uint64_t defaultKeptBytes = std::uint64_t { 1 } << 30;

    // `kept` a whole number of windows; a window of 2 MB at least, since the page cache holds a
    // file in blocks of up to 2 MB and drops only whole ones.
    explicit FloatSpill(std::uint64_t window = defaultWindowBytes, std::uint64_t kept = defaultKeptBytes)
        : windowBytes(window), keptBytes(kept), nextWriteWindow(kept), nextReadWindow(kept)
    {}
    FloatSpill(const FloatSpill&) = delete;
    FloatSpill& operator=(const FloatSpill&) = delete;
    ~FloatSpill() { remove(); }

    // `kind` names the temporary: the levelled audio, or the decoded input kept for the pass.
    bool open(const std::filesystem::path& outputPath, std::string& error,
              const char* kind = ".quillon-levelled-XXXXXX");
    bool write(const float* data, std::size_t count);
    bool rewind(std::string& error); // flushes and starts reading from the beginning
    std::size_t read(float* data, std::size_t count);
    // Floats [at, at + count) wherever they lie, after rewind(); the reading position stays.
    std::size_t readAt(std::uint64_t at, float* data, std::size_t count) const;
    void remove();
    int failure() const { return error; }

private:
    void writeBehind();
    void dropBehind();

    std::uint64_t windowBytes;
    std::uint64_t keptBytes;
    std::FILE* file = nullptr;
    std::filesystem::path path; // only while it is being created
    int error = 0;
    std::uint64_t bytesWritten = 0, bytesRead = 0;
    // Where the next windows to hand back start: the cache keeps everything before the first.
    std::uint64_t nextWriteWindow, nextReadWindow;
};

} // namespace quillon::level
