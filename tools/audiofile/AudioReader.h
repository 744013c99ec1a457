// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quillon::audio
{

// What a file holds, as far as the tools care: the audio stream they read and its neighbours.
// Every number in it is credible (Credible.h): a caller may do arithmetic on it, print it or
// size memory by it.
struct AudioInfo
{
    int rate = 0;
    int channels = 0;         // as read(): 2 after a downmix
    int sourceChannels = 0;   // in the file
    std::int64_t frames = 0;  // the header's length, checked against the file; 0 when unknown
    bool exactLength = false; // the header counts samples (WAV, AIFF, FLAC), rather than estimating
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

// What the reader concealed in a damaged stream, as FFmpeg's own tools conceal it: packets the
// decoder refused (passed over) or decoded with damage concealed, and gaps in the stream's
// timestamps (where packets were lost), filled with silence so that the audio keeps its place.
struct Concealed
{
    std::int64_t damagedPackets = 0;
    double firstDamageAt = 0.0; // seconds into the audio
    std::int64_t gaps = 0;
    double gapSeconds = 0.0; // the silence filled in, in all
    double firstGapAt = 0.0;
    bool mostlyDamaged = false; // more than a tenth: the file failed

    bool any() const { return damagedPackets > 0 || gaps > 0; }
    // "1 damaged packet concealed at 0:12.3; a gap of 0.5 s filled with silence at 0:20.0"
    std::string describe() const;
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
    // stream, a header that promises more audio than the file holds or gives an incredible
    // rate or channel count. (More than two channels are refused by the leveller, unless they
    // are to be mixed down.)
    bool open(const std::filesystem::path& path, const ReadOptions& options, std::string& error);
    // Up to `frames` interleaved frames; fewer only at the end. Sets `error` when the file
    // cannot be decoded on, ends well before the length its header gives, or is mostly damage
    // (more than a tenth of its packets refused, or of its timeline filled with silence).
    std::int64_t read(float* interleaved, std::int64_t frames, std::string& error);

    const AudioInfo& info() const { return details; }
    // Where the first decoded sample sits in the file's timeline, in seconds (0 until read).
    double startSeconds() const;
    // What has been concealed so far; the whole file's once read() has reached its end.
    const Concealed& concealed() const { return repairs; }

    class Decoder;

private:
    AudioInfo details;
    Concealed repairs;
    std::unique_ptr<Decoder> decoder;
    std::int64_t position = 0;
};

// "3:12.5", or "1:02:03.4" past an hour.
std::string clockText(double seconds);

} // namespace quillon::audio
