// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/EpisodeMix.h"

#include "dsp/Decibels.h"
#include "tools/audiofile/Paths.h"
#include "tools/leveller/Leveller.h"
#include "tools/leveller/OutputMeters.h"
#include "tools/leveller/SoxrConverter.h"

#include <cmath>
#include <memory>

namespace quillon::level
{
namespace
{
// Each loop below reads, gains and writes this many timeline frames at a time; the last chunk
// holds whatever is left.
constexpr std::int64_t chunkFrames = 8192;

// Rounds to the nearest frame: 48000 frames at 44100 Hz give 44100, and a single frame gives
// llround(0.91875) = 1.
std::int64_t atOutputRate(std::int64_t frames, int rate)
{
    return rate == engineRate
        ? frames
        : static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * rate / engineRate));
}

// Frames at 48 kHz on to the output rate, then cut or padded to exactly `length` there.
class ToOutputRate
{
public:
    // With the output at the engine rate no converter is made, and push and finish feed the fitter
    // directly.
    ToOutputRate(int channels, int rate, FrameSink sink) : fitter(channels, std::move(sink))
    {
        if (rate != engineRate)
            converter = std::make_unique<SoxrConverter>(engineRate, rate, channels);
    }
    // False once the converter or the fitter refuses; the callers then stop pushing.
    bool push(const float* x, std::int64_t n)
    {
        return converter ? converter->push(x, n, [this](const float* y, std::int64_t m) { return fitter.push(y, m); })
                         : fitter.push(x, n);
    }
    bool finish(std::int64_t length)
    {
        // The converter's buffered tail goes into the fitter first, and the fitter then cuts or
        // pads to `length`; a failed flush skips the fitter's finish.
        return (!converter || converter->finish([this](const float* y, std::int64_t m) { return fitter.push(y, m); }))
            && fitter.finish(length);
    }

private:
    LengthFitter fitter;
    std::unique_ptr<SoxrConverter> converter;
};

// A null flag means the caller offered no way to cancel.
bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }
} // namespace

void TimelineTrack::read(std::int64_t at, std::int64_t count, float* out) const
{
    // The chunk is zeroed first, so only the part where the track lies needs copying.
    std::fill(out, out + count * channels, 0.0f);
    // The overlap of [at, at + count) with the track's span [shift, shift + frames): with shift
    // 100, frames 1000, at 0 and count 8192, frames 100 to 1100 of `out` get spill frames 0 to
    // 1000; with shift -50 the copy starts at spill frame 50.
    const std::int64_t from = std::max<std::int64_t>(at, shift), to = std::min(at + count, shift + frames);
    if (from < to)
        spill->readAt(static_cast<std::uint64_t>((from - shift) * channels), out + (from - at) * channels,
                      static_cast<std::size_t>((to - from) * channels));
}

conversation::MonoReader TimelineTrack::mono() const
{
    // The reader captures `this`, so the TimelineTrack must outlive it; each frame is the
    // channels' average, so a stereo frame (0.5, 0.1) gives 0.3.
    return [this](std::int64_t start, std::int64_t count, float* mono)
    {
        std::vector<float> interleaved(static_cast<std::size_t>(count * channels));
        read(start, count, interleaved.data());
        for (std::int64_t i = 0; i < count; ++i)
        {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += interleaved[static_cast<std::size_t>(i * channels + c)];
            mono[i] = sum / static_cast<float>(channels);
        }
    };
}

void addIntoMix(float* mix, int mixChannels, const float* track, int channels, std::int64_t frames)
{
    // Equal channel counts add sample for sample; otherwise the track is taken as mono and the mix
    // as stereo, and mono sample k is added whole to mix[2k] and mix[2k + 1].
    if (channels == mixChannels)
        for (std::int64_t k = 0; k < frames * mixChannels; ++k)
            mix[k] += track[k];
    else
        for (std::int64_t k = 0; k < frames; ++k)
        {
            mix[2 * k] += track[k];
            mix[2 * k + 1] += track[k];
        }
}

bool mixDown(const std::vector<TimelineTrack>& tracks, std::vector<conversation::GainCurve> gains,
             const MixShape& shape, TargetKind kind, FloatSpill& mix, const std::atomic<bool>* cancel,
             const std::function<void(double)>& progress, std::int64_t& outLength, LevelledReading& reading,
             std::string& error)
{
    // The meters see the mix at the output rate, exactly as it is written into the spill.
    OutputMeters meters(shape.channels, shape.outRate, OutputMeters::Readings::everything, kind, false);
    ToOutputRate out(shape.channels, shape.outRate,
                     [&](const float* x, std::int64_t n)
                     {
                         meters.add(x, n);
                         return mix.write(x, static_cast<std::size_t>(n * shape.channels));
                     });
    std::vector<float> sum(static_cast<std::size_t>(chunkFrames * shape.channels));
    // Room for a stereo chunk, the widest track that addIntoMix handles.
    std::vector<float> track(static_cast<std::size_t>(chunkFrames * 2));
    for (std::int64_t at = 0; at < shape.length; at += chunkFrames)
    {
        if (cancelled(cancel))
        {
            error = "interrupted";
            return false;
        }
        const auto n = std::min(chunkFrames, shape.length - at);
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (std::size_t t = 0; t < tracks.size(); ++t)
        {
            // Every track is read at the same timeline position, so the shifts computed earlier
            // line them up in the sum.
            tracks[t].read(at, n, track.data());
            gains[t].apply(track.data(), tracks[t].channels, n);
            addIntoMix(sum.data(), shape.channels, track.data(), tracks[t].channels, n);
        }
        // A refused write ends the loop early; the failure is reported below.
        if (!out.push(sum.data(), n))
            break;
        if (progress)
            progress(static_cast<double>(at + n) / static_cast<double>(shape.length));
    }
    // The length comes from the timeline, not from what the converter produced, so the fitter pads
    // or cuts the mix to exactly this.
    outLength = atOutputRate(shape.length, shape.outRate);
    if (!out.finish(outLength) || !mix.rewind(error))
    {
        // rewind writes its own message; a converter or fitter failure leaves `error` empty, so
        // the spill's error code is named instead.
        if (error.empty())
            error = "cannot write the mix beside the output: " + audio::systemError(mix.failure());
        return false;
    }
    // Read only after a successful finish, so the meters include the converter's tail.
    reading = { meters.targetReading(kind), meters.figures().truePeakDb };
    return true;
}

bool writeStem(const TimelineTrack& track, conversation::GainCurve gain, double gainDb, const MixShape& shape,
               const Destination& destination, const std::atomic<bool>* cancel, std::string& error)
{
    // Only this copy of the curve is scaled: at -3 dB every gain is multiplied by about 0.708.
    gain.scale(dbToGain(gainDb));
    audio::AudioWriter writer;
    if (!writer.open(destination.output, destination.format, track.channels, destination.carry, error))
        return false;
    ToOutputRate out(track.channels, shape.outRate, [&](const float* x, std::int64_t n) { return writer.write(x, n); });
    std::vector<float> buffer(static_cast<std::size_t>(chunkFrames * track.channels));
    for (std::int64_t at = 0; at < shape.length; at += chunkFrames)
    {
        if (cancelled(cancel))
        {
            error = "interrupted";
            return false;
        }
        const auto n = std::min(chunkFrames, shape.length - at);
        track.read(at, n, buffer.data());
        gain.apply(buffer.data(), track.channels, n);
        if (!out.push(buffer.data(), n))
            break;
    }
    // Padded or cut to the same output length as the mix.
    out.finish(atOutputRate(shape.length, shape.outRate));
    return writer.commit(error);
}

} // namespace quillon::level
