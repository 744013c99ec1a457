// SPDX-License-Identifier: AGPL-3.0-or-later
// MP3 and Ogg through libsndfile, whose decoders (mpg123, libvorbis, libopus) give the samples
// that every earlier release levelled; FFmpeg's own MP3 and Vorbis decoders differ from them in
// the last bits.
#include "tools/audiofile/Credible.h"
#include "tools/audiofile/Decoders.h"

#include <sndfile.h>

#include <array>
#include <sstream>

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

// libsndfile fixes such a header and only logs it ("data : 96000 (should be 4000)").
bool sndfileFindsHeaderPromisesMore(const std::filesystem::path& path)
{
    SF_INFO sf {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sf);
    if (file == nullptr)
        return false;
    std::array<char, 16384> log {};
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    sf_close(file);
    std::istringstream lines(log.data());
    for (std::string line; std::getline(lines, line);)
    {
        const auto start = line.find_first_not_of(' ');
        if (start != std::string::npos && (line.compare(start, 4, "data") == 0 || line.compare(start, 4, "SSND") == 0)
            && line.find("(should be") != std::string::npos)
            return true;
    }
    return false;
}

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
    if (sf.channels != info.sourceChannels || !credible::isRate(sf.samplerate))
    {
        error = "not a readable audio file (its stream headers disagree)";
        return nullptr;
    }
    if (sf.frames == 0)
    {
        error = "no audio in it";
        return nullptr;
    }
    // The decoders report the length from the stream's own header. Where libsndfile does not
    // know it (it says so with the largest count it has), FFmpeg's estimate stands.
    const bool known = credible::frames(sf.frames) > 0;
    info.frames = known ? sf.frames : credible::frames(av_rescale(info.frames, sf.samplerate, info.rate));
    info.exactLength = known;
    info.rate = sf.samplerate;
    return decoder;
}

} // namespace quillon::audio
