// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/LevelledPass.h"

#include "tools/audiofile/Paths.h"
#include "tools/leveller/Leveller.h"

#include <cmath>
#include <utility>

namespace quillon::level
{
namespace
{
// Room for eight blocks of the engine; take passes the audio on as soon as one more block would
// not fit.
constexpr int gatherFrames = 8 * engineBlock;
// Frames asked of the source per read; the read buffer holds this many frames of every channel.
constexpr std::int64_t chunkFrames = 4096;
} // namespace

// The plug-in's output, eight blocks at a time: read against its input by the gain-reduction
// meter (which takes several of its 10 ms windows at once), then passed on interleaved.
class LevelledPass::PluginOutput
{
public:
    PluginOutput(int channelCount, FrameSink next)
        : channels(channelCount),
          onward(std::move(next)),
          in(channelCount, gatherFrames),
          out(channelCount, gatherFrames),
          interleaved(static_cast<size_t>(gatherFrames * channelCount))
    {}

    bool take(const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& output)
    {
        const int n = output.getNumSamples();
        for (int ch = 0; ch < channels; ++ch)
        {
            in.copyFrom(ch, gathered, input, ch, 0, n);
            out.copyFrom(ch, gathered, output, ch, 0, n);
        }
        gathered += n;
        // Each block is copied after what is gathered, so a block may hold at most engineBlock
        // frames. With B frames a block: after seven blocks, 7B + B ≤ 8B and gathering goes on;
        // after eight, 9B > 8B and finish passes all 8B on.
        return gathered + engineBlock <= gatherFrames || finish();
    }

    // Also called when the stream ends, for a last partial gathering; with nothing gathered,
    // nothing goes onward.
    bool finish() // passes on what is gathered
    {
        const int n = std::exchange(gathered, 0);
        // These buffers refer to the first n frames of in and out without copying them.
        meter.add(juce::AudioBuffer<float>(in.getArrayOfWritePointers(), channels, n),
                  juce::AudioBuffer<float>(out.getArrayOfWritePointers(), channels, n));
        for (int ch = 0; ch < channels; ++ch)
        {
            const float* y = out.getReadPointer(ch);
            // Frame i of channel ch goes to i * channels + ch, so with two channels left and right
            // alternate.
            for (int i = 0; i < n; ++i)
                interleaved[static_cast<size_t>(i * channels + ch)] = y[i];
        }
        return n == 0 || onward(interleaved.data(), n);
    }

