// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/voices/VoiceRiding.h"

#include "tools/leveller/conversation/Frames.h"
#include "tools/leveller/conversation/LaneSums.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace quillon::level::voices
{
namespace
{
using conversation::addSquaresInLanes;
using conversation::frameCount;
using conversation::frameLength;
using conversation::Lanes;
using conversation::laneTotal;

constexpr std::int64_t none = -1;
constexpr double silentEnergy = 1e-12; // per frame: below this no gain can be read

std::optional<double> gainDb(double in, double out)
{
    if (in < silentEnergy || out <= 0.0)
        return std::nullopt;
    return powerToDb(out / in);
}

// `n` samples from place `at` in their frame scaled by the gain that moves by `step` a sample
// from `from` at the frame's start.
template <int channels>
void scaleRun(const float* x, float* y, std::int64_t n, double from, double step, std::int64_t at)
{
    for (std::int64_t i = 0; i < n; ++i)
    {
        const auto g = static_cast<float>(from + step * static_cast<double>(at + i + 1));
        for (int ch = 0; ch < channels; ++ch)
            y[i * channels + ch] = x[i * channels + ch] * g;
    }
}

// One frame's samples (all channels) scaled from gain `a` at its start to `b` at its end.
void scaleFrame(float* samples, std::int64_t frames, int channels, double a, double b)
{
    if (a == 1.0 && b == 1.0)
        return;
    const double step = (b - a) / frameLength;
    for (std::int64_t i = 0; i < frames; ++i)
    {
        const auto g = static_cast<float>(a + step * static_cast<double>(i + 1));
        for (int ch = 0; ch < channels; ++ch)
            samples[i * channels + ch] *= g;
    }
}
} // namespace

VoiceRiding::VoiceRiding(const EvenVoicePlan& plan, std::vector<std::uint8_t> speechFrames, int channelCount,
                         double roomCut)
    : phrases(plan.phrases),
      planGainDb(plan.gainDb),
      speech(std::move(speechFrames)),
      nextSpeech(speech.size(), none),
      channels(channelCount),
      roomCutDb(roomCut)
{
    std::int64_t next = none;
    for (auto f = frameCount(speech) - 1; f >= 0; --f)
    {
        if (speech[static_cast<std::size_t>(f)])
            next = f;
        nextSpeech[static_cast<std::size_t>(f)] = next;
    }
    // The hold at its largest, once: the 3 s held and a chunk come, four times as much handed on
    // before it moves down (see emit). Grown a doubling at a time, it would be copied and its
    // fresh pages faulted in at every step.
    pending.reserve(static_cast<std::size_t>(5 * (lookaheadFrames * frameLength + 8192) * channels));
}

bool VoiceRiding::isSpeech(std::int64_t frame) const
{
    return frame < frameCount(speech) && speech[static_cast<std::size_t>(frame)] != 0;
}

double VoiceRiding::roomDb(const std::vector<double>& energy) const
{
    std::vector<double> room;
    for (std::int64_t f = 0; f < frameCount(energy); ++f)
        if (!isSpeech(f))
            room.push_back(energy[static_cast<std::size_t>(f)]);
    // No pause, or pauses of digital silence: a room with no level at all, not a number of dB.
    const double median = room.empty() ? 0.0 : conversation::percentile(room, 0.5);
    if (median <= 0.0)
        return -std::numeric_limits<double>::infinity();
    return powerToDb(median / (frameLength * channels));
}

double VoiceRiding::roomInDb() const { return roomDb(rawEnergy); }

double VoiceRiding::roomOutDb() const { return roomDb(handedEnergy); }

double VoiceRiding::levelledSpreadDb() const
{
    auto levelled = phrases;
    for (auto& p : levelled)
    {
        double sum = 0.0;
        for (auto f = p.first; f < std::min(p.end, frameCount(outEnergy)); ++f)
            sum += outEnergy[static_cast<std::size_t>(f)];
        p.levelDb = powerToDb(std::max(sum / static_cast<double>(p.end - p.first), 1e-20));
    }
    return levelSpreadDb(levelled);
}

double VoiceRiding::preGainDb(std::int64_t frame) const
{
    if (planGainDb.empty())
        return 0.0;
    return planGainDb[static_cast<std::size_t>(std::clamp<std::int64_t>(frame, 0, frameCount(planGainDb) - 1))];
}

const float* VoiceRiding::beforePlugin(const float* interleaved, std::int64_t frames)
{
    intoPlugin.resize(static_cast<std::size_t>(frames * channels));
    const auto last = static_cast<std::size_t>((inSamples + frames + frameLength - 1) / frameLength);
    rawEnergy.resize(std::max(rawEnergy.size(), last), 0.0);
    inEnergy.resize(std::max(inEnergy.size(), last), 0.0);
    for (std::int64_t done = 0; done < frames;)
    {
        const std::int64_t frame = (inSamples + done) / frameLength;
        const std::int64_t at = (inSamples + done) % frameLength;
        const std::int64_t n = std::min(frames - done, frameLength - at);
        const double from = dbToGain(preGainDb(frame - 1)), step = (dbToGain(preGainDb(frame)) - from) / frameLength;
        const float* x = interleaved + done * channels;
        float* y = intoPlugin.data() + done * channels;
        if (channels == 1)
            scaleRun<1>(x, y, n, from, step, at);
        else
            scaleRun<2>(x, y, n, from, step, at);
        Lanes in {};
        addSquaresInLanes(y, n * channels, at * channels, in);
        inEnergy[static_cast<std::size_t>(frame)] += laneTotal(in);
        // The room as it came in is read from the frames that are not speech only.
        if (!isSpeech(frame))
        {
            Lanes raw {};
            addSquaresInLanes(x, n * channels, at * channels, raw);
            rawEnergy[static_cast<std::size_t>(frame)] += laneTotal(raw);
        }
        done += n;
    }
    inSamples += frames;
    return intoPlugin.data();
}

bool VoiceRiding::afterPlugin(const float* interleaved, std::int64_t frames, const FrameSink& next)
{
    pending.insert(pending.end(), interleaved, interleaved + frames * channels);
    addFrameEnergies(interleaved, frames, outSamples, outEnergy);
    outSamples += frames;
    return emit(outSamples / frameLength - lookaheadFrames, next);
}

// Each 10 ms frame's sum of squares over its channels, added to as its samples come, `first`
// being the stream's sample that the chunk starts at.
void VoiceRiding::addFrameEnergies(const float* interleaved, std::int64_t frames, std::int64_t first,
                                   std::vector<double>& energy) const
{
    const auto last = static_cast<std::size_t>((first + frames + frameLength - 1) / frameLength);
    if (energy.size() < last)
        energy.resize(last, 0.0);
    for (std::int64_t done = 0; done < frames;)
    {
        const std::int64_t frame = (first + done) / frameLength;
        const std::int64_t at = (first + done) % frameLength;
        const std::int64_t n = std::min(frames - done, frameLength - at);
        Lanes sum {};
        addSquaresInLanes(interleaved + done * channels, n * channels, at * channels, sum);
        energy[static_cast<std::size_t>(frame)] += laneTotal(sum);
        done += n;
    }
}

bool VoiceRiding::finish(const FrameSink& next) { return emit((outSamples + frameLength - 1) / frameLength, next); }

// The room's gain for a frame that is about to be handed on: none in speech; in a pause, down
// to the plug-in's gain over the speech around it wherever the plug-in has let go above it,
// and the room's cut under that.
double VoiceRiding::roomGainDb(std::int64_t frame)
{
    const auto complete = outSamples / frameLength;
    const auto energyOf = [&](const std::vector<double>& e, std::int64_t f)
    { return f < frameCount(e) ? e[static_cast<std::size_t>(f)] : 0.0; };
    if (isSpeech(frame))
    {
        // The last speech frames' energies, summed as they come and go.
        auto& [in, out] = recentSpeech[static_cast<std::size_t>(speechSeen % gainFrames)];
        recentIn += energyOf(inEnergy, frame) - in;
        recentOut += energyOf(outEnergy, frame) - out;
        in = energyOf(inEnergy, frame);
        out = energyOf(outEnergy, frame);
        ++speechSeen;
        lastSpeech = frame;
        return 0.0;
    }
    // The plug-in's gain over the speech before and after, and the lower of the plan's gains
    // there and none: the pause's total gain comes down to their sum wherever it is above it.
    std::optional<double> held;
    double planned = 0.0;
    if (speechSeen > 0)
    {
        held = gainDb(recentIn, recentOut);
        planned = std::min(planned, preGainDb(lastSpeech));
    }
    const auto after = frame < frameCount(nextSpeech) ? nextSpeech[static_cast<std::size_t>(frame)] : none;
    if (after != none && after + gainFrames <= complete)
    {
        if (after != nextOnset)
        {
            double in = 0.0, out = 0.0;
            for (auto f = after; f < after + gainFrames; ++f)
                if (isSpeech(f))
                {
                    in += energyOf(inEnergy, f);
                    out += energyOf(outEnergy, f);
                }
            nextOnset = after;
            nextGain = gainDb(in, out);
        }
        if (nextGain)
        {
            held = held ? std::min(*held, *nextGain) : *nextGain;
            planned = std::min(planned, preGainDb(after));
        }
    }
    double in = 0.0, out = 0.0;
    for (auto f = std::max<std::int64_t>(frame - 2, 0); f < std::min(frame + 3, complete); ++f)
    {
        in += energyOf(inEnergy, f);
        out += energyOf(outEnergy, f);
    }
    const auto now = gainDb(in, out);
    if (!held || !now)
        return -roomCutDb;
    return std::min(0.0, planned + *held - (preGainDb(frame) + *now)) - roomCutDb;
}

// Hands on every frame before `upTo` not yet handed on.
bool VoiceRiding::emit(std::int64_t upTo, const FrameSink& next)
{
    if (upTo <= emittedFrames)
        return true;
    const std::int64_t first = emittedFrames * frameLength;
    const std::int64_t end = std::min(upTo * frameLength, outSamples);
    float* samples = pending.data() + pendingStart;
    for (std::int64_t f = emittedFrames; f < upTo; ++f)
    {
        const double room = roomGainDb(f);
        const std::int64_t from = f * frameLength - first;
        const std::int64_t n = std::min<std::int64_t>(frameLength, end - f * frameLength);
        float* frameSamples = samples + from * channels;
        scaleFrame(frameSamples, n, channels, dbToGain(lastRoomDb), dbToGain(room));
        lastRoomDb = room;
        // The room as handed on is read from the frames that are not speech only.
        Lanes energy {};
        if (!isSpeech(f))
            addSquaresInLanes(frameSamples, n * channels, 0, energy);
        handedEnergy.push_back(laneTotal(energy));
    }
    emittedFrames = upTo;
    const bool passed = next(samples, end - first);
    // What is handed on is dropped once it is four times what is left, so that the 3 s still
    // held move down once for every 12 s handed on.
    pendingStart += static_cast<std::size_t>((end - first) * channels);
    if (pendingStart >= 4 * (pending.size() - pendingStart))
    {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pendingStart));
        pendingStart = 0;
    }
    return passed;
}

} // namespace quillon::level::voices
