// SPDX-License-Identifier: AGPL-3.0-or-later
// The converters are zita-resampler's fixed-ratio polyphase filters, run by ZitaPolyphase.
// Primed with their half length less one zero, each is zero-phase: output frame j stands for
// input time j times the ratio. So the wet share of the engine's output, converted back, stands
// for the host's input (modelLatency + extra) / ratio.model * ratio.host frames earlier, a whole
// number once the 48 kHz delay is a multiple of ratio.model; the wet queue's start adds what the
// filters look ahead. Each wet frame takes the dry share of the engine's frame nearest the time
// it stands for, so a change of routing reaches the output with the wet signal it belongs to.
#include "plugin/RateStage.h"

#include "dsp/ModelConstants.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon
{
namespace
{
// zita-resampler takes at most this many phases: the output rate over the common divisor.
constexpr unsigned mostPhases = 1000;

// Feeds a converter `frames` frames of silence and counts what it makes, without keeping it.
int feedSilence(ZitaPolyphase& converter, int frames) noexcept
{
    return converter.process(nullptr, frames, nullptr, 1 << 30).made;
}

// The block peak with one more output sample: its magnitude, unless that is NaN.
float meterPeak(float peak, float sample) noexcept
{
    const float magnitude = std::fabs(sample);
    return peak < magnitude ? magnitude : peak;
}

// The peak over `frames` samples, in four running maxima so that no one comparison waits for
// the one before.
float meterPeak(float peak, const float* samples, int frames) noexcept
{
    float running[4] = { peak, peak, peak, peak };
    int i = 0;
    for (; i + 4 <= frames; i += 4)
        for (int k = 0; k < 4; ++k)
            running[k] = meterPeak(running[k], samples[i + k]);
    for (; i < frames; ++i)
        running[0] = meterPeak(running[0], samples[i]);
    return std::max(std::max(running[0], running[1]), std::max(running[2], running[3]));
}

// A non-finite sample reaching a converter would stay in its history and spoil every later output.
float finiteOrZero(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }
double finiteOrZero(double x) noexcept { return std::isfinite(x) ? x : 0.0; }
} // namespace

RateRatio nearestRateRatio(double hostRate) noexcept
{
    RateRatio best;
    double bestError = std::numeric_limits<double>::infinity();
    for (unsigned host = 1; host <= mostPhases; ++host)
    {
        const double model = std::round(static_cast<double>(host) * modelSampleRate / hostRate);
        if (!(model >= 1.0 && model <= mostPhases))
            continue;
        // |model / host - 48000 / hostRate| times hostRate; 0 exactly for a ratio that is exact.
        const double error = std::fabs(model * hostRate - modelSampleRate * host) / host;
        if (error < bestError)
        {
            bestError = error;
            best = { static_cast<unsigned>(model), host };
        }
    }
    return best;
}

RatePlan planFor(double hostRate) noexcept
{
    if (std::fabs(hostRate - modelSampleRate) <= sampleRateTolerance)
        return { hostRate, { 1, 1 }, false };
    const RateRatio ratio = std::isfinite(hostRate) && hostRate > 0.0 ? nearestRateRatio(hostRate) : RateRatio {};
    if (ratio.model == 0)
        return { hostRate, ratio, false };
    return { modelSampleRate, ratio, !ratio.isUnity() };
}

void RateStage::DelayRing::allocate(int delay, int frames)
{
    std::size_t size = 1;
    while (size < static_cast<std::size_t>(delay + frames))
        size *= 2;
    for (auto& channel : samples)
        channel.assign(size, 0.0);
    mask = size - 1;
    write = 0;
}

void RateStage::DelayRing::clear() noexcept
{
    for (auto& channel : samples)
        std::fill(channel.begin(), channel.end(), 0.0);
    write = 0;
}

RateStage::RateStage() = default;
RateStage::~RateStage() = default;

bool RateStage::prepare(RateRatio rate, int channelCount, int modelDelay)
{
    release();
    if (channelCount < 1 || channelCount > 2 || rate.model == 0 || rate.isUnity() || modelDelay < 0)
        return false;
    if (!toModel.setup(rate.host, rate.model, channelCount, halfLength, cutoff)
        || !fromModel.setup(rate.model, rate.host, channelCount, halfLength, cutoff))
    {
        release();
        return false;
    }
    channels = channelCount;
    modelLatency = modelDelay;
    ratio = rate;
    toModelZeros = toModel.inputSize() / 2 - 1;

    // The delay at 48 kHz, the engine's and the converter back's, made a multiple of ratio.model
    // with the fewest frames: the converter back may run ahead of zero phase by up to its half
    // length less one, the wet queue then waits for it.
    const int fromModelHalf = fromModel.inputSize() / 2;
    const auto model = static_cast<int>(ratio.model);
    const auto host = static_cast<int>(ratio.host);
    extraZeros = 1 - fromModelHalf;
    while ((modelLatency + extraZeros) % model != 0)
        ++extraZeros;
    fromModelZeros = fromModelHalf - 1 + extraZeros;
    alignedDelay = (modelLatency + extraZeros) / model * host;

    // How far the converted signal ever falls behind the host's input, frame by frame, and how
    // far it runs ahead: past the converters' start, both repeat every ratio.host frames.
    feedSilence(toModel, toModelZeros);
    long produced = feedSilence(fromModel, fromModelZeros);
    long behind = 0;
    long ahead = produced;
    const long horizon = 4L * (toModel.inputSize() + fromModel.inputSize() * host / model + host) + 64;
    for (long n = 1; n <= horizon; ++n)
    {
        const int made = feedSilence(toModel, 1);
        produced += feedSilence(fromModel, made);
        behind = std::max(behind, n - produced);
        ahead = std::max(ahead, produced - n);
    }
    queuePrime = static_cast<int>(behind);
    latency = queuePrime + alignedDelay;

    modelCapacity = (chunkFrames * model + host - 1) / host + 2;
    for (int c = 0; c < 2; ++c)
    {
        hostIn[c].assign(static_cast<std::size_t>(chunkFrames), 0.0f);
        modelIn[c].assign(static_cast<std::size_t>(modelCapacity), 0.0f);
        modelBlock[c].assign(static_cast<std::size_t>(modelCapacity), 0.0);
    }
    modelMixes.assign(static_cast<std::size_t>(modelCapacity), FrameMix {});
    // The wet frames run up to this far ahead of the output, the dry ones the latency.
    queue.allocate(channels, std::max(queuePrime + static_cast<int>(ahead), latency) + chunkFrames);
    std::size_t mixSlots = 1;
    while (mixSlots < static_cast<std::size_t>(modelCapacity + fromModel.inputSize() + model))
        mixSlots *= 2;
    engineMixes.assign(mixSlots, FrameMix {});
    engineMixMask = mixSlots - 1;
    modelDry.allocate(modelLatency, modelCapacity);
    active = true;
    reset();
    return true;
}

void RateStage::release() noexcept
{
    active = false;
    channels = 0;
    latency = 0;
}

void RateStage::reset() noexcept
{
    if (!active)
        return;
    toModel.reset();
    fromModel.reset();
    feedSilence(toModel, toModelZeros);
    queue.clear();
    hostFrames = 0;
    modelDry.clear();
    std::fill(engineMixes.begin(), engineMixes.end(), FrameMix {});
    // Wet frame 0 stands for the engine's frame 0 / (2 x host) less the extra zeros.
    nearestFrame = -extraZeros;
    nearestRemainder = ratio.host;
    queue.append(fromModel, nullptr, fromModelZeros);
    shareWetFrames(0);
}

float RateStage::process(OptoRealtimeDSP& engine, const float* const* input, float* const* output, int blockChannels,
                         int frames) noexcept
{
    float peak = 0.0f;
    for (int at = 0; at < frames; at += chunkFrames)
    {
        const int n = std::min(chunkFrames, frames - at);
        takeInput(input, blockChannels, at, n);
        runModel(engine, n);
        peak = mixOutput(output, blockChannels, at, n, peak);
    }
    return peak;
}

void RateStage::takeInput(const float* const* input, int blockChannels, int at, int frames) noexcept
{
    // Both dry channels are kept whatever the prepared count, so that a block with a second
    // channel finds its history there; a block without one repeats its first.
    const float* in[2] = { input[0] + at, input[std::min(1, blockChannels - 1)] + at };
    queue.each(hostFrames + alignedDelay, frames,
               [&](const OutputQueue::Run& run, int i, int n)
               {
                   for (int c = 0; c < 2; ++c)
                       for (int k = 0; k < n; ++k)
                       {
                           // Widened first: with denormals-are-zero set, a subnormal sample reads
                           // as zero here as it does in the engine.
                           run.dry[c][k] = finiteOrZero(static_cast<double>(in[c][i + k]));
                           hostIn[c][static_cast<std::size_t>(i + k)] = static_cast<float>(run.dry[c][k]);
                       }
               });
}

void RateStage::runModel(OptoRealtimeDSP& engine, int frames) noexcept
{
    float* const converted[2] = { modelIn[0].data(), modelIn[1].data() };
    for (int taken = 0; taken < frames;)
    {
        const float* const from[2] = { hostIn[0].data() + taken, hostIn[1].data() + taken };
        const ZitaPolyphase::Counts step = toModel.process(from, frames - taken, converted, modelCapacity);
        taken += step.taken;
        const int made = step.made;
        for (int c = 0; c < channels; ++c)
        {
            const float* x = modelIn[c].data();
            double* block = modelBlock[c].data();
            // The engine's own dry signal is its sanitised input.
            modelDry.each(c, modelDry.write, made,
                          [&](double& slot, int i) { block[i] = slot = finiteOrZero(static_cast<double>(x[i])); });
        }
        double* block[2] = { modelBlock[0].data(), modelBlock[1].data() };
        engine.process(block, block, channels, made, modelMixes.data());
        takeWetShare(made);
        convertBack(made);
    }
}

// The engine's output less the dry signal it mixed in, frame by frame, is the wet share as the
// model made it, whatever the routing.
void RateStage::takeWetShare(int modelFrames) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        const double* y = modelBlock[c].data();
        float* wet = modelIn[c].data();
        modelDry.each(c, modelDry.write - static_cast<std::size_t>(modelLatency), modelFrames,
                      [&](const double& dry, int i) {
                          wet[i] = finiteOrZero(
                              static_cast<float>(y[i] - modelMixes[static_cast<std::size_t>(i)].dryShare * dry));
                      });
    }
    for (int i = 0; i < modelFrames; ++i)
        engineMixes[(modelDry.write + static_cast<std::size_t>(i)) & engineMixMask] =
            modelMixes[static_cast<std::size_t>(i)];
    modelDry.write += static_cast<std::size_t>(modelFrames);
}

