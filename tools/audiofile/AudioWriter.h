// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/audiofile/OutputFormat.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace quillon::audio
{

// What an output takes over from the file its audio came from, besides the audio.
struct Carry
{
    std::filesystem::path from; // empty: nothing
    int audioStream = -1;       // the input's stream that the new audio replaces
    bool metadata = true;       // tags, cover art and chapters, as far as the output can hold them
    double audioStart = 0.0;    // where the input's first decoded sample sits, in seconds
};

// Writes an audio file through FFmpeg's encoders and muxers into a temporary of its own, which
// tools/files/PublishedFile.h puts at `target` by what is there (a rename over a regular file,
// the bytes into a device or FIFO, a refusal for a link). finish() completes it and checks that
// it reads back whole, still unpublished, so that a caller can measure it before accepting it;
// publish() then puts it at `target`. Anything else (a failed write, abandon(), destruction)
// removes it. Integer samples are rounded and clipped as the tools always wrote them
// (SampleConversion.h). With a Carry, the input's tags, cover art and chapters go into the
// output's own tag system, and with OutputFormat::keepVideo its video packets are copied
// untouched beside the new audio.
class AudioWriter
{
public:
    AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;
    ~AudioWriter();

    bool open(const std::filesystem::path& target, const OutputFormat& format, int channels, const Carry& carry,
              std::string& error);
    bool write(const float* interleaved, std::int64_t frames); // false once anything failed
    bool finish(std::string& error);                           // drained, trailer written, read back complete
    const std::filesystem::path& finished() const;             // the finished file, until published; else empty
    bool publish(std::string& error);                          // the finished file at its final name
    bool commit(std::string& error);                           // finish() then publish()
    void abandon();

    struct State;

private:
    std::unique_ptr<State> state;
};

} // namespace quillon::audio
