// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The model at any host rate: the host's audio is converted to 48 kHz and runs through the engine
// there with the very controls it gets at 48 kHz; the wet share of its output is converted back.
// The dry signal stays at the host rate, delayed by the reported latency, and each output frame
// mixes it in with the share the engine gave the frame it stands for, so the dry signal is never
// filtered and the routing is worked out by the engine alone.

#include "dsp/OptoRealtimeDSP.h"
#include "plugin/OutputQueue.h"
#include "plugin/ZitaPolyphase.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillon
{

// The ratio of the model's rate to the host's as model / host in lowest terms, both at most
// 1000, the most phases a converter takes; 0 / 0 where there is none.
struct RateRatio
{
    unsigned model = 0;
    unsigned host = 0;

    bool isUnity() const noexcept { return model == 1 && host == 1; }
};

// The ratio nearest to 48 kHz / hostRate: exact for every common rate (44.1 kHz is 160 / 147);
// at any other rate the model's clock runs off 48 kHz by at most 0.051 %.
RateRatio nearestRateRatio(double hostRate) noexcept;

// How the processor runs the model at a host rate.
struct RatePlan
{
    double engineRate; // what the engine is prepared at
    RateRatio ratio;
    bool converted; // the rate stage is in the path
};

// At 48 kHz, or a rate whose nearest ratio is 1:1, the engine runs on the host's samples; at a
// rate that is not a positive number it passes them through; at every other rate the stage
// converts.
RatePlan planFor(double hostRate) noexcept;

class RateStage
{
public:
    // The converters' filters: 32 taps each side at the lower of the two rates, cut off at 0.99
    // of its Nyquist frequency (passband flat to 20 kHz at 44.1 kHz; see docs/measurements.md).
    static constexpr unsigned halfLength = 32;
    static constexpr double cutoff = 0.99;
    // A host block is taken in pieces of at most this many frames, so that no block is too long.
    static constexpr int chunkFrames = 256;

    RateStage();
    ~RateStage();
    RateStage(const RateStage&) = delete;
    RateStage& operator=(const RateStage&) = delete;

    // Sets the stage up for `rate` with 1 or 2 channels around a model of `modelLatency` samples
    // at 48 kHz, and primes it. Allocates everything the stage uses. False, with the stage out of
    // the path, when the converters cannot take the ratio.
    bool prepare(RateRatio rate, int channels, int modelLatency);
    // Leaves the stage out of the path.
    void release() noexcept;
    // Back to silence, primed as after prepare.
    void reset() noexcept;

    bool isActive() const noexcept { return active; }
    // Host samples from input to output, the same for the wet and the dry signal.
    int latencySamples() const noexcept { return latency; }

    // One host block of `channels` channels in place of the engine's own block call, after the
    // engine has had the block's controls; `output` may be `input`. Returns the block's output
    // peak as the processor meters it. A block of another channel count than prepared comes
    // out as its dry signal, delayed by the latency all the same; the model hears it as the
    // prepared channels, a missing second channel repeating the first, so nothing falls out
    // of step.
    float process(OptoRealtimeDSP& engine, const float* const* input, float* const* output, int channels,
                  int frames) noexcept;

private:
    using FrameMix = OptoRealtimeDSP::FrameMix;
    void takeInput(const float* const* input, int blockChannels, int at, int frames) noexcept;
    void runModel(OptoRealtimeDSP& engine, int frames) noexcept;
    void takeWetShare(int modelFrames) noexcept;
    void convertBack(int modelFrames) noexcept;
    void shareWetFrames(std::int64_t from) noexcept;
    float mixOutput(float* const* output, int blockChannels, int at, int frames, float peak) noexcept;

    ZitaPolyphase toModel;
    ZitaPolyphase fromModel;
    bool active = false;
    int channels = 0;
    int latency = 0;
    int modelLatency = 0;
    RateRatio ratio;
    // The zeros each converter is primed with, and the host frames before the queue's first wet
    // frame: together they make the delay a whole number of host frames that no block outruns.
    // Host input frame s is mixed into output frame s + latency, which is queue frame
    // s + alignedDelay, that is s + latency - queuePrime.
    int toModelZeros = 0;
    int fromModelZeros = 0;
    int queuePrime = 0;
    int alignedDelay = 0;
    // The 48 kHz frames the converter back takes ahead of the engine's first, past its own
    // priming: wet frame m stands for the engine's frame m x model / host less these.
    int extraZeros = 0;
    std::int64_t hostFrames = 0; // taken since reset, and put out

    // One array per channel each.
    std::vector<float> hostIn[2];      // sanitised
    std::vector<float> modelIn[2];     // at 48 kHz; then the wet share
    std::vector<double> modelBlock[2]; // the engine's block
    std::vector<FrameMix> modelMixes;  // how the engine mixed each frame of its block
    int modelCapacity = 0;             // frames
    OutputQueue queue;                 // frame m is for host output frame m + queuePrime

    // How the engine mixed its latest frames, by frame number, as long as the converter back
    // may still look back to them; and the engine's frame nearest the time the next wet frame
    // stands for, with the remainder of that time in parts of 1 / (2 x host) of a frame.
    std::vector<FrameMix> engineMixes;
    std::size_t engineMixMask = 0;
    std::int64_t nearestFrame = 0;
    std::int64_t nearestRemainder = 0;

    // The engine's own dry signal at 48 kHz (its input, delayed by its latency), which its
    // output holds a share of.
    struct DelayRing
    {
        std::vector<double> samples[2];
        std::size_t mask = 0;
        std::size_t write = 0;
        void allocate(int delay, int frames);
        void clear() noexcept;
        // step(slot, i) for the `count` slots of `channel` from `position` on, in at most two
        // runs of consecutive slots, so that the loops stay plain.
        template <typename Step>
        void each(int channel, std::size_t position, int count, Step step) noexcept
        {
            double* ring = samples[channel].data();
            const std::size_t slot = position & mask;
            const int first = std::min(count, static_cast<int>(mask + 1 - slot));
            for (int i = 0; i < first; ++i)
                step(ring[slot + static_cast<std::size_t>(i)], i);
            for (int i = first; i < count; ++i)
                step(ring[static_cast<std::size_t>(i - first)], i);
        }
    };
    DelayRing modelDry;
};

} // namespace quillon