void RateStage::convertBack(int modelFrames) noexcept
{
    const float* const wet[2] = { modelIn[0].data(), modelIn[1].data() };
    const std::int64_t from = queue.made();
    queue.append(fromModel, wet, modelFrames);
    shareWetFrames(from);
}

// Each wet frame from `from` on, the last made, takes the dry share of the engine's frame nearest
// the time it stands for. A frame whose wet was not heard keeps the dry signal alone: share 1
// and a wet sample of -0.0, the one number that leaves any sum, -0.0 included, as it is.
void RateStage::shareWetFrames(std::int64_t from) noexcept
{
    const auto host = static_cast<std::int64_t>(ratio.host);
    // Each wet frame stands for a time model / host engine frames on from the one before.
    const std::int64_t wholeStep = ratio.model / ratio.host;
    const std::int64_t partStep = 2 * (ratio.model % ratio.host);
    const auto engineFrames = static_cast<std::int64_t>(modelDry.write);
    const std::int64_t oldestKept = engineFrames - static_cast<std::int64_t>(engineMixMask + 1);
    queue.each(from, static_cast<int>(queue.made() - from),
               [&](const OutputQueue::Run& run, int, int n)
               {
                   for (int k = 0; k < n; ++k)
                   {
                       const std::int64_t e = nearestFrame;
                       const FrameMix mix = e >= 0 && e >= oldestKept && e < engineFrames
                           ? engineMixes[static_cast<std::size_t>(e) & engineMixMask]
                           : FrameMix {};
                       run.share[k] = mix.wetHeard ? mix.dryShare : 1.0;
                       if (!mix.wetHeard)
                           for (int c = 0; c < channels; ++c)
                               run.wet[c][k] = -0.0f;
                       nearestFrame += wholeStep;
                       nearestRemainder += partStep;
                       if (nearestRemainder >= 2 * host)
                       {
                           nearestRemainder -= 2 * host;
                           ++nearestFrame;
                       }
                   }
               });
}

