// SPDX-License-Identifier: AGPL-3.0-or-later
// The media layer is a library: writing a file and reading it back leaves FFmpeg's log level,
// which belongs to the program, as the program set it.
#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/AudioWriter.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <filesystem>
#include <vector>

namespace
{
namespace fs = std::filesystem;
namespace audio = quillon::audio;

TEST(MediaLayer, LeavesFfmpegsLogLevelAlone)
{
    const auto folder = fs::temp_directory_path() / ("quillon-log-level-" + std::to_string(::getpid()));
    const auto path = folder / "tone.wav";
    av_log_set_level(AV_LOG_ERROR);

    audio::OutputFormat format;
    format.muxer = "wav";
    format.encoder = "pcm_s16le";
    format.rate = 48000;
    format.bits = 16;
    format.extension = ".wav";
    std::vector<float> samples(4800, 0.25f);
    audio::AudioWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, format, 1, {}, error)) << error;
    ASSERT_TRUE(writer.write(samples.data(), 4800));
    ASSERT_TRUE(writer.commit(error)) << error; // which reads the file back
    audio::AudioReader reader;
    ASSERT_TRUE(reader.open(path, {}, error)) << error;
    EXPECT_EQ(reader.read(samples.data(), 4800, error), 4800);

    EXPECT_EQ(av_log_get_level(), AV_LOG_ERROR);
    std::error_code ec;
    fs::remove_all(folder, ec);
}
} // namespace
