// SPDX-License-Identifier: AGPL-3.0-or-later
// The converters are zita-resampler's fixed-ratio polyphase filters, run by ZitaPolyphase.
// Primed with their half length less one zero, each is zero-phase: output frame j stands for
// input time j times the ratio. So the wet share of the engine's output, converted back, stands
// for the host's input (modelLatency + extra) / ratio.model * ratio.host frames earlier, a whole
// number once the 48 kHz delay is a multiple of ratio.model; the output queue adds what the
// filters look ahead.
#include "plugin/RateStage.h"

#include "dsp/ModelConstants.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quillon
{
namespace
{
// zita-resampler takes at most this many phases: the output rate over the common divisor.
constexpr unsigned mostPhases = 1000;
// Room enough for any output when a converter is only counted.
constexpr int countOnly = 1 << 30;
// Frames the output queue's arrays hold past its capacity, so that its frames move back to the
// front once every few chunks rather than after each.
constexpr int queueSlack = 4 * RateStage::chunkFrames;

// Feeds a converter `frames` frames of silence. What it puts out goes to `out`, which has room
// for `room` frames (null: counted only). Returns the frames put out.
int feedSilence(ZitaPolyphase& converter, int frames, float* const* out, int room) noexcept
{
    return converter.process(nullptr, frames, out, room).made;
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

// What Power, Master Bypass and Mix make of the block, in the engine's own form.
struct RateStage::Routing
{
    bool wetHeard;
    double dryShare;
};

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

bool RateStage::prepare(RateRatio ratio, int channelCount, int modelDelay)
{
    release();
    if (channelCount < 1 || channelCount > 2 || ratio.model == 0 || ratio.isUnity() || modelDelay < 0)
        return false;
    if (!toModel.setup(ratio.host, ratio.model, channelCount, halfLength, cutoff)
        || !fromModel.setup(ratio.model, ratio.host, channelCount, halfLength, cutoff))
    {
        release();
        return false;
    }
    channels = channelCount;
    modelLatency = modelDelay;
    toModelZeros = toModel.inputSize() / 2 - 1;

    // The delay at 48 kHz, the engine's and the converter back's, made a multiple of ratio.model
    // with the fewest frames: the converter back may run ahead of zero phase by up to its half
    // length less one, the output queue then waits for it.
    const int fromModelHalf = fromModel.inputSize() / 2;
    const auto model = static_cast<int>(ratio.model);
    const auto host = static_cast<int>(ratio.host);
    int extra = 1 - fromModelHalf;
    while ((modelLatency + extra) % model != 0)
        ++extra;
    fromModelZeros = fromModelHalf - 1 + extra;
    const int alignedDelay = (modelLatency + extra) / model * host;

    // How far the converted signal ever falls behind the host's input, frame by frame, and how
    // far it runs ahead: past the converters' start, both repeat every ratio.host frames.
    feedSilence(toModel, toModelZeros, nullptr, countOnly);
    long produced = feedSilence(fromModel, fromModelZeros, nullptr, countOnly);
    long behind = 0;
    long ahead = produced;
    const long horizon = 4L * (toModel.inputSize() + fromModel.inputSize() * host / model + host) + 64;
    for (long n = 1; n <= horizon; ++n)
    {
        const int made = feedSilence(toModel, 1, nullptr, countOnly);
        produced += feedSilence(fromModel, made, nullptr, countOnly);
        behind = std::max(behind, n - produced);
        ahead = std::max(ahead, produced - n);
    }
    queuePrime = static_cast<int>(behind);
    latency = queuePrime + alignedDelay;

    modelCapacity = (chunkFrames * model + host - 1) / host + 2;
    queueCapacity = queuePrime + static_cast<int>(ahead) + chunkFrames;
    for (int c = 0; c < 2; ++c)
    {
        hostIn[c].assign(static_cast<std::size_t>(chunkFrames), 0.0f);
        modelIn[c].assign(static_cast<std::size_t>(modelCapacity), 0.0f);
        modelBlock[c].assign(static_cast<std::size_t>(modelCapacity), 0.0);
        queue[c].assign(static_cast<std::size_t>(queueSlack + queueCapacity), 0.0f);
    }
    hostDry.allocate(latency, chunkFrames);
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
    feedSilence(toModel, toModelZeros, nullptr, countOnly);
    for (auto& channel : queue)
        std::fill(channel.begin(), channel.end(), 0.0f);
    queueStart = 0;
    queued = queuePrime;
    float* const primed[2] = { queue[0].data() + queued, queue[1].data() + queued };
    queued += feedSilence(fromModel, fromModelZeros, primed, queueCapacity - queued);
    hostDry.clear();
    modelDry.clear();
}

float RateStage::process(OptoRealtimeDSP& engine, const RealtimeControls& controls, const float* const* input,
                         float* const* output, int frames) noexcept
{
    const double wetShare = controls.mix / 100.0;
    const Routing routing { controls.power && !controls.bypass && wetShare > 0.0, 1.0 - wetShare };
    float peak = 0.0f;
    for (int at = 0; at < frames; at += chunkFrames)
    {
        const int n = std::min(chunkFrames, frames - at);
        takeInput(input, at, n);
        runModel(engine, routing, n);
        // A model path that is off gives the dry signal alone, as the engine does at 48 kHz.
        const Routing heard { routing.wetHeard && engine.isModelActive(), routing.dryShare };
        peak = mixOutput(heard, output, at, n, peak);
    }
    return peak;
}

void RateStage::takeInput(const float* const* input, int at, int frames) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        const float* in = input[c] + at;
        float* sanitised = hostIn[c].data();
        // Widened first: with denormals-are-zero set, a subnormal sample reads as zero here as it
        // does in the engine.
        hostDry.each(c, hostDry.write, frames,
                     [&](double& slot, int i)
                     {
                         slot = finiteOrZero(static_cast<double>(in[i]));
                         sanitised[i] = static_cast<float>(slot);
                     });
    }
}

void RateStage::runModel(OptoRealtimeDSP& engine, const Routing& routing, int frames) noexcept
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
        engine.process(block, block, channels, made);
        takeWetShare(routing, made);
        convertBack(made);
    }
}

