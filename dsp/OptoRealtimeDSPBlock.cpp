// SPDX-License-Identifier: AGPL-3.0-or-later
// The engine's audio path. A block goes through in stretches of up to 64 frames, each in three
// passes: frame by frame the model and the delayed, gained input; then the wet allpass over
// the stretch, its registers kept in the processor's own meanwhile; then the mix. Every frame
// still meets every operation in the order it did, and a frame's mix reads only what the
// first two passes worked out for that frame; the diagnostics come out as the last frame of the
// stretch leaves them.

#include "dsp/OptoRealtimeDSP.h"

#include <algorithm>
#include <cmath>

namespace quillon
{
namespace
{

// The block peak with one more output sample: its magnitude as a float, unless that is NaN.
float meterPeak(float peak, double sample) noexcept
{
    const float magnitude = std::fabs(static_cast<float>(sample));
    return peak < magnitude ? magnitude : peak;
}

// Outside the model's domain a sample is handed on through a double, as the model path reads
// it, so that with denormals-are-zero set a subnormal comes out as zero in every domain. The
// volatile keeps the compiler from folding the exact round trip into a plain copy.
template <typename Sample>
Sample passedOn(Sample x) noexcept
{
    const volatile double wide = static_cast<double>(x);
    return static_cast<Sample>(wide);
}

} // namespace

// What the first pass leaves for the other two, frame by frame: the wet sample (replaced by the
// allpass's output where the allpass runs), the dry and wet samples of 8 frames before, and
// whether a frame gain applied.
struct OptoRealtimeDSP::Stretch
{
    static constexpr int length = 64;

