// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The reference engine's state, in the order the engine keeps it, and the frame coupling
// (FrameCoupling.cpp) that the per-sample path calls into.

#include "dsp/RealtimeControls.h"
#include "reference/ReferenceModel.h"

#include <array>
#include <cstdint>

namespace quillon::reference
{

struct StoredFrame
{
    std::uint64_t index;
    double gainDb;
    bool valid;
};

// The power gains of the last 40 frames, their means in a five-value median window, and the
// slowly decaying memory of each fall of that median.
struct LimitMemory
{
    std::array<double, 40> powerRing;
    std::array<double, 5> medianRing;
    std::uint64_t lastFrameIndex, frameCount, medianCount;
    double powerSum, previousMedianDb, memoryDb;
    bool hasLastFrame, hasPreviousMedian, outputReady, memoryEnabled;
};

struct EngineState
{
    GainModel gainModel;
    std::array<std::array<double, 8>, 2> wetAllpassState;
    int wetAllpassChannels;
    bool wetAllpassActive;
    std::array<std::array<double, 281>, 2> inputRing;
    std::array<std::array<double, 8>, 2> dryHistory, wetHistory;
    LimitMemory limitMemory;
    StoredFrame olderFrame, newerFrame;
    RealtimeControls controls;
    RealtimeDiagnostics diagnostics;
    std::uint64_t sampleCounter, frameBase;
    double sampleRate, makeupGain, correctionDb;
    int timelineMode, alignmentDelay;
    unsigned reportedLatency;
    int channelCount;
    bool domainValid, modelDomain, modelPrepared, modelActive, wetAllpassEnabled;
};

// The high-peak error measured against the unit, over normalised Peak Reduction.
extern const std::array<double, 5> highPeakNodes;
extern const std::array<double, 5> highPeakErrorAtReferenceOffsetDb;

// The gain that cancels the model's measured error for a steady tone about the reference level
// at the default Gain, Emphasis and Mix, from Peak Reduction 0.85 up; true when it applies.
bool highPeakFundamentalTargetDb(const RealtimeControls& controls, const RealtimeDiagnostics& diagnostics,
                                 double levelDb, double& target);

// Empty, and enabled again.
void clearLimitMemory(LimitMemory& memory);

// One mono sample through the gain model; a completed frame is corrected, checked and stored.
void frameStep(EngineState& s, double mono);

// The linear gain of delayed sample d, interpolated between the stored frames in dB; false when
// no frame pair lies around d.
bool frameGain(const EngineState& s, std::uint64_t d, double& gain);

} // namespace quillon::reference