// The engine's output less its own dry share is the wet share: at 48 kHz the engine adds the
// two, so taking the one away leaves the other as the model made it, whatever the Mix.
void RateStage::takeWetShare(const Routing& routing, int modelFrames) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        const double* y = modelBlock[c].data();
        float* wet = modelIn[c].data();
        modelDry.each(c, modelDry.write - static_cast<std::size_t>(modelLatency), modelFrames,
                      [&](const double& dry, int i)
                      { wet[i] = finiteOrZero(static_cast<float>(y[i] - routing.dryShare * dry)); });
    }
    modelDry.write += static_cast<std::size_t>(modelFrames);
}

void RateStage::convertBack(int modelFrames) noexcept
{
    // The queue's frames move to the front of its arrays only once they have run through the slack.
    if (queueStart > queueSlack)
    {
        for (auto& channel : queue)
            std::memmove(channel.data(), channel.data() + queueStart, static_cast<std::size_t>(queued) * sizeof(float));
        queueStart = 0;
    }
    const float* const wet[2] = { modelIn[0].data(), modelIn[1].data() };
    float* const back[2] = { queue[0].data() + queueStart + queued, queue[1].data() + queueStart + queued };
    queued += fromModel.process(wet, modelFrames, back, queueCapacity - queued).made;
}

float RateStage::mixOutput(const Routing& routing, float* const* output, int at, int frames, float peak) noexcept
{
    for (int c = 0; c < channels; ++c)
    {
        float* out = output[c] + at;
        const float* wet = queue[c].data() + queueStart;
        const std::size_t from = hostDry.write - static_cast<std::size_t>(latency);
        if (routing.wetHeard)
            hostDry.each(c, from, frames,
                         [&](const double& dry, int i)
                         { out[i] = static_cast<float>(routing.dryShare * dry + static_cast<double>(wet[i])); });
        else
            hostDry.each(c, from, frames, [&](const double& dry, int i) { out[i] = static_cast<float>(dry); });
        peak = meterPeak(peak, out, frames);
    }
    hostDry.write += static_cast<std::size_t>(frames);
    queueStart += frames;
    queued -= frames;
    return peak;
}

} // namespace quillon
