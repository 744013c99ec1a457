// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/audiofile/AudioWriter.h"

#include "tools/audiofile/CopiedStreams.h"
#include "tools/audiofile/Credible.h"
#include "tools/audiofile/Paths.h"
#include "tools/audiofile/SampleConversion.h"
#include "tools/files/PublishedFile.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

namespace quillon::audio
{
namespace fs = std::filesystem;

namespace
{
// Frees the output's own I/O first: the buffer through pb, because avio_context_free leaves the
// context's current buffer to its caller, then the AVIOContext, then the context. When open()
// failed before pb was made, pb is null and only the context is freed.
struct FreeOutput
{
    void operator()(AVFormatContext* c) const
    {
        if (c->pb != nullptr)
            av_freep(&c->pb->buffer);
        avio_context_free(&c->pb);
        avformat_free_context(c);
    }
};

// The muxer writes through the descriptor that was made exclusively, never by the file's name.
int writeToFile(void* file, uint8_t* data, int size)
{
    // Returns the byte count when the whole block was written. On failure it returns a negative
    // code built from errno; avio latches that code in pb->error, where State::failed() finds it.
    return static_cast<files::PublishedFile*>(file)->write(data, static_cast<std::size_t>(size)) ? size
                                                                                                 : AVERROR(errno);
}

// FFmpeg's seek callback on the descriptor. AVSEEK_SIZE asks only for the file's length, answered
// by fstat without moving. Any other whence is SEEK_SET, SEEK_CUR or SEEK_END, possibly with
// AVSEEK_FORCE or'd in, which lseek does not know, so that bit is masked off.
int64_t seekInFile(void* file, int64_t offset, int whence)
{
    const int fd = static_cast<files::PublishedFile*>(file)->fd();
    struct stat st
    {};
    if (whence == AVSEEK_SIZE)
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

// The sample format to hand the encoder: integers at the output's depth, float for the rest.
AVSampleFormat sampleFormatFor(const AVCodec& codec, const OutputFormat& format)
{
    // Candidates in this code's order of preference, not the encoder's. For example, 24 bits wants
    // S32, then S32P. An encoder that lists neither yields AV_SAMPLE_FMT_NONE, and addAudio() then
    // refuses the format.
    std::vector<AVSampleFormat> wanted;
    if (format.lossy())
        wanted = { AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16P, AV_SAMPLE_FMT_S16 };
    else if (format.isFloat)
        wanted = { format.bits == 64 ? AV_SAMPLE_FMT_DBL : AV_SAMPLE_FMT_FLT };
    else if (format.bits == 8)
        wanted = { AV_SAMPLE_FMT_U8 };
    else if (format.bits == 16)
        wanted = { AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P };
    else
        wanted = { AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32P };
    // The outer loop runs over the wanted list, so the first wanted format the encoder supports
    // wins. An encoder with no sample_fmts list matches nothing.
    for (auto w : wanted)
        for (const auto* f = codec.sample_fmts; f != nullptr && *f != AV_SAMPLE_FMT_NONE; ++f)
            if (*f == w)
                return w;
    return AV_SAMPLE_FMT_NONE;
}
} // namespace

// Everything belonging to one open output, owned by AudioWriter::state. Resetting it (abandon(),
// publish(), destruction) destroys the members in reverse order of declaration: the packet, frame
// and encoder, then the output with its I/O, and the file last.
struct AudioWriter::State
{
    fs::path finalPath, tempPath;
    OutputFormat format;
    int channels = 0;
    files::PublishedFile file; // outlives the output, whose writes go to it
    std::unique_ptr<AVFormatContext, FreeOutput> output;
    av::Codec encoder;
    AVStream* audio = nullptr;
    CopiedStreams copied;
    av::Frame frame; // the encoder's next frame, `filled` of its `frameSize` frames so far
    av::Packet packet;
    // Kept for encoders that report no frame size or accept any size; otherwise addAudio()
    // replaces it with the encoder's fixed size.
    int frameSize = 4096;
    int filled = 0;
    // nextPts counts the frames handed to the encoder, in 1/rate units, and offsetPts shifts them
    // all for keepVideo. written counts the frames write() accepted, which finish() compares with
    // the length read back.
    std::int64_t nextPts = 0, offsetPts = 0, written = 0;
    // The first negative FFmpeg code seen. It is never cleared, so every later write() and
    // finish() fails.
    int failure = 0;
    bool finished = false; // drained, flushed and read back: only publish() or abandon() remain

