// SPDX-License-Identifier: AGPL-3.0-or-later
// MP3 and Ogg through libsndfile, whose decoders (mpg123, libvorbis, libopus) give the samples
// that every earlier release levelled; FFmpeg's own MP3 and Vorbis decoders differ from them in
// the last bits.
#include "tools/audiofile/Decoders.h"

#include <sndfile.h>

namespace quillon::audio
{
namespace
{
class SndfileDecoder : public AudioReader::Decoder
{
public:
    explicit SndfileDecoder(SNDFILE* f) : file(f) {}
    ~SndfileDecoder() override { sf_close(file); }

    std::int64_t read(float* interleaved, std::int64_t frames, std::string& error) override
    {
        const auto got = sf_readf_float(file, interleaved, frames);
        if (got < frames && sf_error(file) != 0)
        {
            error = sf_strerror(file);
            return -1;
        }
        return got;
    }

private:
    SNDFILE* file;
};
} // namespace

std::unique_ptr<AudioReader::Decoder> openSndfileDecoder(const std::filesystem::path& path, AudioInfo& info,
                                                         std::string& error)
{
    SF_INFO sf {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sf);
    if (file == nullptr)
    {
        error = std::string("not a readable audio file (") + sf_strerror(nullptr) + ")";
        return nullptr;
    }
    auto decoder = std::make_unique<SndfileDecoder>(file);
    if (sf.channels != info.sourceChannels || sf.samplerate <= 0)
    {
        error = "not a readable audio file (its stream headers disagree)";
        return nullptr;
    }
    // The decoders report the length from the stream's own header.
    info.rate = sf.samplerate;
    info.frames = sf.frames > 0 ? sf.frames : 0;
    info.exactLength = true;
    return decoder;
}

} // namespace quillon::audio
