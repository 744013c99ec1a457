// SPDX-License-Identifier: AGPL-3.0-or-later
// Every other audio stream through FFmpeg's decoders, its samples converted to float as
// libsndfile converts them (integers scaled by a power of two: exact). Damage is concealed as
// FFmpeg's own tools conceal it (DecodeLoop.h), and the stream's timestamps keep the decoded
// audio in its place: a gap is filled with silence, so that the audio stays in step with a
// video copied beside it.
#include "tools/audiofile/Credible.h"
#include "tools/audiofile/DecodeLoop.h"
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
// A stream with more of its packets refused, or more of its timeline filled, is mostly damage.
constexpr std::int64_t damagedShare = 10; // one part in ten
// A jump in the timestamps longer than this is a damaged timestamp rather than audio a recorder
// lost, and is not filled.
constexpr double longestGapSeconds = 30.0;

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

class FfmpegDecoder : public AudioReader::Decoder, private DecodeLoop::Codec
{
public:
    FfmpegDecoder(av::Input in, const AudioInfo& info, bool downmix, Concealed& concealed)
        : input(std::move(in)),
          stream(info.stream),
          rate(info.rate),
          channels(info.channels),
          mixDown(downmix && info.channels == 2),
          repairs(concealed)
    {}
    ~FfmpegDecoder() override { av_channel_layout_uninit(&mixedLayout); }

    bool open(std::string& error)
    {
        // Only the audio stream is read: the demuxer skips the others' packets.
        for (unsigned i = 0; i < input->nb_streams; ++i)
            if (static_cast<int>(i) != stream)
                input->streams[i]->discard = AVDISCARD_ALL;
        const AVStream& s = *input->streams[stream];
        const AVCodec* codec = avcodec_find_decoder(s.codecpar->codec_id);
        if (codec == nullptr)
        {
            error = std::string("no decoder for its ") + avcodec_get_name(s.codecpar->codec_id) + " audio";
            return false;
        }
        context.reset(avcodec_alloc_context3(codec));
        packet.reset(av_packet_alloc());
        frame.reset(av_frame_alloc());
        if (context == nullptr || packet == nullptr || frame == nullptr)
        {
            error = "cannot decode its audio: " + av::errorText(AVERROR(ENOMEM));
            return false;
        }
        int result = avcodec_parameters_to_context(context.get(), s.codecpar);
        context->pkt_timebase = s.time_base;
        // libopus's own decoder gives float when asked; FFmpeg's default for it is 16 bits.
        context->request_sample_fmt = AV_SAMPLE_FMT_FLT;
        if (result < 0 || (result = avcodec_open2(context.get(), codec, nullptr)) < 0)
        {
            error = "cannot decode its audio: " + av::errorText(result);
            return false;
        }
        // One tick of the stream's clock: a container that stamps in milliseconds rounds each
        // stamp by up to half of one, which is no gap.
        jitter = std::max<std::int64_t>(rate / 1000, av_rescale_q_rnd(1, s.time_base, { 1, rate }, AV_ROUND_UP));
        loop = std::make_unique<DecodeLoop>(static_cast<DecodeLoop::Codec&>(*this), *packet);
        return true;
    }

    std::int64_t read(float* out, std::int64_t frames, std::string& error) override
    {
        std::int64_t done = 0;
        while (done < frames)
        {
            if (silence > 0)
            {
                const auto n = std::min(frames - done, silence);
                std::fill(out + done * channels, out + (done + n) * channels, 0.0f);
                silence -= n;
                timeline += n;
                done += n;
                continue;
            }
            if (offset >= frame->nb_samples)
            {
                if (!nextFrame(error))
                    return error.empty() ? done : -1;
                continue;
            }
            const int n = static_cast<int>(std::min<std::int64_t>(frames - done, frame->nb_samples - offset));
            const bool mixed = frame->ch_layout.nb_channels != channels;
            if (!(mixed ? mix(offset, n, out + done * channels, error)
                        : convert(*frame, offset, n, out + done * channels)))
            {
                if (error.empty())
                    error = std::string("its samples are in a form this tool does not read (")
                        + av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format)) + ")";
                return -1;
            }
            offset += n;
            timeline += n;
            done += n;
        }
        return done;
    }

    double startSeconds() const override { return start; }

