// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/quillon-level/Paths.h"

#include <sndfile.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace quillon::level
{

// An audio file read through libsndfile, as float samples (integer formats scaled to +-1).
class SoundReader
{
public:
    SoundReader() = default;
    SoundReader(const SoundReader&) = delete;
    SoundReader& operator=(const SoundReader&) = delete;
    ~SoundReader();

    // Opens and checks the header: refuses an empty file, a header that promises more audio
    // than the file holds, and channel counts other than 1 and 2.
    bool open(const std::filesystem::path& path, std::string& error);
    // Up to `frames` interleaved frames; fewer only at the end. Sets `error` when the file
    // ends (or cannot be decoded) before the frames its header promised.
    std::int64_t read(float* interleaved, std::int64_t frames, std::string& error);

    int rate() const { return info.samplerate; }
    int channels() const { return info.channels; }
    std::int64_t frames() const { return info.frames; }
    int format() const { return info.format; }
    bool lossy() const;
    std::string describe() const; // "24-bit FLAC, stereo, 44100 Hz, 3:12.5"

private:
    SNDFILE* file = nullptr;
    SF_INFO info {};
    std::int64_t position = 0;
};

// Where and how an output is written.
struct OutputFormat
{
    int sfFormat = 0;        // libsndfile's major format | subtype
    int rate = 0;            // Hz
    double compression = -1; // libsndfile's compression level for lossy formats; below 0: its default
    std::string extension;   // ".flac"
    std::string describe() const;
};

// The output format for an input, from --format, --bits, --bitrate and --rate (0 or "": as
// the input). Returns false with a reason when the combination cannot be written.
bool chooseOutputFormat(const SoundReader& input, const std::string& format, int bits, int bitrateKbps, int rate,
                        const std::string& inputExtension, OutputFormat& output, std::string& error);

// Writes an audio file under a hidden temporary name beside `path` and renames it into place
// only on commit(); anything else (a failed write, abandon(), destruction) removes it.
class SoundWriter
{
public:
    SoundWriter() = default;
    SoundWriter(const SoundWriter&) = delete;
    SoundWriter& operator=(const SoundWriter&) = delete;
    ~SoundWriter() { abandon(); }

    bool open(const std::filesystem::path& path, const OutputFormat& format, int channels, std::string& error);
    bool write(const float* interleaved, std::int64_t frames); // false once any write failed
    bool commit(std::string& error);
    void abandon();

    // The file descriptor and the first failed write's errno, for libsndfile's virtual I/O:
    // libsndfile does not report every short write (its MP3 encoder only logs one).
    struct Sink
    {
        int fd = -1;
        int failure = 0;
    };

private:
    SNDFILE* file = nullptr;
    Sink sink;
    std::filesystem::path finalPath, tempPath;
};

// Whether the extension is one this tool reads (".wav", ".flac", ...), letter case ignored.
bool isAudioExtension(const std::filesystem::path& path);

} // namespace quillon::level
