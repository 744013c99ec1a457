// SPDX-License-Identifier: AGPL-3.0-or-later
// The output each input gets: its name first (from the input's name and the options alone),
// then its encoder, depth, bit rate and rate once the input is known, or a refusal with its
// reason.
#include "tools/audiofile/OutputFormat.h"

#include <gtest/gtest.h>

namespace
{
using namespace quillon::audio;

// Builds a two-channel input. Passing 0 bits marks it lossy, which is how the aac, mp3 and video
// inputs below are made; any nonzero depth makes it lossless.
AudioInfo input(const char* codec, const char* container, int rate, int bits, bool isFloat = false,
                std::int64_t bitRate = 0, bool video = false)
{
    AudioInfo info;
    info.codec = codec;
    info.container = container;
    info.rate = rate;
    // Both the channel count and the source channel count are 2 in every input built here, so no
    // case changes the layout.
    info.channels = info.sourceChannels = 2;
    info.bits = bits;
    info.isFloat = isFloat;
    info.lossy = bits == 0;
    // Bit rate in bits per second; the expected kbps in the table are compared against it.
    info.bitRate = bitRate;
    info.hasVideo = video;
    return info;
}

// Aggregate order must match OutputRequest's fields; the fourth is always 0 here. An empty format
// leaves the choice to the input.
OutputRequest ask(const char* format, int bits = 0, int kbps = 0, bool audioOnly = false)
{
    return { format, bits, kbps, 0, audioOnly };
}

// One table row: the input and the options, then the expected extension and choice. An empty
// encoder means a refusal is expected, and then only refusal is checked.
struct FormatCase
{
    const char* name;
    const char* inputName;
    AudioInfo input;
    OutputRequest request;
    const char* extension;
    const char* muxer;
    const char* encoder; // "": refused
    int bits;
    bool isFloat;
    int kbps;
    int rate;
    bool keepVideo;
    // Matched with find, so it need only be a fragment of the error, such as "in a .webm file".
    const char* refusal;
};

class OutputFormatChoice : public testing::TestWithParam<FormatCase>
{};

TEST_P(OutputFormatChoice, FollowsTheInputAndTheOptions)
{
    const auto& c = GetParam();
    // The extension comes from the input's name and the request alone, and is then handed to
    // chooseOutputFormat, which still may refuse it.
    const auto extension = outputExtension(c.inputName, c.request);
    EXPECT_EQ(extension, c.extension);
    OutputFormat format;
    std::string error;
    const bool ok = chooseOutputFormat(c.input, extension, c.request, format, error);
    if (*c.encoder == '\0')
    {
        EXPECT_FALSE(ok);
        // The full error is streamed so a wrong message shows in the failure output.
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        return;
    }
    // ASSERT stops the test here, so the field checks never run against a format that was not
    // filled.
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(format.muxer, c.muxer);
    EXPECT_EQ(format.encoder, c.encoder);
    EXPECT_EQ(format.bits, c.bits);
    EXPECT_EQ(format.isFloat, c.isFloat);
    // With no kbps asked, the expected values differ by encoder: opus 64, vorbis 128 and mp3 128;
    // lossless encoders expect 0.
    EXPECT_EQ(format.bitrateKbps, c.kbps);
    EXPECT_EQ(format.rate, c.rate);
    EXPECT_EQ(format.keepVideo, c.keepVideo);
}

const AudioInfo wav24 = input("pcm_s24le", "wav", 44100, 24);
// The reported 127800 bps is expected as 128 kbps when the same codec is kept.
const AudioInfo aac = input("aac", "mov,mp4,m4a,3gp,3g2,mj2", 44100, 0, false, 127800);
const AudioInfo mp3 = input("mp3", "mp3", 44100, 0, false, 128000);
// A video input at 48000 Hz: with no format it keeps .mp4 and its video, while audioOnly or any
// named format drops the video.
const AudioInfo video = input("aac", "mov,mp4,m4a,3gp,3g2,mj2", 48000, 0, false, 96000, true);

// Each row's name becomes the test's name, so names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Level, OutputFormatChoice,
    testing::Values(FormatCase { "WavKeepsItsDepth", "talk.wav", wav24, ask(""), ".wav", "wav", "pcm_s24le", 24, false,
                                 0, 44100, false, "" },
                    FormatCase { "WavOfEightBitsStaysUnsigned", "old.wav", input("pcm_u8", "wav", 8000, 8), ask(""),
                                 ".wav", "wav", "pcm_u8", 8, false, 0, 8000, false, "" },
                    FormatCase { "ThirtyTwoBitsAreFloat", "talk.WAV", input("pcm_s16le", "wav", 48000, 16), ask("", 32),
                                 ".WAV", "wav", "pcm_f32le", 32, true, 0, 48000, false, "" },
                    FormatCase { "AiffIsBigEndian", "talk.aiff", input("pcm_s16be", "aiff", 48000, 16), ask(""),
                                 ".aiff", "aiff", "pcm_s16be", 16, false, 0, 48000, false, "" },
                    FormatCase { "FloatInputToFlacIs24Bits", "talk.wav", input("pcm_f32le", "wav", 48000, 32, true),
                                 ask("flac"), ".flac", "flac", "flac", 24, false, 0, 48000, false, "" },
                    FormatCase { "FlacRefusesThirtyTwoBits", "talk.flac", input("flac", "flac", 48000, 24), ask("", 32),
                                 ".flac", "", "", 0, false, 0, 0, false, "FLAC holds 16 or 24 bits, not 32" },
                    FormatCase { "LossyInputBecomesFlac", "call.m4a", aac, ask(""), ".flac", "flac", "flac", 24, false,
                                 0, 44100, false, "" },
                    FormatCase { "SameKeepsCodecAndBitRate", "call.m4a", aac, ask("same"), ".m4a", "ipod", "aac", 0,
                                 false, 128, 44100, false, "" },
                    FormatCase { "SameMp3GoesThroughLame", "talk.mp3", mp3, ask("same"), ".mp3", "mp3", "libmp3lame", 0,
                                 false, 128, 44100, false, "" },
                    FormatCase { "AacAtTheBitRateAsked", "talk.flac", input("flac", "flac", 44100, 16),
                                 ask("aac", 0, 96), ".m4a", "ipod", "aac", 0, false, 96, 44100, false, "" },
                    FormatCase { "OpusAt48kHz", "talk.mp3", mp3, ask("opus"), ".opus", "ogg", "libopus", 0, false, 64,
                                 48000, false, "" },
                    FormatCase { "VorbisInOgg", "talk.wav", wav24, ask("vorbis"), ".ogg", "ogg", "libvorbis", 0, false,
                                 128, 44100, false, "" },
                    FormatCase { "LossyHasNoDepth", "talk.mp3", mp3, ask("mp3", 16), ".mp3", "", "", 0, false, 0, 0,
                                 false, "--bits is for WAV, AIFF, FLAC and ALAC" },
                    FormatCase { "VideoKeepsContainerCodecAndVideo", "episode.mp4", video, ask(""), ".mp4", "mp4",
                                 "aac", 0, false, 96, 48000, true, "" },
                    FormatCase { "VideoAudioOnlyIsFlac", "episode.mp4", video, ask("", 0, 0, true), ".flac", "flac",
                                 "flac", 24, false, 0, 48000, false, "" },
                    FormatCase { "VideoWithAFormatIsAudioOnly", "episode.mp4", video, ask("mp3"), ".mp3", "mp3",
                                 "libmp3lame", 0, false, 128, 48000, false, "" },
                    FormatCase { "WebmHoldsNoAac", "episode.webm",
                                 input("aac", "matroska,webm", 48000, 0, false, 96000, true), ask(""), ".webm", "", "",
                                 0, false, 0, 0, false, "in a .webm file" },
                    FormatCase { "LosslessInVideoStaysLossless", "take.mkv",
                                 input("alac", "matroska,webm", 48000, 24, false, 0, true), ask(""), ".mkv", "matroska",
                                 "alac", 24, false, 0, 48000, true, "" }),
    [](const auto& row) { return std::string(row.param.name); });

// Upper-case extensions count, as "b.FLAC" shows, and a name with no dot is not media.
TEST(Level, MediaExtensionsAreReadOthersNoted)
{
    for (const char* name : { "a.wav", "b.FLAC", "c.m4a", "d.mp4", "e.webm", "f.opus", "g.wma", "h.mkv", "i.aac" })
        EXPECT_TRUE(isMediaExtension(name)) << name;
    for (const char* name : { "notes.txt", "cover.jpg", "show.pdf", "noextension" })
        EXPECT_FALSE(isMediaExtension(name)) << name;
}

} // namespace
