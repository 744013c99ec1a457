// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/audiofile/AudioReader.h"

#include "tools/audiofile/Decoders.h"
#include "tools/audiofile/Paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace quillon::audio
{
namespace fs = std::filesystem;

namespace
{
// A header that claims more than a month of audio is damaged, not long.
constexpr double longestCredibleSeconds = 30.0 * 24 * 3600;

bool startsWith(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

const AVStream* chooseStream(const AVFormatContext& input, int wanted, std::string& error)
{
    if (wanted >= 0)
    {
        if (wanted >= static_cast<int>(input.nb_streams))
        {
            error = "it has no stream " + std::to_string(wanted) + " (--stream; its streams are 0 to "
                + std::to_string(static_cast<int>(input.nb_streams) - 1) + ")";
            return nullptr;
        }
        const AVStream* s = input.streams[wanted];
        if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        {
            const char* type = av_get_media_type_string(s->codecpar->codec_type);
            error = "its stream " + std::to_string(wanted) + " is " + (type != nullptr ? type : "data")
                + ", not audio (--stream)";
            return nullptr;
        }
        return s;
    }
    for (unsigned i = 0; i < input.nb_streams; ++i)
        if (input.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            return input.streams[i];
    error = "no audio stream in it";
    return nullptr;
}

// The length the header gives, in frames at `rate`; 0 where it gives none or none credible.
std::int64_t headerFrames(const AVFormatContext& input, const AVStream& stream, int rate)
{
    std::int64_t frames = 0;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        frames = av_rescale_q(stream.duration, stream.time_base, AVRational { 1, rate });
    else if (input.duration != AV_NOPTS_VALUE && input.duration > 0)
        frames = av_rescale(input.duration, rate, AV_TIME_BASE);
    return frames > 0 && static_cast<double>(frames) / rate <= longestCredibleSeconds ? frames : 0;
}

int depthOf(const AVCodecParameters& p, bool& isFloat)
{
    const auto id = p.codec_id;
    isFloat = id == AV_CODEC_ID_PCM_F32LE || id == AV_CODEC_ID_PCM_F32BE || id == AV_CODEC_ID_PCM_F64LE
        || id == AV_CODEC_ID_PCM_F64BE;
    if (startsWith(avcodec_get_name(id), "pcm_"))
        return av_get_bits_per_sample(id);
    if (p.bits_per_raw_sample > 0)
        return p.bits_per_raw_sample;
    return p.format == AV_SAMPLE_FMT_S16 || p.format == AV_SAMPLE_FMT_S16P ? 16 : 24;
}

std::string formatName(const AudioInfo& info)
{
    const auto& c = info.codec;
    if (startsWith(c, "pcm_"))
        return startsWith(info.container, "wav") ? "WAV" : startsWith(info.container, "aiff") ? "AIFF" : "PCM";
    if (c == "vorbis")
        return startsWith(info.container, "ogg") ? "Ogg Vorbis" : "Vorbis";
    if (c == "flac" || c == "mp3" || c == "aac" || c == "alac")
        return c == "mp3" ? "MP3" : c == "aac" ? "AAC" : c == "alac" ? "ALAC" : "FLAC";
    if (c == "opus")
        return "Opus";
    const auto* descriptor = avcodec_descriptor_get_by_name(c.c_str());
    return descriptor != nullptr && descriptor->long_name != nullptr ? descriptor->long_name : c;
}

std::string channelWord(int channels)
{
    return channels == 1 ? "mono" : channels == 2 ? "stereo" : std::to_string(channels) + " channels";
}
} // namespace

std::string clockText(double seconds)
{
    const auto whole = static_cast<long long>(std::max(0.0, seconds));
    const double rest = std::max(0.0, seconds) - static_cast<double>(whole / 60 * 60);
    char text[48];
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%04.1f", whole / 3600, whole / 60 % 60, rest);
    else
        std::snprintf(text, sizeof text, "%lld:%04.1f", whole / 60, rest);
    return text;
}

std::string AudioInfo::describe() const
{
    std::string depth;
    if (!lossy && bits > 0)
        depth = std::to_string(bits) + "-bit " + (isFloat ? "float " : "");
    std::string text = depth + formatName(*this) + (hasVideo ? " with video" : "") + ", " + channelWord(sourceChannels)
        + (channels != sourceChannels ? " mixed to stereo" : "") + ", " + std::to_string(rate) + " Hz";
    if (frames > 0)
        text += ", " + clockText(seconds());
    return text;
}

AudioReader::AudioReader() = default;
AudioReader::~AudioReader() = default;

bool AudioReader::open(const fs::path& path, const ReadOptions& options, std::string& error)
{
    std::error_code ec;
    const auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
    if (fs::is_regular_file(path, ec) && size == 0)
    {
        error = "empty file";
        return false;
    }
    if (access(path.c_str(), R_OK) != 0)
    {
        error = "cannot read it: " + systemError(errno);
        return false;
    }
    std::string reason;
    auto input = av::openInput(path.string(), reason);
    if (input == nullptr)
    {
        error = "not a readable audio file (" + reason + ")";
        return false;
    }
    const AVStream* stream = chooseStream(*input, options.stream, error);
    if (stream == nullptr)
        return false;
    const AVCodecParameters& p = *stream->codecpar;
    details = {};
    details.stream = stream->index;
    details.codec = avcodec_get_name(p.codec_id);
    details.container = input->iformat->name;
    details.rate = p.sample_rate;
    details.sourceChannels = p.ch_layout.nb_channels;
    details.channels = options.downmix && details.sourceChannels > 2 ? 2 : details.sourceChannels;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        details.hasVideo = details.hasVideo
            || (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
                && (input->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0);
    if (details.rate < 1 || details.rate > 1536000 || details.sourceChannels < 1)
    {
        error = "not a readable audio file (its header gives " + std::to_string(details.rate) + " Hz and "
            + std::to_string(details.sourceChannels) + " channels)";
        return false;
    }
    const auto* descriptor = avcodec_descriptor_get(p.codec_id);
    details.lossy = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSLESS) == 0;
    details.bits = details.lossy ? 0 : depthOf(p, details.isFloat);
    details.bitRate = p.bit_rate > 0 ? p.bit_rate
        : input->nb_streams == 1     ? std::max<std::int64_t>(0, input->bit_rate)
                                     : 0;
    details.frames = headerFrames(*input, *stream, details.rate);
    details.exactLength = details.frames > 0 && (startsWith(details.codec, "pcm_") || details.codec == "flac");
    if (startsWith(details.codec, "pcm_")
        && ((p.block_align > 0 && static_cast<double>(details.frames) * p.block_align > static_cast<double>(size))
            || sndfileFindsHeaderPromisesMore(path)))
    {
        error = "cut short: its header promises more audio than the file holds";
        return false;
    }

    const bool oldFormat = (details.codec == "mp3" && details.container == "mp3")
        || (details.container == "ogg" && (details.codec == "vorbis" || details.codec == "opus"));
    if (oldFormat && details.channels == details.sourceChannels)
    {
        input.reset();
        decoder = openSndfileDecoder(path, details, error);
    }
    else
        decoder = openFfmpegDecoder(std::move(input), details, options.downmix, error);
    if (decoder != nullptr && details.frames == 0 && details.exactLength)
    {
        error = "no audio in it";
        decoder.reset();
    }
    position = 0;
    return decoder != nullptr;
}

double AudioReader::startSeconds() const { return decoder != nullptr ? decoder->startSeconds() : 0.0; }

std::int64_t AudioReader::read(float* interleaved, std::int64_t frames, std::string& error)
{
    // A header that counts its samples is read to that count, no further.
    const auto wanted = details.exactLength ? std::min(frames, details.frames - position) : frames;
    if (wanted <= 0 || decoder == nullptr)
        return 0;
    std::string reason;
    const auto got = decoder->read(interleaved, wanted, reason);
    position += std::max<std::int64_t>(0, got);
    const double at = static_cast<double>(position) / details.rate;
    // A length the container estimates may be off by a little (a tenth of a second, or 2 %); a
    // file that stops short of that is damaged.
    const std::int64_t slack = details.exactLength ? 0 : std::max<std::int64_t>(details.rate / 10, details.frames / 50);
    const bool cutShort = position + slack < details.frames;
    const auto stopped =
        "cut short or corrupt: decoding stopped at " + clockText(at) + " of " + clockText(details.seconds());
    if (got < 0)
    {
        error = (cutShort ? stopped : "corrupt: decoding failed at " + clockText(at)) + " (" + reason + ")";
        return 0;
    }
    if (got < wanted && cutShort)
        error = stopped;
    return got;
}

} // namespace quillon::audio
