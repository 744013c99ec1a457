// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The two decoders behind AudioReader; only AudioReader.cpp picks between them.
#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/Av.h"

namespace quillon::audio
{

class AudioReader::Decoder
{
public:
    virtual ~Decoder() = default;
    // Up to `frames` frames; 0 at the end; below 0 with `error` set when decoding failed.
    virtual std::int64_t read(float* interleaved, std::int64_t frames, std::string& error) = 0;
    virtual double startSeconds() const { return 0.0; }
};

// libsndfile's reading of MP3 and Ogg; sets the rate and length libsndfile reads from the
// stream in `info`, where they are credible.
std::unique_ptr<AudioReader::Decoder> openSndfileDecoder(const std::filesystem::path& path, AudioInfo& info,
                                                         std::string& error);

// Whether libsndfile finds that a WAV or AIFF header promises more audio than the file holds,
// which FFmpeg's demuxers pass over in silence (they read what is there).
bool sndfileFindsHeaderPromisesMore(const std::filesystem::path& path);

// FFmpeg's decoder for `info.stream` of an opened input, which it keeps, giving `info.channels`
// (mixing down more than two when `downmix`); it counts what it conceals in `concealed`.
std::unique_ptr<AudioReader::Decoder> openFfmpegDecoder(av::Input input, const AudioInfo& info, bool downmix,
                                                        Concealed& concealed, std::string& error);

} // namespace quillon::audio
