// SPDX-License-Identifier: AGPL-3.0-or-later
// Feeds arbitrary bytes to the media layer as a file: the reader opens it and reads it to the
// end, then the writer makes of it the output the leveller would (its tags, chapters, cover art
// and video copied beside the audio) in a folder of its own, which is emptied again. Besides the
// sanitizers' own checks it stops on a number handed out that is not credible, a read of more
// than was asked, a failure without a reason, and a file left behind.
#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/AudioWriter.h"
#include "tools/audiofile/Credible.h"
#include "tools/audiofile/OutputFormat.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;
namespace audio = quillon::audio;
namespace credible = quillon::audio::credible;

// The leveller writes a whole file; a few seconds of it reach every path of the writer.
constexpr std::int64_t writtenFrames = 5 * 48000;
constexpr std::int64_t chunkFrames = 4096;

void require(bool holds, const char* what)
{
    if (!holds)
    {
        std::fprintf(stderr, "media fuzzer: %s\n", what);
        std::abort();
    }
}

const fs::path& folder()
{
    static const fs::path made = []
    {
        std::string pattern = (fs::temp_directory_path() / "quillon-media-fuzz-XXXXXX").string();
        require(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
        return fs::path(pattern);
    }();
    return made;
}

void removeFolder()
{
    std::error_code ec;
    fs::remove_all(folder(), ec);
}

// The name a file in this container would have, so that the output is the one the leveller
// chooses for it: the video containers keep their video, the rest become FLAC with cover art.
std::string nameFor(const std::string& container)
{
    static const std::array<std::pair<const char*, const char*>, 8> names { {
        { "wav", "in.wav" },
        { "aiff", "in.aiff" },
        { "flac", "in.flac" },
        { "mp3", "in.mp3" },
        { "ogg", "in.ogg" },
        { "mov,mp4,m4a,3gp,3g2,mj2", "in.mp4" },
        { "matroska,webm", "in.mkv" },
        { "asf", "in.wma" },
    } };
    for (const auto& [demuxer, name] : names)
        if (container == demuxer)
            return name;
    return "in.aac";
}

void requireCredible(const audio::AudioInfo& info)
{
    require(credible::isRate(info.rate), "a rate that is not credible");
    require(credible::isChannelCount(info.sourceChannels)
                && (info.channels == info.sourceChannels || info.channels == 2),
            "a channel count that is not credible");
    require(info.frames == credible::frames(info.frames), "a length that is not credible");
    require(!info.exactLength || info.frames > 0, "an exact length of nothing");
    require(info.bits == credible::bits(info.bits) || info.bits == 0, "a depth that is not credible");
    require(info.bitRate == credible::bitRate(info.bitRate), "a bit rate that is not credible");
    require(info.stream >= 0, "a stream index below 0");
}

// Reads the whole file, keeping its first seconds; false when the reader refused it part way.
bool readAll(audio::AudioReader& reader, std::vector<float>& kept)
{
    const int channels = reader.info().channels;
    std::vector<float> chunk(static_cast<size_t>(chunkFrames * channels));
    std::string error;
    for (;;)
    {
        const auto n = reader.read(chunk.data(), chunkFrames, error);
        require(n >= 0 && n <= chunkFrames, "a read outside what was asked");
        if (!error.empty())
            return false;
        if (n == 0)
            break;
        const auto room = writtenFrames * channels - static_cast<std::int64_t>(kept.size());
        kept.insert(kept.end(), chunk.begin(), chunk.begin() + std::min<std::int64_t>(room, n * channels));
    }
    require(std::fabs(reader.startSeconds()) <= credible::longestSeconds, "a start that is not credible");
    require(reader.concealed().any() == !reader.concealed().describe().empty(), "concealment said wrongly");
    return true;
}

void write(const audio::AudioReader& reader, const fs::path& input, const std::vector<float>& samples)
{
    const auto& info = reader.info();
    const fs::path out = folder() / "out";
    const fs::path name = nameFor(info.container);
    const fs::path target = out / (name.stem().string() + audio::outputExtension(name, {}));
    audio::OutputFormat format;
    std::string error;
    if (!audio::chooseOutputFormat(info, target.extension().string(), {}, format, error))
        return;
    // The samples go in as they are, at whatever rate the output has: only their path is tested.
    audio::AudioWriter writer;
    const audio::Carry carry { input, info.stream, true, reader.startSeconds() };
    bool ok = writer.open(target, format, info.channels, carry, error);
    if (ok)
    {
        writer.write(samples.data(), static_cast<std::int64_t>(samples.size()) / info.channels);
        ok = writer.commit(error); // which names a failed write too
    }
    require(ok || !error.empty(), "a failure without a reason");
    std::error_code ec;
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(out, ec))
        left += entry.path() == target && ok ? 0 : 1;
    require(left == 0, "a failure left a file behind");
    fs::remove(target, ec);
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    // FFmpeg refuses a damaged header's huge allocation itself, below libFuzzer's own limit.
    av_max_alloc(512 << 20);
    std::error_code ec;
    fs::create_directories(folder() / "out", ec);
    std::atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const fs::path input = folder() / "input";
    {
        std::ofstream file(input, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        require(static_cast<bool>(file), "cannot write the input");
    }
    audio::AudioReader reader;
    std::string error;
    // Half the inputs mix more than two channels down, as --downmix does.
    if (!reader.open(input, { -1, size % 2 == 0 }, error))
    {
        require(!error.empty(), "a refusal without a reason");
        return 0;
    }
    requireCredible(reader.info());
    std::vector<float> samples;
    if (readAll(reader, samples) && !samples.empty())
        write(reader, input, samples);
    return 0;
}
