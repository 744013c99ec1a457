// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "dsp/GainFrameStore.h"
#include "dsp/LimitMemory.h"
#include "dsp/ModelConstants.h"
#include "dsp/OptoGainModelDSP.h"
#include "dsp/RealtimeControls.h"
#include "dsp/SamplePair.h"
#include "dsp/WetAllpass.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillon
{

// The per-sample engine the processor owns: model domain, input sanitising, the delay that
// lines the audio up with the model's gain frames, the wet allpass and the dry/wet mix.
// Outside the 48 kHz one-or-two-channel domain it passes audio through untouched.
class OptoRealtimeDSP
{
public:
    // The ring holds 281 samples so that a read up to 280 back never meets the write.
    static constexpr int ringLength = 281;
    static constexpr int historyLength = 8;
    // The model's frames come a timeline delay (127 samples) behind its input and a frame
    // interval (24) apart: read that far back, a delayed sample always lies between the last two
    // frames. The histories add their 8 to the latency. The delay follows the timeline's.
    static constexpr TimelineMode modelTimelineMode = TimelineMode::RebuiltRecord;
    static constexpr int modelAlignmentDelay = frameDelayOf(modelTimelineMode) + static_cast<int>(gainFrameInterval);
    static constexpr int modelLatency = modelAlignmentDelay + historyLength;
    static_assert(modelAlignmentDelay == 151 && modelLatency == 159);
    static_assert(modelAlignmentDelay < ringLength, "a read of the ring must never meet its write");

    OptoRealtimeDSP() noexcept;

    void prepare(double sampleRate, int channels) noexcept;
    void reset() noexcept;
    int latencySamples() const noexcept;
    void setControls(const RealtimeControls& controls) noexcept;
    // One sample frame: input and output hold one double per channel, channel 0 first.
    void processSample(const double* input, double* output, int channels) noexcept;
    // How one output frame was made: the share of the dry signal (the sanitised input, delayed
    // by the latency) in it, and whether the wet path was mixed in at all. A frame of the dry
    // signal alone reads { 1, false }, as does every frame passed through outside the domain.
    struct FrameMix
    {
        double dryShare = 1.0;
        bool wetHeard = false;
    };

    // A block of `frames` sample frames, each channel's samples in its own array; output may be
    // the input itself. Does exactly what processSample does frame by frame (channel counts other
    // than 1 and 2 leave everything untouched) and returns the block's output peak as the
    // processor meters it: the largest |y| of every written sample y narrowed to float, a NaN
    // never counting, 0 when nothing is written. With `mixes`, each written frame's FrameMix
    // goes there too. Instantiated for float and double.
    template <typename Sample>
    float process(const Sample* const* input, Sample* const* output, int channels, int frames,
                  FrameMix* mixes = nullptr) noexcept;

    const RealtimeDiagnostics& diagnostics() const noexcept { return diagnosticsRecord; }
    const OptoGainModelDSP& model() const noexcept { return gainModel; }
    double currentMakeupGain() const noexcept { return makeupGain; }
    std::uint64_t currentFrameBase() const noexcept { return frameBase; }

private:
    // Where sample frame `sampleCounter` writes and reads the ring and the histories.
    struct Slots
    {
        std::size_t ringWrite;
        std::size_t ringRead;
        std::size_t history;
        void advance() noexcept;
    };
    Slots slotsNow() const noexcept;

    // What the controls make of every frame of a block.
    struct Routing
    {
        bool wetWanted;   // power on, bypass off and some of the wet in the mix
        bool filteredWet; // the wet allpass's output rather than the 8-sample wet history
        bool limitMode;
        double wetShare;
        double dryShare;
    };
    Routing routing() const noexcept;

    void switchModelPathOff() noexcept;
    void driveGainModel(double peakNorm, double emphasisNorm, bool variant, bool changed) noexcept;
    void startFrames() noexcept;
    void coupleFrame(const GainModelFrame& frame) noexcept;
    bool processLimitMemoryFrame(std::uint64_t frameIndex, double gainDb, double& offsetDb, bool& offsetValid) noexcept;

    // The audio path, a stretch of frames at a time (OptoRealtimeDSPBlock.cpp).
    struct Stretch;
    template <int Channels, typename Sample>
    float modelBlock(const Sample* const* input, Sample* const* output, int frames, FrameMix* mixes) noexcept;
    template <int Channels, typename Sample>
    void modelAndDelay(const Sample* const* input, int frames, Stretch& stretch,
                       OptoGainModelDSP::SampleStep& model) noexcept;
    void frameStep(OptoGainModelDSP::SampleStep& model, double mono, GainModelFrame& frame) noexcept;
    bool frameGain(std::uint64_t d, double& gain) const noexcept;
    int filterWet(Stretch& stretch, int frames, int channels) noexcept;
    int stopWetAllpass(int filteredFrames) noexcept;
    template <int Channels, typename Sample>
    float mix(const Stretch& stretch, int frames, int filteredFrames, const Routing& routing, Sample* const* output,
              FrameMix* mixes, float peak) noexcept;
    void diagnoseStretch(const Stretch& stretch, int frames, int filteredFrames, const Routing& routing) noexcept;

    OptoGainModelDSP gainModel;
    // Both channels side by side; a mono engine keeps zeros in channel 1.
    WetAllpassPair wetAllpass;
    std::int32_t wetAllpassChannels = 0;
    bool wetAllpassActive = false;
    std::array<SamplePair, ringLength> inputRing {};
    std::array<SamplePair, historyLength> dryHistory {};
    std::array<SamplePair, historyLength> wetHistory {};
    LimitMemory limitMemory;
    GainFrameStore gainFrames;
    RealtimeControls controls;
    RealtimeDiagnostics diagnosticsRecord;
    std::uint64_t sampleCounter = 0;
    std::uint64_t frameBase = 0;
    double sampleRate = 0.0;
    double makeupGain = 1.0;
    double correctionDb = 0.0;
    TimelineMode timelineMode = TimelineMode::InterpolatedRecords;
    // How far back the ring is read, and that plus the histories. Until prepare these hold the
    // most the ring allows (280, 288 with the histories); prepare always sets the model's 151 and
    // 159 before the first sample, and every read of the ring goes by alignmentDelay.
    std::int32_t alignmentDelay = 280;
    std::uint32_t reportedLatency = 288;
    std::int32_t channelCount = 0;
    bool domainValid = false;
    bool modelDomain = false;
    bool modelPrepared = false;
    bool modelActive = false;
    bool wetAllpassEnabled = false;
};

} // namespace quillon
