// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/audiofile/CopiedStreams.h"

#include "tools/audiofile/Credible.h"
#include "tools/audiofile/Paths.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace quillon::audio
{
namespace
{
// Tags that describe the old file rather than the recording: its container's brands, the
// encoder, the encoder's gapless padding, and loudness or gain tags that the levelling made
// wrong. (A stream's language goes with the stream, not into the file's tags.)
bool describesTheOldFile(const char* key)
{
    static const std::array<const char*, 9> names { "encoder",           "major_brand",  "minor_version",
                                                    "compatible_brands", "handler_name", "vendor_id",
                                                    "itunsmpb",          "itunnorm",     "language" };
    const auto k = lowerCase(key);
    return std::find(names.begin(), names.end(), k) != names.end() || k.rfind("replaygain_", 0) == 0
        || k.rfind("r128_", 0) == 0;
}

// An AVERROR code, or 0 when every tag was copied.
int copyTags(const AVDictionary* from, AVDictionary** to)
{
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(from, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr)
        if (!describesTheOldFile(entry->key))
            if (const int result = av_dict_set(to, entry->key, entry->value, AV_DICT_DONT_OVERWRITE); result < 0)
                return result;
    return 0;
}

// A chapter's place as its file gives it, in seconds; false where it gives none credible (a
// damaged chapter is left out rather than put somewhere).
bool chapterStart(const AVChapter& chapter, double& seconds)
{
    if (chapter.time_base.num <= 0 || chapter.time_base.den <= 0 || chapter.start < 0)
        return false;
    const double start = static_cast<double>(chapter.start) * av_q2d(chapter.time_base);
    seconds = credible::seconds(start);
    return seconds == start;
}

// FFmpeg's FLAC muxer writes no chapters of its own; the Vorbis comments' chapter fields
// ("CHAPTER001=00:00:03.000", "CHAPTER001NAME=Main"), which its demuxer reads back as
// chapters, carry them.
int addChapterComment(AVDictionary*& metadata, int number, double seconds, const AVChapter& chapter)
{
    const auto ms = static_cast<long long>(std::llround(seconds * 1000.0));
    char key[32], value[48];
    std::snprintf(key, sizeof key, "CHAPTER%03d", number);
    std::snprintf(value, sizeof value, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    int result = av_dict_set(&metadata, key, value, 0);
    if (const auto* title = av_dict_get(chapter.metadata, "title", nullptr, 0); title != nullptr && result >= 0)
        result = av_dict_set(&metadata, (std::string(key) + "NAME").c_str(), title->value, 0);
    return result;
}

// A copy of the chapter on the output, as FFmpeg's command-line tool grows a context's list.
int addChapter(AVFormatContext& output, const AVChapter& in)
{
    auto* out = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
    if (out == nullptr)
        return AVERROR(ENOMEM);
    out->id = in.id;
    out->time_base = in.time_base;
    out->start = in.start;
    out->end = in.end;
    auto count = static_cast<int>(output.nb_chapters);
    int result = av_dict_copy(&out->metadata, in.metadata, 0);
    if (result >= 0)
        result = av_dynarray_add_nofree(&output.chapters, &count, out);
    if (result < 0)
    {
        av_dict_free(&out->metadata);
        av_free(out);
        return result;
    }
    output.nb_chapters = static_cast<unsigned>(count);
    return 0;
}

bool isCoverArt(const AVStream& s) { return (s.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

// The muxers that keep a picture as cover art (FFmpeg's codec query cannot tell: it answers
// "unknown" for most of them). Ogg and WAV hold none; Matroska would make it a video track.
bool holdsCoverArt(const AVOutputFormat& muxer)
{
    static const std::array<const char*, 6> names { "mp3", "flac", "ipod", "mp4", "mov", "aiff" };
    return std::find_if(names.begin(), names.end(), [&](const char* n) { return std::string(n) == muxer.name; })
        != names.end();
}
} // namespace

bool CopiedStreams::open(const Carry& carry, std::string& error)
{
    source = av::openInput(carry.from.string(), error);
    if (source == nullptr)
    {
        error = "cannot read " + carry.from.filename().string() + " again: " + error;
        return false;
    }
    audioStream = carry.audioStream;
    packet.reset(av_packet_alloc());
    if (packet == nullptr || audioStream >= static_cast<int>(source->nb_streams))
    {
        error = "cannot read " + carry.from.filename().string()
            + " again: " + (packet == nullptr ? av::errorText(AVERROR(ENOMEM)) : "its streams are not those it had");
        source.reset();
        return false;
    }
    return true;
}

bool CopiedStreams::addStreams(AVFormatContext& output, bool video, bool metadata,
                               const std::function<bool()>& addAudio, std::string& error)
{
    target.assign(source->nb_streams, -1);
    for (unsigned i = 0; i < source->nb_streams; ++i)
    {
        AVStream* in = source->streams[i];
        if (static_cast<int>(i) == audioStream)
        {
            in->discard = AVDISCARD_ALL; // its new audio comes from the encoder
            if (!addAudio())
                return false;
            continue;
        }
        const auto type = in->codecpar->codec_type;
        const bool wanted = isCoverArt(*in) ? metadata && holdsCoverArt(*output.oformat)
                                            : video && (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_SUBTITLE)
                && avformat_query_codec(output.oformat, in->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 0;
        if (!wanted)
        {
            in->discard = AVDISCARD_ALL;
            continue;
        }
        AVStream* out = avformat_new_stream(&output, nullptr);
        const int result = out == nullptr ? AVERROR(ENOMEM) : avcodec_parameters_copy(out->codecpar, in->codecpar);
        if (result < 0 || av_dict_copy(&out->metadata, in->metadata, 0) < 0)
        {
            error =
                "cannot copy stream " + std::to_string(i) + ": " + av::errorText(result < 0 ? result : AVERROR(ENOMEM));
            return false;
        }
        out->codecpar->codec_tag = 0; // the muxer's own tag for the codec
        out->time_base = in->time_base;
        out->avg_frame_rate = in->avg_frame_rate;
        out->r_frame_rate = in->r_frame_rate;
        out->sample_aspect_ratio = in->sample_aspect_ratio;
        out->disposition = in->disposition;
        target[i] = out->index;
    }
    if (audioStream < 0 && !addAudio())
        return false;
    // Nothing to copy: the input need not be read again.
    ended = std::all_of(target.begin(), target.end(), [](int t) { return t < 0; });
    return true;
}

int CopiedStreams::copyMetadata(AVFormatContext& output, AVStream& audio) const
{
    int result = copyTags(source->metadata, &output.metadata);
    if (audioStream >= 0 && result >= 0)
    {
        const AVDictionary* tags = source->streams[audioStream]->metadata;
        result = copyTags(tags, &output.metadata);
        if (const auto* language = av_dict_get(tags, "language", nullptr, 0); language != nullptr && result >= 0)
            result = av_dict_set(&audio.metadata, "language", language->value, 0);
    }
    if (std::string(output.oformat->name) == "ogg" && result >= 0)
        result = copyTags(output.metadata, &audio.metadata);
    const bool flac = std::string(output.oformat->name) == "flac";
    int number = 0;
    for (unsigned i = 0; i < source->nb_chapters && result >= 0; ++i)
    {
        const AVChapter& in = *source->chapters[i];
        double seconds = 0.0;
        if (chapterStart(in, seconds))
            result = flac ? addChapterComment(output.metadata, ++number, seconds, in) : addChapter(output, in);
    }
    return std::min(result, 0);
}

int CopiedStreams::writeUpTo(AVFormatContext& output, double seconds)
{
    while (!ended)
    {
        if (!pending)
        {
            const int result = av_read_frame(source.get(), packet.get());
            if (result == AVERROR_EOF)
            {
                ended = true;
                break;
            }
            if (result < 0)
                return result;
            // A stream the container added while it was read has no place in the output.
            if (!credible::isStream(packet->stream_index, static_cast<std::int64_t>(target.size()))
                || target[static_cast<size_t>(packet->stream_index)] < 0)
            {
                av_packet_unref(packet.get());
                continue;
            }
            pending = true;
        }
        const AVStream* in = source->streams[packet->stream_index];
        const auto stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
        if (stamp != AV_NOPTS_VALUE && static_cast<double>(stamp) * av_q2d(in->time_base) > seconds)
            break;
        AVStream* out = output.streams[target[static_cast<size_t>(packet->stream_index)]];
        av_packet_rescale_ts(packet.get(), in->time_base, out->time_base);
        packet->stream_index = out->index;
        packet->pos = -1;
        pending = false;
        const int result = av_interleaved_write_frame(&output, packet.get());
        if (result < 0)
            return result;
    }
    return 0;
}

} // namespace quillon::audio