    const signals::GainReductionMeter& reduction() const { return meter; }

private:
    int channels;
    FrameSink onward;
    signals::GainReductionMeter meter { engineRate, false };
    juce::AudioBuffer<float> in, out;
    int gathered = 0;
    std::vector<float> interleaved;
};

InputMeters::InputMeters(int channels, int rate, bool eachSecond, int peaksPerSecond)
    : loudness(channels, rate, eachSecond), peak(channels)
{
    if (peaksPerSecond > 0)
        waveform = std::make_unique<WaveformPeaks>(channels, rate, peaksPerSecond);
}

void InputMeters::add(const float* interleaved, std::int64_t n)
{
    loudness.add(interleaved, n);
    addBesideLoudness(interleaved, n);
}

void InputMeters::addBesideLoudness(const float* interleaved, std::int64_t n)
{
    peak.add(interleaved, n);
    if (waveform)
        waveform->add(interleaved, n);
    frames += n;
}

// Member order matters: meters refers to input.loudness and *outLoudness, which are declared
// before it and so built first.
LevelledPass::LevelledPass(juce::AudioPluginInstance* plugin, const Shape& s, TargetKind kind, bool series,
                           int peaksPerSecond, FloatSpill& f, const std::atomic<bool>* c, std::function<void(double)> p,
                           Taps t, voices::VoiceRiding* r)
    : shape(s),
      spill(f),
      cancel(c),
      progress(std::move(p)),
      input(s.channels, s.inRate, series, peaksPerSecond),
      outLoudness(std::make_unique<LoudnessMeter>(s.channels, s.outRate, series)),
      outPeak(s.channels),
      forecast(s.channels, s.outRate),
      meters(input.loudness, *outLoudness),
      fitter(s.channels, [this](const float* x, std::int64_t n) { return toSpill(x, n); }),
      taps(std::move(t)),
      riding(r)
{
    // The room's hold keeps the levelled audio back a few seconds behind the input, and the
    // length fitter up to twice its hold more.
    if (riding != nullptr)
        meters.expectLag((voices::VoiceRiding::lookaheadFrames + 1) * s.inRate / 100 + gatherFrames
                         + 2 * LengthFitter::holdFrames);
    // Only an RMS target needs the RMS level; levelledReading reads it when present, else the
    // integrated loudness.
    if (kind == TargetKind::rms)
        outLevels = std::make_unique<LevelStatistics>(s.channels, s.outRate);
    // The levelled audio leaves the engine at engineRate; only a different output rate needs a
    // converter.
    if (s.outRate != engineRate)
        down = std::make_unique<SoxrConverter>(engineRate, s.outRate, s.channels);
    output =
        std::make_unique<PluginOutput>(s.channels, [this](const float* x, std::int64_t n) { return fromPlugin(x, n); });
    // Without a plug-in there is no engine and toPlugin passes the audio straight on. The engine's
    // callback stops the stream by returning false, on cancel or when the gathered audio cannot be
    // passed on.
    if (plugin != nullptr)
        engine = std::make_unique<host::AlignedStream>(
            *plugin, s.channels, engineBlock,
            [this](const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out)
            { return !(cancel != nullptr && cancel->load()) && output->take(in, out); });
}

LevelledPass::~LevelledPass() = default;

const signals::GainReductionMeter& LevelledPass::reduction() const { return output->reduction(); }

bool LevelledPass::run(audio::AudioReader& reader, std::string& error)
{
    return run([&reader](float* x, std::int64_t n, std::string& e) { return reader.read(x, n, e); },
               reader.info().frames, error);
}

// The upward converter is made per run, only where the input is not at engineRate; runConverted
// never makes one.
bool LevelledPass::run(const Source& read, std::int64_t expectedFrames, std::string& error)
{
    if (shape.inRate != engineRate)
        up = std::make_unique<SoxrConverter>(shape.inRate, engineRate, shape.channels);
    expected = expectedFrames;
    return readAll(read, error) && endOfInput(error);
}

// The input was measured elsewhere, so readAll leaves it alone. Expected frames are the input's at
// engineRate: 441000 frames at 44100 Hz give 480000.
bool LevelledPass::runConverted(const Source& at48k, const InputMeters& measuredInput, std::string& error)
{
    measured = &measuredInput;
    expected =
        static_cast<std::int64_t>(std::llround(static_cast<double>(measured->frames) * engineRate / shape.inRate));
    return readAll(at48k, error) && endOfInput(error);
}

// Reads the source to its end into the plug-in, measuring the input on the way where no one
// measured it before and taking it to 48 kHz where it is not there yet.
bool LevelledPass::readAll(const Source& read, std::string& error)
{
    std::vector<float> buffer(static_cast<size_t>(chunkFrames * shape.channels));
    for (std::int64_t done = 0;;)
    {
        // Any text in error after a read ends the pass even with frames read, so it must come in
        // empty.
        const auto n = read(buffer.data(), chunkFrames, error);
        if (!error.empty())
            return false;
        if (n == 0)
            return true;
        // Only where the pass measures the input itself: the loudness through the side-by-side
        // meters, the rest directly.
        if (measured == &input)
        {
            meters.addFirst(buffer.data(), n);
            input.addBesideLoudness(buffer.data(), n);
        }
        // The converter hands what it makes to toPlugin; a false from any stage ends the read, and
        // stopped says why.
        if (!(up ? up->push(buffer.data(), n, [this](const float* x, std::int64_t m) { return toPlugin(x, m); })
                 : toPlugin(buffer.data(), n)))
            return stopped(error);
        done += n;
        if (progress && expected > 0)
            progress(std::min(1.0, static_cast<double>(done) / static_cast<double>(expected)));
    }
}

bool LevelledPass::endOfInput(std::string& error)
{
    if (inputFrames() == 0)
    {
        error = "no audio in it";
        return false;
    }
    // All stages are run out before the meters close and the spill is rewound for reading back.
    if (!finish())
        return stopped(error);
    meters.finish();
    return spill.rewind(error);
}

// Runs out every stage in turn; the output is as long as the input, at the output rate.
bool LevelledPass::finish()
{
    // Equal rates keep the count; otherwise it is scaled and rounded: 441000 frames from 44100 Hz
    // to 48000 Hz give 480000.
    outputLength = shape.outRate == shape.inRate
        ? inputFrames()
        : static_cast<std::int64_t>(std::llround(static_cast<double>(inputFrames()) * shape.outRate / shape.inRate));
    const FrameSink toPluginSink = [this](const float* x, std::int64_t n) { return toPlugin(x, n); };
    const FrameSink toFitter = [this](const float* x, std::int64_t n) { return fitter.push(x, n); };
    const FrameSink toConverter = [this](const float* x, std::int64_t n) { return pastRiding(x, n); };
    // Stages finish in the order the audio flows, each pushing its tail into the next; the &&
    // stops at the first that fails.
    return (!up || up->finish(toPluginSink)) && (!engine || (engine->finish() && output->finish()))
        && (!riding || riding->finish(toConverter)) && (!down || down->finish(toFitter)) && fitter.finish(outputLength);
}

bool LevelledPass::toPlugin(const float* x, std::int64_t n)
{
    // The heard tap sees the audio at engineRate before the riding changes it; a false from it
    // stops the pass.
    if (taps.heard && !taps.heard(x, n))
        return false;
    // The riding may give back another buffer: the evened audio goes on in its place.
    if (riding)
        x = riding->beforePlugin(x, n);
    if (engine)
        return engine->push(x, n);
    // With no engine there is no callback to watch for cancel, so it is checked here.
    return !(cancel != nullptr && cancel->load()) && fromPlugin(x, n);
}

bool LevelledPass::fromPlugin(const float* x, std::int64_t n)
{
    // The riding holds the room after the plug-in and passes its result on through pastRiding.
    return riding ? riding->afterPlugin(x, n, [this](const float* y, std::int64_t m) { return pastRiding(y, m); })
                  : pastRiding(x, n);
}

bool LevelledPass::pastRiding(const float* x, std::int64_t n)
{
    return down ? down->push(x, n, [this](const float* y, std::int64_t m) { return fitter.push(y, m); })
                : fitter.push(x, n);
}

bool LevelledPass::toSpill(const float* x, std::int64_t n)
{
    // Where the pass measured the input itself, the output's loudness goes through the
    // side-by-side meters, matching addFirst in readAll.
    if (measured != &input)
        outLoudness->add(x, n);
    else
        meters.addSecond(x, n);
    outPeak.add(x, n);
    forecast.add(x, n);
    if (outLevels)
        outLevels->add(x, n);
    if (taps.levelled && !taps.levelled(x, n))
        return false;
    return spill.write(x, static_cast<size_t>(n * shape.channels));
}

bool LevelledPass::stopped(std::string& error) const
{
    // Cancel is told first, then a spill write failure with the system's reason, else a plain
    // stop.
    error = cancel != nullptr && cancel->load() ? "interrupted"
        : spill.failure() != 0
        ? "cannot write the levelled audio beside the output: " + audio::systemError(spill.failure())
        : "the levelling stopped";
    return false;
}

} // namespace quillon::level
