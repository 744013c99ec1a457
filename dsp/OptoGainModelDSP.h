// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The optical gain cell as the realtime engine sees it: fed one input sample at a time,
// every 24 samples it yields the cell gain in dB for a position a fixed delay behind the
// input (127 samples in the engine's mode), with the levels it was derived from.

#include "dsp/DetectorFrames.h"
#include "dsp/ModelConstants.h"
#include "dsp/OnePole.h"
#include "dsp/OptoBaseLevelDSP.h"
#include "dsp/OptoDetectorTimelineDSP.h"
#include "dsp/OptoEnvelopeDSP.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace quillon
{

struct GainModelFrame
{
    std::uint64_t position;     // sample position of the frame, a multiple of 24
    double baseLevelDb;         // base level at that position
    double gainDb;              // envelopeGainDb - variantCorrectionDb
    double envelopeGainDb;      // envelope output
    double variantCorrectionDb; // 0 unless calibrationVariant
    bool calibrationVariant;
    DetectorLevelFrame levelFrame;
};

class OptoGainModelDSP
{
public:
    OptoGainModelDSP();
    ~OptoGainModelDSP();

    // One-time setup, ending in reset(). Throws std::invalid_argument for a sample rate other
    // than 48 kHz, a Peak Reduction or Emphasis outside [0, 1] or an unknown timeline mode, and
    // std::runtime_error when the base-level window cannot be normalised. A model whose
    // preparation threw is not valid.
    void prepare(double sampleRate, double peak, double emphasisNorm, bool calibrationVariant,
                 TimelineMode timelineMode);
    // Back to the starting state of a prepared model.
    void reset() noexcept;
    // Later control changes; false (and the model invalid) on a bad value or a failed model.
    bool updateControls(double peak, double emphasisNorm, bool calibrationVariant) noexcept;

    class SampleStep;
    // One input sample; true exactly when a new frame was written.
    bool processSample(double input, GainModelFrame& frame) noexcept;
    // The same per-sample step, for a caller that runs many samples in a row.
    SampleStep sampleStep() noexcept;

    bool isValid() const noexcept { return state->valid; }
    bool isPrepared() const noexcept { return state->prepared; }
    double peak() const noexcept { return state->peak; }
    double emphasisNorm() const noexcept { return state->emphasisNorm; }
    bool calibrationVariant() const noexcept { return state->calibrationVariant; }
    const OptoBaseLevelDSP& baseLevel() const noexcept { return state->baseLevel; }
    const OptoDetectorTimelineDSP& timeline() const noexcept { return state->timeline; }
    const OptoEnvelopeDSP& envelope() const noexcept { return state->envelope; }

private:
    // The model's one record, allocated at construction: the stages, each holding its own
    // state, and the model's own fields.
    struct State
    {
        OptoBaseLevelDSP baseLevel;
        OptoDetectorTimelineDSP timeline;
        OptoEnvelopeDSP envelope;
        double peak = 0.4;
        double emphasisNorm = 1.0;
        bool prepared = false;
        bool envelopeStarted = false;
        bool calibrationVariant = false;
        bool previousAbove = false;
        bool valid = false;
        double correctionAccumulator = 0.0;
        // Moves the accumulator toward 1; still at rest until prepare.
        OnePoleToward correctionSmoothing { 0.0 };

        bool timelineFailure() noexcept
        {
            timeline.markNotReady();
            valid = false;
            return false;
        }

        bool baseLevelFailure() noexcept
        {
            baseLevel.markNotReady();
            valid = false;
            return false;
        }

        bool storeLevel(std::uint64_t n, bool read) noexcept;
        bool completeFrame(std::uint64_t position, GainModelFrame& frame) noexcept;
        void applyCorrection(GainModelFrame& frame) noexcept;
    };

    std::unique_ptr<State> state;
};

// The per-sample path: what processSample does, with the model's record found once for a run
// of samples. The work of every sample is inline; the level every 24 samples, the analysis
// every 128 and the frame every 24 are calls.
class OptoGainModelDSP::SampleStep
{
public:
    bool operator()(double input, GainModelFrame& frame) noexcept
    {
        State& s = model;
        if (!s.valid)
            return false;
        if (!std::isfinite(input) || !s.baseLevel.isReady())
            return s.baseLevelFailure();

        // The level of the sample 127 back (the centre of the meter's window) goes to the
        // timeline. Frames read levels only at multiples of 24, so the 255-term sum runs only
        // there, and wherever the level might not be finite: such a level fails the model at
        // this very sample.
        constexpr std::uint64_t levelDelay = OptoBaseLevelDSP::centreDelay;
        const std::uint64_t n = s.baseLevel.count();
        s.baseLevel.push(input);
        const bool read = n >= levelDelay && (n - levelDelay) % gainFrameInterval == 0;
        if (read || (n >= levelDelay && s.baseLevel.mayBeNonFinite(n)))
        {
            if (!s.storeLevel(n, read))
                return false;
        }
        else if (!s.timeline.isReady())
        {
            return s.timelineFailure();
        }

        OptoDetectorDSP& detector = s.timeline.detector();
        DetectorFeatureFrame record;
        if (detector.analyseSample(input, record))
            s.timeline.storeFeatureRecord(record);
        const std::uint64_t m = s.timeline.sampleCount();
        s.timeline.storeLowBand(detector.lowBandBalance());

        const auto delay = static_cast<std::uint64_t>(s.timeline.delay());
        if (m < delay || (m - delay) % gainFrameInterval != 0)
            return false;
        return s.completeFrame(m - delay, frame);
    }

    bool modelValid() const noexcept { return model.valid; }

private:
    friend class OptoGainModelDSP;
    explicit SampleStep(State& s) noexcept : model(s) {}

    State& model;
};

inline bool OptoGainModelDSP::processSample(double input, GainModelFrame& frame) noexcept
{
    return sampleStep()(input, frame);
}

inline OptoGainModelDSP::SampleStep OptoGainModelDSP::sampleStep() noexcept { return SampleStep(*state); }

} // namespace quillon
