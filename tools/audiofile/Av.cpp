// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/audiofile/Av.h"

extern "C" {
#include <libavutil/error.h>
}

namespace quillon::audio::av
{

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

Input openInput(const std::string& path, std::string& error)
{
    AVFormatContext* raw = nullptr;
    int result = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (result < 0)
    {
        error = errorText(result);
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
