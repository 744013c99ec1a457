// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/audiofile/AudioReader.h"

#include "tools/audiofile/Credible.h"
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
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0)
        return credible::frames(av_rescale_q(stream.duration, stream.time_base, AVRational { 1, rate }));
    if (input.duration != AV_NOPTS_VALUE && input.duration > 0)
        return credible::frames(av_rescale(input.duration, rate, AV_TIME_BASE));
    return 0;
}

// Containers whose header counts the samples of PCM or FLAC exactly; the others (Matroska's
// milliseconds, MP4's edit lists) give a length that may be off by a little either way.
bool countsSamples(const AudioInfo& info)
{
    const auto& c = info.container;
    return startsWith(info.codec, "pcm_") ? c == "wav" || c == "w64" || c == "aiff" || c == "caf"
                                          : info.codec == "flac" && c == "flac";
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

std::string Concealed::describe() const
{
    const auto plural = [](std::int64_t n, const char* word)
    { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); };
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", gapSeconds);
    std::string text;
    if (damagedPackets > 0)
        text = plural(damagedPackets, "damaged packet") + " concealed"
            + (damagedPackets == 1 ? " at " : ", the first at ") + clockText(firstDamageAt);
    if (gaps > 0)
        text += (text.empty() ? "" : "; ")
            + (gaps == 1 ? std::string("a gap of ") + seconds + " filled with silence at "
                         : plural(gaps, "gap") + " (" + seconds + " in all) filled with silence, the first at ")
            + clockText(firstGapAt);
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
    repairs = {};
    details.stream = stream->index;
    details.codec = avcodec_get_name(p.codec_id);
    details.container = input->iformat->name;
    for (unsigned i = 0; i < input->nb_streams; ++i)
        details.hasVideo = details.hasVideo
            || (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO
                && (input->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0);
    if (!credible::isRate(p.sample_rate) || !credible::isChannelCount(p.ch_layout.nb_channels))
    {
        error = "not a readable audio file (its header gives " + std::to_string(p.sample_rate) + " Hz and "
            + std::to_string(p.ch_layout.nb_channels) + " channels)";
        return false;
    }
    details.rate = p.sample_rate;
    details.sourceChannels = p.ch_layout.nb_channels;
    details.channels = options.downmix && details.sourceChannels > 2 ? 2 : details.sourceChannels;
    const auto* descriptor = avcodec_descriptor_get(p.codec_id);
    details.lossy = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSLESS) == 0;
    details.bits = details.lossy ? 0 : credible::bits(depthOf(p, details.isFloat));
    details.bitRate = credible::bitRate(p.bit_rate > 0 ? p.bit_rate : input->nb_streams == 1 ? input->bit_rate : 0);
    details.frames = headerFrames(*input, *stream, details.rate);
    details.exactLength = details.frames > 0 && countsSamples(details);
    if (details.exactLength && startsWith(details.codec, "pcm_")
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
        decoder = openFfmpegDecoder(std::move(input), details, options.downmix, repairs, error);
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
        error = cutShort            ? stopped + " (" + reason + ")"
            : repairs.mostlyDamaged ? reason
                                    : "corrupt: decoding failed at " + clockText(at) + " (" + reason + ")";
        return 0;
    }
    if (got < wanted && cutShort)
        error = stopped;
    return got;
}

} // namespace quillon::audio
