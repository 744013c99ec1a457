// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/audiofile/Av.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <vector>

namespace quillon::audio::av
{
namespace
{
// Formats whose files name other files or streams to read: a playlist, a composition or a
// session. From a stranger such a file could name any file of ours, so a file is read as
// itself alone, and through no protocol but the file's own.
constexpr std::array<const char*, 8> readsOtherFiles { "concat", "dash", "hls", "imf", "rtp", "rtsp", "sap", "sdp" };

bool readsOthers(const char* demuxer)
{
    return std::any_of(readsOtherFiles.begin(), readsOtherFiles.end(),
                       [&](const char* name) { return std::strcmp(name, demuxer) == 0; });
}

// Every demuxer FFmpeg has but those, as its format_whitelist.
const std::string& ownFilesOnly()
{
    static const std::string list = []
    {
        std::string names;
        void* at = nullptr;
        while (const AVInputFormat* f = av_demuxer_iterate(&at))
            if (!readsOthers(f->name))
                names += (names.empty() ? "" : ",") + std::string(f->name);
        return names;
    }();
    return list;
}

// The demuxer FFmpeg would take the file's first bytes for, if it is one of those.
const char* otherFilesFormat(const std::string& path)
{
    std::vector<unsigned char> start(4096 + AVPROBE_PADDING_SIZE, 0);
    std::ifstream file(path, std::ios::binary);
    file.read(reinterpret_cast<char*>(start.data()), 4096);
    AVProbeData probe { path.c_str(), start.data(), static_cast<int>(file.gcount()), "" };
    const AVInputFormat* format = av_probe_input_format(&probe, 1);
    return format != nullptr && readsOthers(format->name) ? format->name : nullptr;
}
} // namespace

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

Input openInput(const std::string& path, std::string& error)
{
    AVDictionary* options = nullptr;
    int result = av_dict_set(&options, "format_whitelist", ownFilesOnly().c_str(), 0);
    if (result >= 0)
        result = av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext* raw = nullptr;
    if (result >= 0)
        result = avformat_open_input(&raw, ("file:" + path).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (result < 0)
    {
        const char* other = result == AVERROR(EINVAL) ? otherFilesFormat(path) : nullptr;
        error = other != nullptr ? std::string("it names other files to read, as ") + other + " does; they are not read"
                                 : errorText(result);
        return nullptr;
    }
    Input input(raw);
    if ((result = avformat_find_stream_info(input.get(), nullptr)) < 0)
    {
        error = errorText(result);
        return nullptr;
    }
    return input;
}

} // namespace quillon::audio::av