// Host frame t mixes the dry signal with wet frame t - queuePrime; where that frame is not held,
// or the block's channels are not the prepared ones, the output is the dry signal alone.
float RateStage::mixOutput(float* const* output, int blockChannels, int at, int frames, float peak) noexcept
{
    const std::int64_t first = hostFrames - queuePrime;
    const OutputQueue::Held held = blockChannels == channels ? queue.held(first, frames) : OutputQueue::Held { 0, 0 };
    queue.each(first, frames,
               [&](const OutputQueue::Run& run, int i, int n)
               {
                   const int mixedFrom = std::clamp(held.begin - i, 0, n);
                   const int mixedTo = std::clamp(held.end - i, mixedFrom, n);
                   for (int c = 0; c < blockChannels; ++c)
                   {
                       float* out = output[c] + at + i;
                       const double* dry = run.dry[c];
                       const float* wet = run.wet[c];
                       for (int k = 0; k < mixedFrom; ++k)
                           out[k] = static_cast<float>(dry[k]);
                       for (int k = mixedFrom; k < mixedTo; ++k)
                           out[k] = static_cast<float>(run.share[k] * dry[k] + static_cast<double>(wet[k]));
                       for (int k = mixedTo; k < n; ++k)
                           out[k] = static_cast<float>(dry[k]);
                   }
               });
    for (int c = 0; c < blockChannels; ++c)
        peak = meterPeak(peak, output[c] + at, frames);
    hostFrames += frames;
    return peak;
}

} // namespace quillon
