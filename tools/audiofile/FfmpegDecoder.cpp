// SPDX-License-Identifier: AGPL-3.0-or-later
// Every other audio stream through FFmpeg's decoders, its samples converted to float as
// libsndfile converts them (integers scaled by a power of two: exact).
#include "tools/audiofile/Decoders.h"
#include "tools/audiofile/SampleConversion.h"

extern "C" {
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <vector>

namespace quillon::audio
{
namespace
{
struct FreeMixer
{
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// Frames [from, from + n) of a decoded frame, interleaved into `out`, each sample through `toFloat`.
template <typename Sample, typename ToFloat>
void interleave(const AVFrame& frame, bool planar, int from, int n, float* out, ToFloat toFloat)
{
    const int channels = frame.ch_layout.nb_channels;
    for (int ch = 0; ch < channels; ++ch)
    {
        const auto* x = reinterpret_cast<const Sample*>(frame.extended_data[planar ? ch : 0]);
        const int first = planar ? from : from * channels + ch, stride = planar ? 1 : channels;
        for (int i = 0; i < n; ++i)
            out[i * channels + ch] = toFloat(x[first + i * stride]);
    }
}

bool convert(const AVFrame& frame, int from, int n, float* out)
{
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    switch (av_get_packed_sample_fmt(format))
    {
    case AV_SAMPLE_FMT_U8:
        interleave<uint8_t>(frame, planar, from, n, out,
                            [](uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) * (1.0f / 128.0f); });
        return true;
    case AV_SAMPLE_FMT_S16:
        interleave<int16_t>(frame, planar, from, n, out,
                            [](int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); });
        return true;
    case AV_SAMPLE_FMT_S32:
        interleave<int32_t>(frame, planar, from, n, out, fromInteger32);
        return true;
    case AV_SAMPLE_FMT_FLT:
        interleave<float>(frame, planar, from, n, out, [](float x) { return x; });
        return true;
    case AV_SAMPLE_FMT_DBL:
        interleave<double>(frame, planar, from, n, out, [](double x) { return static_cast<float>(x); });
        return true;
    default:
        return false;
    }
}

class FfmpegDecoder : public AudioReader::Decoder
{
public:
    FfmpegDecoder(av::Input in, int streamIndex) : input(std::move(in)), stream(streamIndex) {}

    bool open(bool downmix, std::string& error)
    {
        // Only the audio stream is read: the demuxer skips the others' packets.
        for (unsigned i = 0; i < input->nb_streams; ++i)
            if (static_cast<int>(i) != stream)
                input->streams[i]->discard = AVDISCARD_ALL;
        const AVCodecParameters* parameters = input->streams[stream]->codecpar;
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        if (codec == nullptr)
        {
            error = std::string("no decoder for its ") + avcodec_get_name(parameters->codec_id) + " audio";
            return false;
        }
        context.reset(avcodec_alloc_context3(codec));
        int result = avcodec_parameters_to_context(context.get(), parameters);
        context->pkt_timebase = input->streams[stream]->time_base;
        // libopus's own decoder gives float when asked; FFmpeg's default for it is 16 bits.
        context->request_sample_fmt = AV_SAMPLE_FMT_FLT;
        if (result < 0 || (result = avcodec_open2(context.get(), codec, nullptr)) < 0)
        {
            error = "cannot decode its audio: " + av::errorText(result);
            return false;
        }
        packet.reset(av_packet_alloc());
        frame.reset(av_frame_alloc());
        if (downmix && parameters->ch_layout.nb_channels > 2)
            mixer.reset(swr_alloc());
        return true;
    }

    std::int64_t read(float* out, std::int64_t frames, std::string& error) override
    {
        const int channels = mixer ? 2 : context->ch_layout.nb_channels;
        std::int64_t done = 0;
        while (done < frames)
        {
            if (offset >= frame->nb_samples && !nextFrame(error))
                return error.empty() ? done : -1;
            const int n = static_cast<int>(std::min<std::int64_t>(frames - done, frame->nb_samples - offset));
            if (!(mixer ? mix(offset, n, out + done * channels, error)
                        : convert(*frame, offset, n, out + done * channels)))
            {
                if (error.empty())
                    error = std::string("its samples are in a form this tool does not read (")
                        + av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)) + ")";
                return -1;
            }
            offset += n;
            done += n;
        }
        return done;
    }

    double startSeconds() const override { return start; }

private:
    bool nextFrame(std::string& error)
    {
        av_frame_unref(frame.get());
        offset = 0;
        for (;;)
        {
            int result = avcodec_receive_frame(context.get(), frame.get());
            if (result == 0)
            {
                if (!started && frame->best_effort_timestamp != AV_NOPTS_VALUE)
                    start = static_cast<double>(frame->best_effort_timestamp) * av_q2d(context->pkt_timebase);
                started = true;
                if (frame->ch_layout.nb_channels != context->ch_layout.nb_channels
                    || frame->sample_rate != context->sample_rate)
                {
                    error = "its audio changes its channels or sample rate part way";
                    return false;
                }
                return frame->nb_samples > 0 || nextFrame(error);
            }
            if (result == AVERROR_EOF)
                return false;
            if (result != AVERROR(EAGAIN))
            {
                error = av::errorText(result);
                return false;
            }
            result = av_read_frame(input.get(), packet.get());
            if (result == AVERROR_EOF)
            {
                // The end of the file: the decoder gives what it holds, then ends.
                if ((result = avcodec_send_packet(context.get(), nullptr)) < 0 && result != AVERROR_EOF)
                {
                    error = av::errorText(result);
                    return false;
                }
                continue;
            }
            if (result < 0)
            {
                error = av::errorText(result);
                return false;
            }
            if (packet->stream_index == stream)
                result = avcodec_send_packet(context.get(), packet.get());
            av_packet_unref(packet.get());
            if (result < 0 && result != AVERROR(EAGAIN))
            {
                error = av::errorText(result);
                return false;
            }
        }
    }

    // More than two channels to stereo, with the standard matrix (centre and surrounds at -3 dB,
    // no LFE), scaled so that it cannot clip.
    bool mix(int from, int n, float* out, std::string& error)
    {
        if (!mixerReady)
        {
            AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
            AVChannelLayout in {};
            if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&in, frame->ch_layout.nb_channels);
            else
                av_channel_layout_copy(&in, &frame->ch_layout);
            SwrContext* raw = mixer.release();
            const int made =
                swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, frame->sample_rate, &in,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
            mixer.reset(raw);
            av_channel_layout_uninit(&in);
            const int ready = made < 0 ? made : swr_init(mixer.get());
            if (ready < 0)
            {
                error = "cannot mix its channels down: " + av::errorText(ready);
                return false;
            }
            mixerReady = true;
        }
        const int bytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
        const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format)) != 0;
        const int channels = frame->ch_layout.nb_channels;
        std::vector<const uint8_t*> planes(static_cast<size_t>(channels));
        for (int ch = 0; ch < channels; ++ch)
            planes[static_cast<size_t>(ch)] =
                planar ? frame->extended_data[ch] + from * bytes : frame->extended_data[0] + from * bytes * channels;
        auto* target = reinterpret_cast<uint8_t*>(out);
        const int made = swr_convert(mixer.get(), &target, n, planes.data(), n);
        if (made != n)
        {
            error = "cannot mix its channels down";
            return false;
        }
        return true;
    }

    av::Input input;
    int stream;
    av::Codec context;
    av::Packet packet;
    av::Frame frame;
    int offset = 0;
    bool started = false;
    double start = 0.0;
    std::unique_ptr<SwrContext, FreeMixer> mixer;
    bool mixerReady = false;
};
} // namespace

std::unique_ptr<AudioReader::Decoder> openFfmpegDecoder(av::Input input, const AudioInfo& info, bool downmix,
                                                        std::string& error)
{
    auto decoder = std::make_unique<FfmpegDecoder>(std::move(input), info.stream);
    if (!decoder->open(downmix, error))
        return nullptr;
    return decoder;
}

} // namespace quillon::audio