    std::array<SamplePair, length> wet;
    std::array<SamplePair, length> dry8;
    std::array<SamplePair, length> wet8;
    std::array<bool, length> gainApplied;
};

OptoRealtimeDSP::Slots OptoRealtimeDSP::slotsNow() const noexcept
{
    // The read slot is the write slot alignmentDelay samples back; it is used once that many are in.
    const auto write = static_cast<std::size_t>(sampleCounter % ringLength);
    return { write, (write + static_cast<std::size_t>(ringLength - alignmentDelay)) % ringLength,
             static_cast<std::size_t>(sampleCounter % historyLength) };
}

// The next frame's slots, without the divisions.
void OptoRealtimeDSP::Slots::advance() noexcept
{
    ringWrite = ringWrite + 1 == ringLength ? 0 : ringWrite + 1;
    ringRead = ringRead + 1 == ringLength ? 0 : ringRead + 1;
    history = (history + 1) % historyLength;
}

OptoRealtimeDSP::Routing OptoRealtimeDSP::routing() const noexcept
{
    const double mixFraction = diagnosticsRecord.mixFraction;
    // Power off or bypass on gives the delayed dry signal.
    const bool dryOnly = !controls.power || controls.bypass;
    return { !dryOnly && mixFraction > 0.0, controls.fractionalDelayWet, controls.limitMode, mixFraction,
             1.0 - mixFraction };
}

// The model's sample; a frame, when it completes one, goes on to coupleFrame. `frame` is the
// record the model writes a frame into: it is read only when one was written.
void OptoRealtimeDSP::frameStep(OptoGainModelDSP::SampleStep& model, double mono, GainModelFrame& frame) noexcept
{
    if (model(mono, frame))
        coupleFrame(frame);
    else if (!model.modelValid())
        modelActive = false;
}

bool OptoRealtimeDSP::frameGain(std::uint64_t d, double& gain) const noexcept
{
    return modelPrepared && modelActive && gainFrames.linearGainAt(d, makeupGain, gain);
}

template <int Channels, typename Sample>
void OptoRealtimeDSP::modelAndDelay(const Sample* const* input, int frames, Stretch& stretch,
                                    OptoGainModelDSP::SampleStep& model) noexcept
{
    Slots slots = slotsNow();
    const auto delay = static_cast<std::uint64_t>(alignmentDelay);
    GainModelFrame frame {};
    frame.position = 0;
    frame.baseLevelDb = -48.0;
    for (int i = 0; i < frames; ++i)
    {
        const SamplePair x = zeroUnlessFinite(
            SamplePair { static_cast<double>(input[0][i]), Channels == 2 ? static_cast<double>(input[1][i]) : 0.0 });
        inputRing[slots.ringWrite] = x;
        const double mono = Channels == 1 ? (0.0 + x[0]) / 1.0 : ((0.0 + x[0]) + x[1]) / 2.0;

        // The model runs whatever power, bypass and mix say, so switching them never restarts it.
        if (modelPrepared && modelActive)
            frameStep(model, mono, frame);

        SamplePair delayed {};
        double gain = 1.0;
        bool gainApplied = false;
        if (sampleCounter >= delay)
        {
            delayed = inputRing[slots.ringRead];
            gainApplied = frameGain(sampleCounter - delay, gain);
        }

        const SamplePair wet = (gainApplied ? gain : 1.0) * delayed;
        const auto at = static_cast<std::size_t>(i);
        stretch.dry8[at] = dryHistory[slots.history];
        stretch.wet8[at] = wetHistory[slots.history];
        dryHistory[slots.history] = delayed;
        wetHistory[slots.history] = wet;
        stretch.wet[at] = wet;
        stretch.gainApplied[at] = gainApplied;

        ++sampleCounter;
        slots.advance();
    }
}

// Filters the stretch's wet samples in place; returns how many frames, from the first, it
// filtered: all of them, or those before a non-finite value, which switches the allpass off.
int OptoRealtimeDSP::filterWet(Stretch& stretch, int frames, int channels) noexcept
{
    if (!wetAllpassEnabled || !wetAllpassActive || channels != wetAllpassChannels)
    {
        wetAllpassEnabled = false;
        return 0;
    }
    WetAllpassPair filter = wetAllpass;
    for (int i = 0; i < frames; ++i)
    {
        SamplePair& wet = stretch.wet[static_cast<std::size_t>(i)];
        if (!bothFinite(wet))
            return stopWetAllpass(i);
        const SamplePair filtered = filter.process(wet);
        if (!bothFinite(filtered))
            return stopWetAllpass(i);
        wet = filtered;
    }
    wetAllpass = filter;
    return frames;
}

// A filter that has once produced a non-finite value stays off until prepare.
int OptoRealtimeDSP::stopWetAllpass(int filteredFrames) noexcept
{
    wetAllpassActive = false;
    wetAllpass.clear();
    wetAllpassEnabled = false;
    return filteredFrames;
}

template <int Channels, typename Sample>
float OptoRealtimeDSP::mix(const Stretch& stretch, int frames, int filteredFrames, const Routing& routing,
                           Sample* const* output, FrameMix* mixes, float peak) noexcept
{
    for (int i = 0; i < frames; ++i)
    {
        const auto at = static_cast<std::size_t>(i);
        SamplePair y = stretch.dry8[at];
        const bool wetHeard = routing.wetWanted && stretch.gainApplied[at];
        if (wetHeard)
        {
            const SamplePair w = (i < filteredFrames && routing.filteredWet) ? stretch.wet[at] : stretch.wet8[at];
            y = routing.dryShare * stretch.dry8[at] + routing.wetShare * w;
        }
        if (mixes != nullptr)
            mixes[i] = wetHeard ? FrameMix { routing.dryShare, true } : FrameMix {};
        for (int c = 0; c < Channels; ++c)
        {
            output[c][i] = static_cast<Sample>(y[c]);
            peak = meterPeak(peak, y[c]);
        }
    }
    return peak;
}

// What the frames write into the diagnostics, as the stretch's last frame leaves them. Within a
// stretch the model can only stop and the allpass only fail, so a frame that is not modelled
// is followed by none that is: the last frame's values are the ones that stand.
void OptoRealtimeDSP::diagnoseStretch(const Stretch& stretch, int frames, int filteredFrames,
                                      const Routing& routing) noexcept
{
    const bool filterRan = filteredFrames == frames;
    const bool modelled = modelPrepared && modelActive && filterRan;
    auto& d = diagnosticsRecord;
    d.modelled = modelled;
    d.fractionalDelayUsed = filterRan && routing.filteredWet;
    if (!modelled)
        d.highPeakActive = false;
    if (!routing.limitMode)
        d.limitMemoryActive = false;
    d.fallback = !modelled || (routing.wetWanted && !stretch.gainApplied[static_cast<std::size_t>(frames - 1)]);
}

template <int Channels, typename Sample>
float OptoRealtimeDSP::modelBlock(const Sample* const* input, Sample* const* output, int frames,
                                  FrameMix* mixes) noexcept
{
    const Routing mixing = routing();
    OptoGainModelDSP::SampleStep model = gainModel.sampleStep();
    Stretch stretch;
    float peak = 0.0f;
    for (int at = 0; at < frames; at += Stretch::length)
    {
        const int n = std::min(Stretch::length, frames - at);
        const Sample* in[2] = { input[0] + at, Channels == 2 ? input[1] + at : nullptr };
        Sample* out[2] = { output[0] + at, Channels == 2 ? output[1] + at : nullptr };
        modelAndDelay<Channels>(in, n, stretch, model);
        const int filteredFrames = filterWet(stretch, n, Channels);
        peak = mix<Channels>(stretch, n, filteredFrames, mixing, out, mixes == nullptr ? nullptr : mixes + at, peak);
        diagnoseStretch(stretch, n, filteredFrames, mixing);
    }
    return peak;
}

void OptoRealtimeDSP::processSample(const double* input, double* output, int channels) noexcept
{
    if (channels != 1 && channels != 2)
        return;

    if (!domainValid || channels != channelCount || !modelDomain)
    {
        for (int c = 0; c < channels; ++c)
            output[c] = input[c];
        diagnosticsRecord.fallback = true;
        return;
    }

    const double* in[2] = { input, input + 1 };
    double* out[2] = { output, output + 1 };
    if (channels == 1)
        modelBlock<1>(in, out, 1, nullptr);
    else
        modelBlock<2>(in, out, 1, nullptr);
}

template <typename Sample>
float OptoRealtimeDSP::process(const Sample* const* input, Sample* const* output, int channels, int frames,
                               FrameMix* mixes) noexcept
{
    if ((channels != 1 && channels != 2) || frames <= 0)
        return 0.0f;

    if (!domainValid || channels != channelCount || !modelDomain)
    {
        if (mixes != nullptr)
            std::fill(mixes, mixes + frames, FrameMix {});
        float peak = 0.0f;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
            {
                output[c][i] = passedOn(input[c][i]);
                peak = meterPeak(peak, static_cast<double>(output[c][i]));
            }
        diagnosticsRecord.fallback = true;
        return peak;
    }

    return channels == 1 ? modelBlock<1>(input, output, frames, mixes) : modelBlock<2>(input, output, frames, mixes);
}

template float OptoRealtimeDSP::process(const float* const*, float* const*, int, int, FrameMix*) noexcept;
template float OptoRealtimeDSP::process(const double* const*, double* const*, int, int, FrameMix*) noexcept;

} // namespace quillon
