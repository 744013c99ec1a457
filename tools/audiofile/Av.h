// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// FFmpeg's C objects with owners, and its error codes as text.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <memory>
#include <string>

namespace quillon::audio::av
{

struct CloseInput
{
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct FreeCodec
{
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FreePacket
{
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeFrame
{
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

using Input = std::unique_ptr<AVFormatContext, CloseInput>;
using Codec = std::unique_ptr<AVCodecContext, FreeCodec>;
using Packet = std::unique_ptr<AVPacket, FreePacket>;
using Frame = std::unique_ptr<AVFrame, FreeFrame>;

// "Invalid data found when processing input" for an AVERROR code.
std::string errorText(int code);

// Opens a file for demuxing and reads its streams' parameters; nullptr with the reason.
Input openInput(const std::string& path, std::string& error);

} // namespace quillon::audio::av