    bool addAudio(std::string& error);
    void fill(const float* interleaved, int frames);
    bool sendFilled();
    bool send(const AVFrame* f); // nullptr: drains the encoder
    // Keeps only the first error. It also checks pb->error, because a failed write through
    // writeToFile happens inside avio's buffering and may show nowhere else.
    bool failed(int result)
    {
        if (result < 0 && failure == 0)
            failure = result;
        if (failure == 0 && output->pb != nullptr && output->pb->error < 0)
            failure = output->pb->error;
        return failure != 0;
    }
};

// Configures and opens the encoder, adds the audio stream and allocates the one frame that fill()
// reuses. open() calls it directly or, with copied streams, as a callback from
// CopiedStreams::addStreams.
bool AudioWriter::State::addAudio(std::string& error)
{
    const AVCodec* codec = avcodec_find_encoder_by_name(format.encoder.c_str());
    const auto sampleFormat = codec != nullptr ? sampleFormatFor(*codec, format) : AV_SAMPLE_FMT_NONE;
    if (sampleFormat == AV_SAMPLE_FMT_NONE)
    {
        error = "cannot write " + format.describe() + ": no encoder for it";
        return false;
    }
    encoder.reset(avcodec_alloc_context3(codec));
    if (encoder == nullptr)
    {
        error = "cannot write " + format.describe() + ": " + av::errorText(AVERROR(ENOMEM));
        return false;
    }
    encoder->sample_rate = format.rate;
    encoder->sample_fmt = sampleFormat;
    av_channel_layout_default(&encoder->ch_layout, channels);
    encoder->time_base = { 1, format.rate };
    encoder->flags |= AV_CODEC_FLAG_BITEXACT; // no version strings: the same bytes from every run
    // Tells the encoder the depth actually used inside its 32-bit samples (for example 24); this
    // is set only for integer depths above 16.
    if (!format.lossy() && !format.isFloat && format.bits > 16)
        encoder->bits_per_raw_sample = format.bits;
    // The cast comes before the multiplication, so the product is 64-bit: 256 kbps gives 256000
    // bit/s.
    if (format.lossy())
        encoder->bit_rate = static_cast<std::int64_t>(format.bitrateKbps) * 1000;
    // Containers that need codec setup data in their header get it from the encoder's extradata,
    // not inside the packets.
    if ((output->oformat->flags & AVFMT_GLOBALHEADER) != 0)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    int result = avcodec_open2(encoder.get(), codec, nullptr);
    audio = result < 0 ? nullptr : avformat_new_stream(output.get(), nullptr);
    if (audio != nullptr && (result = avcodec_parameters_from_context(audio->codecpar, encoder.get())) < 0)
        audio = nullptr;
    if (audio == nullptr)
    {
        error = "cannot write " + format.describe() + " with " + std::to_string(channels)
            + " channel(s): " + av::errorText(result);
        return false;
    }
    audio->time_base = encoder->time_base;
    audio->disposition = AV_DISPOSITION_DEFAULT;
    // An encoder with a fixed frame size must receive exactly that many samples in every frame but
    // the last, so write() fills frames to it.
    if (encoder->frame_size > 0 && (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) == 0)
        frameSize = encoder->frame_size;
    // The frame is allocated once at full size. sendFilled() only shrinks nb_samples, for a last
    // frame that is short.
    frame->nb_samples = frameSize;
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    if ((result = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout)) < 0
        || (result = av_frame_get_buffer(frame.get(), 0)) < 0)
    {
        error = "cannot write " + format.describe() + ": " + av::errorText(result);
        return false;
    }
    return true;
}

namespace
{
// Interleaved floats into a frame's planes (or its one plane) from frame `at` on, each sample
// through `convert`.
template <typename Sample, typename Convert>
void spread(AVFrame& frame, bool planar, int at, const float* x, int frames, int channels, Convert convert)
{
    // Planar writes each channel to its own plane at index at+i. Packed writes every channel to
    // one plane, interleaved. For example, packed stereo with at=10 and ch=1 starts at 21 with
    // stride 2.
    for (int ch = 0; ch < channels; ++ch)
    {
        auto* y = reinterpret_cast<Sample*>(frame.extended_data[planar ? ch : 0]);
        const int first = planar ? at : at * channels + ch, stride = planar ? 1 : channels;
        for (int i = 0; i < frames; ++i)
            y[first + i * stride] = convert(x[i * channels + ch]);
    }
}
} // namespace

// The samples as the encoder takes them, after those already in the frame; integers rounded as
// WAV and AIFF, or FLAC, always were.
void AudioWriter::State::fill(const float* x, int frames)
{
    // Picks the conversion from the frame's sample format. Planar and packed layouts share a case
    // through av_get_packed_sample_fmt.
    const auto sampleFormat = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(sampleFormat) != 0;
    const bool pcm = format.muxer == "wav" || format.muxer == "aiff";
    // Lossy output has no depth, and its S16 fallback is rounded at 16 bits.
    const int bits = format.bits != 0 ? format.bits : 16;
    const auto integer = [pcm, bits](float v) { return pcm ? toPcmInteger(v, bits) : toFlacInteger(v, bits); };
    const int at = filled;
    switch (av_get_packed_sample_fmt(sampleFormat))
    {
    case AV_SAMPLE_FMT_FLT:
        spread<float>(*frame, planar, at, x, frames, channels, [](float v) { return v; });
        break;
    case AV_SAMPLE_FMT_DBL:
        spread<double>(*frame, planar, at, x, frames, channels, [](float v) { return static_cast<double>(v); });
        break;
    case AV_SAMPLE_FMT_U8:
        // U8 is offset binary: the signed 8-bit value -128..127 plus 128 gives 0..255.
        spread<uint8_t>(*frame, planar, at, x, frames, channels,
                        [&](float v) { return static_cast<uint8_t>(integer(v) + 128); });
        break;
    case AV_SAMPLE_FMT_S16:
        spread<int16_t>(*frame, planar, at, x, frames, channels,
                        [&](float v) { return static_cast<int16_t>(integer(v)); });
        break;
    // For example, 24 bits is shifted up 8. The shift goes through uint32_t, so a negative value
    // is shifted without signed overflow: -1 becomes 0xFFFFFF00.
    default: // S32: the depth's bits at the top
        if (!pcm && !planar)
        {
            // FLAC, the most common output, in bulk.
            auto* y = reinterpret_cast<int32_t*>(frame->extended_data[0]) + at * channels;
            toFlacIntegers(x, static_cast<size_t>(frames * channels), bits, y);
            break;
        }
        spread<int32_t>(*frame, planar, at, x, frames, channels,
                        [&](float v)
                        { return static_cast<int32_t>(static_cast<uint32_t>(integer(v)) << (32 - bits)); });
    }
}

// The frame as filled so far, as the encoder's next.
bool AudioWriter::State::sendFilled()
{
    // The timestamp is the count of frames sent before this one, plus the offset. With a frame
    // size of 1024, the third frame gets offsetPts + 2048.
    frame->nb_samples = filled;
    frame->pts = offsetPts + nextPts;
    nextPts += filled;
    filled = 0;
    return send(frame.get());
}

// Sends one frame, or nullptr to drain, then takes every packet the encoder has ready. EAGAIN
// (wants more input) and EOF (drained) end the loop normally.
bool AudioWriter::State::send(const AVFrame* f)
{
    if (failed(avcodec_send_frame(encoder.get(), f)))
        return false;
    int result = 0;
    while ((result = avcodec_receive_packet(encoder.get(), packet.get())) == 0)
    {
        // Rescaled because avformat_write_header may have changed the stream's time base from the
        // encoder's 1/rate.
        av_packet_rescale_ts(packet.get(), encoder->time_base, audio->time_base);
        packet->stream_index = audio->index;
        // The copied streams' packets up to here first, so that the muxer interleaves them.
        const double seconds = static_cast<double>(packet->dts) * av_q2d(audio->time_base);
        // The copied streams are brought up to this packet's time before it is written, so their
        // packets are not left trailing.
        if ((copied.active() && failed(copied.writeUpTo(*output, seconds)))
            || failed(av_interleaved_write_frame(output.get(), packet.get())))
            return false;
    }
    return result == AVERROR(EAGAIN) || result == AVERROR_EOF || !failed(result);
}

AudioWriter::AudioWriter() = default;
// An output that was not published is dropped along with its State.
AudioWriter::~AudioWriter() { abandon(); }

// Everything is built in a local State first, so failures before it is installed just drop it.
// Once it is installed, failures call abandon().
bool AudioWriter::open(const fs::path& target, const OutputFormat& format, int channels, const Carry& carry,
                       std::string& error)
{
    abandon();
    auto s = std::make_unique<State>();
    s->finalPath = target;
    s->format = format;
    s->channels = channels;
    if (!makeFolderFor(target, error))
        return false;
    if (std::string reason; !s->file.open(target, reason))
    {
        error = "cannot write " + displayName(target) + ": " + reason;
        return false;
    }
    s->tempPath = s->file.temporary();
    AVFormatContext* raw = nullptr;
    // FFmpeg opens the file by this name only to read it: MP4's faststart moves its index ahead.
    avformat_alloc_output_context2(&raw, nullptr, format.muxer.c_str(), s->tempPath.c_str());
    if (raw == nullptr)
    {
        error = "cannot write " + format.extension + " files";
        return false;
    }
    s->output.reset(raw);
    // No version strings in the container either, so repeated runs give the same bytes.
    s->output->flags |= AVFMT_FLAG_BITEXACT;
    s->frame.reset(av_frame_alloc());
    s->packet.reset(av_packet_alloc());
    if (s->frame == nullptr || s->packet == nullptr)
    {
        error = "cannot write " + format.extension + " files: " + av::errorText(AVERROR(ENOMEM));
        return false;
    }
    state = std::move(s);
    State& w = *state;

    if (!carry.from.empty() && !w.copied.open(carry, error))
        return abandon(), false;
    const auto addAudio = [&] { return w.addAudio(error); };
    if (!(w.copied.active() ? w.copied.addStreams(*w.output, format.keepVideo, carry.metadata, addAudio, error)
                            : addAudio()))
        return abandon(), false;
    if (w.copied.active() && carry.metadata)
        if (const int copied = w.copied.copyMetadata(*w.output, *w.audio); copied < 0)
        {
            error = "cannot copy the tags and chapters of " + displayName(carry.from.filename()) + ": "
                + av::errorText(copied);
            return abandon(), false;
        }
    // Beside video the new audio starts where the old one did, to keep them in sync.
    if (format.keepVideo)
        w.offsetPts = std::llround(credible::seconds(carry.audioStart) * format.rate);

    // The opaque pointer is &w.file inside the heap-allocated State, which does not move while the
    // output lives.
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    w.output->pb = buffer == nullptr
        ? nullptr
        : avio_alloc_context(buffer, bufferSize, 1, &w.file, nullptr, writeToFile, seekInFile);
    if (w.output->pb == nullptr)
    {
        av_free(buffer);
        error = "cannot write " + format.extension + " files: " + av::errorText(AVERROR(ENOMEM));
        return abandon(), false;
    }
    // Marks pb as supplied by the caller, so FFmpeg does not open or close a file of its own.
    w.output->flags |= AVFMT_FLAG_CUSTOM_IO;
    int result = 0;
    AVDictionary* options = nullptr;
    // At most one of these applies, since the muxer names differ; result keeps the only
    // av_dict_set that ran.
    if (format.muxer == "aiff")
        result = av_dict_set(&options, "write_id3v2", "1", 0); // AIFF keeps tags and cover art in an ID3 chunk
    if (format.muxer == "mp4" || format.muxer == "ipod" || format.muxer == "mov")
        result = av_dict_set(&options, "movflags", "+faststart", 0); // playable while it downloads
    if (result >= 0)
        result = avformat_write_header(w.output.get(), &options);
    av_dict_free(&options);
    if (result < 0)
    {
        error = "cannot write " + format.describe() + ": " + av::errorText(result);
        return abandon(), false;
    }
    return true;
}

// Fills the current frame up to frameSize and sends it when full. For example, with frameSize 1024
// and 1000 filled, writing 100 frames completes the frame with 24 and starts the next with 76.
bool AudioWriter::write(const float* interleaved, std::int64_t frames)
{
    if (state == nullptr || state->failure != 0 || state->finished)
        return false;
    State& w = *state;
    for (std::int64_t done = 0; done < frames;)
    {
        // The encoder may still hold the last frame sent; then this one gets a buffer of its own.
        if (w.filled == 0 && w.failed(av_frame_make_writable(w.frame.get())))
            return false;
        const int n = static_cast<int>(std::min<std::int64_t>(frames - done, w.frameSize - w.filled));
        w.fill(interleaved + done * w.channels, n);
        w.filled += n;
        done += n;
        if (w.filled == w.frameSize && !w.sendFilled())
            return false;
    }
    // Counted only when every frame was accepted; a failure returns before this.
    w.written += frames;
    return true;
}

// In order: the partial last frame, the encoder drained, the copied streams' remaining packets,
// the trailer, then avio's buffer flushed. Any failure abandons the output.
bool AudioWriter::finish(std::string& error)
{
    if (state == nullptr || state->finished)
    {
        error = state == nullptr ? "no file open" : "the file is already finished";
        return false;
    }
    State& w = *state;
    bool ok = w.failure == 0 && (w.filled == 0 || w.sendFilled()) && w.send(nullptr)
        && !(w.copied.active() && w.failed(w.copied.writeUpTo(*w.output, std::numeric_limits<double>::infinity())))
        && !w.failed(av_write_trailer(w.output.get()));
    if (ok)
    {
        // Pushes avio's last buffered bytes through writeToFile before the temporary is read back
        // by name.
        avio_flush(w.output->pb);
        ok = !w.failed(w.output->pb->error);
    }
    if (!ok)
    {
        error = "cannot write " + displayName(w.finalPath) + ": " + av::errorText(w.failure);
        abandon();
        return false;
    }
    // A header or a last block that did not reach the disk shows as a file that does not read
    // back, or reads back short.
    AudioReader check;
    std::string reason;
    // Only these formats' headers count samples exactly, so only their length can be compared with
    // `written`.
    const bool counted = w.format.muxer == "wav" || w.format.muxer == "aiff" || w.format.muxer == "flac";
    if (counted && (!check.open(w.tempPath, {}, reason) || check.info().frames != w.written))
    {
        error = "cannot write " + displayName(w.finalPath) + ": the finished file did not read back complete";
        abandon();
        return false;
    }
    w.finished = true;
    return true;
}

// The static empty path keeps the returned reference valid when nothing is finished.
const fs::path& AudioWriter::finished() const
{
    static const fs::path none;
    return state != nullptr && state->finished ? state->tempPath : none;
}

bool AudioWriter::publish(std::string& error)
{
    if (state == nullptr || !state->finished)
    {
        error = state == nullptr ? "no file open" : "the file is not finished";
        return false;
    }
    std::string reason;
    // The state is reset whether or not the publish succeeds, so after a failure the writer holds
    // nothing and a new open() is needed.
    const bool published = state->file.publish(reason);
    if (!published)
        error = "cannot write " + displayName(state->finalPath) + ": " + reason;
    state.reset();
    return published;
}

// publish() runs only after finish() succeeds, and both report into the same `error`.
bool AudioWriter::commit(std::string& error) { return finish(error) && publish(error); }

void AudioWriter::abandon() { state.reset(); } // the output first, then the file with its temporary

} // namespace quillon::audio
