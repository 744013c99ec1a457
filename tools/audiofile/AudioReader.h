// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quillon::audio
{

// What a file holds, as far as the tools care: the audio stream they read and its neighbours.
struct AudioInfo
{
    int rate = 0;
    int channels = 0;         // as read(): 2 after a downmix
    int sourceChannels = 0;   // in the file
    std::int64_t frames = 0;  // the header's length, checked against the file; 0 when unknown
    bool exactLength = false; // the header counts samples (PCM, FLAC), rather than estimating
    int bits = 0;             // integer depth of lossless audio; 32 or 64 for float; 0 for lossy
    bool isFloat = false;
    bool lossy = false;
    std::int64_t bitRate = 0; // bits per second of the audio stream, where known
    std::string codec;        // FFmpeg's codec name: "flac", "aac", "pcm_s24le"
    std::string container;    // FFmpeg's demuxer name: "wav", "mov,mp4,m4a,3gp,3g2,mj2"
    int stream = 0;           // the audio stream's index in the file
    bool hasVideo = false;    // a moving-picture stream (cover art does not count)

    double seconds() const { return rate > 0 ? static_cast<double>(frames) / rate : 0.0; }
    std::string describe() const; // "24-bit FLAC, stereo, 44100 Hz, 3:12.5"
};

struct ReadOptions
{
    int stream = -1;      // the file's stream index; below 0: its first audio stream
    bool downmix = false; // more than two channels are mixed to stereo instead of refused
};

// An audio stream of any file FFmpeg reads, decoded to interleaved float samples (integer
// formats scaled to +-1). MP3 and Ogg Vorbis or Opus decode through libsndfile's decoders
// (mpg123, libvorbis, libopus), which read them to the same samples as every earlier release;
// everything else through FFmpeg's.
class AudioReader
{
public:
    AudioReader();
    AudioReader(const AudioReader&) = delete;
    AudioReader& operator=(const AudioReader&) = delete;
    ~AudioReader();

    // Opens the file and checks its header: refuses an empty file, a file with no audio
    // stream, a header that promises more audio than the file holds, and more than two
    // channels unless they are to be mixed down.
    bool open(const std::filesystem::path& path, const ReadOptions& options, std::string& error);
    // Up to `frames` interleaved frames; fewer only at the end. Sets `error` when the file
    // cannot be decoded on, or ends well before the length its header gives.
    std::int64_t read(float* interleaved, std::int64_t frames, std::string& error);

    const AudioInfo& info() const { return details; }
    // Where the first decoded sample sits in the file's timeline, in seconds (0 until read).
    double startSeconds() const;

    class Decoder;

private:
    AudioInfo details;
    std::unique_ptr<Decoder> decoder;
    std::int64_t position = 0;
};

// "3:12.5", or "1:02:03.4" past an hour.
std::string clockText(double seconds);

} // namespace quillon::audio
