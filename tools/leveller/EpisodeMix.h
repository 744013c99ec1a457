// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// An episode's tracks on one timeline, summed through their gain curves: the mix, converted to
// the output rate into a spill for the delivery and measured on the way; and each track alone,
// as the mix holds it, for --stems.

#include "tools/leveller/DeliveryPass.h"
#include "tools/leveller/EngineRate.h"
#include "tools/leveller/FloatSpill.h"
#include "tools/leveller/Stream.h"
#include "tools/leveller/conversation/Alignment.h"
#include "tools/leveller/conversation/GainCurve.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace quillon::level
{

// One track's levelled audio at 48 kHz in its spill, `shift` frames late on the episode's
// timeline (early where below 0).
struct TimelineTrack
{
    FloatSpill* spill = nullptr;
    int channels = 1;
    std::int64_t frames = 0;
    std::int64_t shift = 0;

    std::int64_t end() const { return std::max<std::int64_t>(0, shift + frames); }
    // Frames [at, at + count) of the timeline, interleaved; zeros where the track is not.
    void read(std::int64_t at, std::int64_t count, float* out) const;
    conversation::MonoReader mono() const;
};

// Adds a chunk of a track into the mix's chunk; a mono track sits in the middle of a stereo mix,
// whole on both channels, as its loudness counts it (dual mono).
void addIntoMix(float* mix, int mixChannels, const float* track, int channels, std::int64_t frames);

struct MixShape
{
    std::int64_t length = 0; // frames at 48 kHz: the longest track
    int channels = 1;
    int outRate = engineRate;
};

// The sum of the tracks through their curves (used up: they apply from the timeline's start)
// into `mix` at the output rate; returns its length there, and the mix as the delivery reads it.
bool mixDown(const std::vector<TimelineTrack>& tracks, std::vector<conversation::GainCurve> gains,
             const MixShape& shape, TargetKind kind, FloatSpill& mix, const std::atomic<bool>* cancel,
             const std::function<void(double)>& progress, std::int64_t& outLength, LevelledReading& reading,
             std::string& error);

// One track as the mix holds it, times `gainDb` (the mix's), written to `destination` at the
// output rate, as long as the mix.
bool writeStem(const TimelineTrack& track, conversation::GainCurve gain, double gainDb, const MixShape& shape,
               const Destination& destination, const std::atomic<bool>* cancel, std::string& error);

} // namespace quillon::level