private:
    int read(AVPacket& p) override
    {
        // A container may add streams while it is read; only the chosen one's packets count.
        for (;;)
        {
            const int result = av_read_frame(input.get(), &p);
            if (result < 0 || p.stream_index == stream)
                return result;
            av_packet_unref(&p);
        }
    }
    int send(const AVPacket* p) override { return avcodec_send_packet(context.get(), p); }
    int receive(AVFrame& f) override { return avcodec_receive_frame(context.get(), &f); }

    bool nextFrame(std::string& error)
    {
        av_frame_unref(frame.get());
        offset = 0;
        for (;;)
        {
            const bool got = loop->next(*frame, error);
            noteDamage();
            if (!got)
            {
                if (error.empty())
                    mostlyDamaged(error, true);
                return false;
            }
            if (frame->sample_rate != rate)
            {
                error = "its audio's sample rate (" + std::to_string(frame->sample_rate) + " Hz) is not its header's ("
                    + std::to_string(rate) + " Hz)";
                return false;
            }
            const int count = frame->ch_layout.nb_channels;
            if (count != channels && !(mixDown && count > 2))
            {
                error = "its audio changes its channels part way";
                return false;
            }
            if (frame->nb_samples <= 0)
                continue;
            place(frame->best_effort_timestamp);
            damagedBefore = loop->damaged();
            return mostlyDamaged(error, false);
        }
    }

    // The frame's place on the stream's timeline: the first one sets where the audio starts; a
    // later one stamped beyond where the audio has reached leaves a gap, filled with silence.
    void place(std::int64_t stamp)
    {
        const auto at = stamp == AV_NOPTS_VALUE
            ? AV_NOPTS_VALUE
            : av_rescale_q_rnd(stamp, context->pkt_timebase, { 1, rate },
                               static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
        const bool known = at != AV_NOPTS_VALUE && credible::isPosition(at);
        if (!started)
        {
            started = true;
            timeline = first = known ? at : 0;
            start = known ? credible::seconds(static_cast<double>(stamp) * av_q2d(context->pkt_timebase)) : 0.0;
            return;
        }
        if (!known || at - timeline <= jitter)
            return;
        const auto gap = at - timeline;
        if (gap > static_cast<std::int64_t>(longestGapSeconds * rate))
        {
            ++stampJumps; // a damaged stamp: the audio after it keeps its place
            return;
        }
        // Where a damaged packet was passed over, the silence is its concealment, not a gap.
        if (loop->damaged() == damagedBefore)
        {
            if (repairs.gaps++ == 0)
                repairs.firstGapAt = static_cast<double>(timeline - first) / rate;
            repairs.gapSeconds += static_cast<double>(gap) / rate;
        }
        filled += gap;
        silence = gap;
    }

    void noteDamage()
    {
        const auto damaged = loop->damaged() + stampJumps;
        if (repairs.damagedPackets == 0 && damaged > 0)
            repairs.firstDamageAt = static_cast<double>(timeline - first) / rate;
        repairs.damagedPackets = damaged;
    }

    // More than a tenth refused or filled fails the file; silence is judged as it is filled,
    // once past half a minute, so that a damaged file cannot make hours of it.
    bool mostlyDamaged(std::string& error, bool ended)
    {
        const auto packets = std::max<std::int64_t>(loop->packets(), 1);
        const auto reached = timeline - first + silence;
        const bool refused = ended && repairs.damagedPackets * damagedShare > packets;
        const bool gaps = filled * damagedShare > std::max<std::int64_t>(reached, 1)
            && (ended || filled > static_cast<std::int64_t>(longestGapSeconds * rate));
        if (refused)
            error = "mostly damaged: " + std::to_string(std::min(repairs.damagedPackets, packets)) + " of its "
                + std::to_string(packets) + " audio packets could not be decoded (" + loop->firstDamage() + ")";
        else if (gaps)
            error = "mostly damaged: " + clockText(static_cast<double>(filled) / rate) + " of its first "
                + clockText(static_cast<double>(reached) / rate) + " are gaps in its timestamps";
        repairs.mostlyDamaged = refused || gaps;
        return !repairs.mostlyDamaged;
    }

    // More than two channels to stereo, with the standard matrix (centre and surrounds at -3 dB,
    // no LFE), scaled so that it cannot clip; set up again whenever the layout changes.
    bool mix(int from, int n, float* out, std::string& error)
    {
        const auto format = static_cast<AVSampleFormat>(frame->format);
        if (mixer == nullptr || format != mixedFormat
            || av_channel_layout_compare(&frame->ch_layout, &mixedLayout) != 0)
        {
            mixer.reset();
            av_channel_layout_uninit(&mixedLayout);
            AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
            AVChannelLayout in {};
            int made = frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC
                ? (av_channel_layout_default(&in, frame->ch_layout.nb_channels), 0)
                : av_channel_layout_copy(&in, &frame->ch_layout);
            SwrContext* raw = nullptr;
            if (made >= 0)
                made = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, frame->sample_rate, &in, format,
                                           frame->sample_rate, 0, nullptr);
            mixer.reset(raw);
            av_channel_layout_uninit(&in);
            if (made >= 0)
                made = swr_init(mixer.get());
            if (made >= 0)
                made = av_channel_layout_copy(&mixedLayout, &frame->ch_layout);
            if (made < 0)
            {
                mixer.reset();
                error = "cannot mix its channels down: " + av::errorText(made);
                return false;
            }
            mixedFormat = format;
        }
        const int bytes = av_get_bytes_per_sample(format);
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        const int count = frame->ch_layout.nb_channels;
        std::vector<const uint8_t*> planes(static_cast<size_t>(count));
        for (int ch = 0; ch < count; ++ch)
            planes[static_cast<size_t>(ch)] =
                planar ? frame->extended_data[ch] + from * bytes : frame->extended_data[0] + from * bytes * count;
        auto* target = reinterpret_cast<uint8_t*>(out);
        if (swr_convert(mixer.get(), &target, n, planes.data(), n) != n)
        {
            error = "cannot mix its channels down";
            return false;
        }
        return true;
    }

    av::Input input;
    const int stream, rate, channels;
    const bool mixDown; // frames of more than two channels are mixed to the stereo read() gives
    Concealed& repairs;
    av::Codec context;
    av::Packet packet;
    av::Frame frame;
    std::unique_ptr<DecodeLoop> loop;
    int offset = 0;
    bool started = false;
    double start = 0.0;
    std::int64_t first = 0;    // where the first sample sits, in frames from the stream's zero
    std::int64_t timeline = 0; // where the next one does
    std::int64_t jitter = 0;   // how far a stamp may lie beyond that without leaving a gap
    std::int64_t silence = 0;  // of a gap, still to give
    std::int64_t filled = 0;   // frames of silence in all
    std::int64_t stampJumps = 0;
    std::int64_t damagedBefore = 0; // the loop's count at the frame before
    std::unique_ptr<SwrContext, FreeMixer> mixer;
    AVChannelLayout mixedLayout {}; // what the mixer was set up for
    AVSampleFormat mixedFormat = AV_SAMPLE_FMT_NONE;
};
} // namespace

std::unique_ptr<AudioReader::Decoder> openFfmpegDecoder(av::Input input, const AudioInfo& info, bool downmix,
                                                        Concealed& concealed, std::string& error)
{
    auto decoder = std::make_unique<FfmpegDecoder>(std::move(input), info, downmix, concealed);
    if (!decoder->open(error))
        return nullptr;
    return decoder;
}

} // namespace quillon::audio
