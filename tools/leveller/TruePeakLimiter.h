// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/Stream.h"
#include "tools/leveller/TruePeak.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace quillon::level
{

// A look-ahead true-peak limiter, the last stage before the encoder. Whatever comes in,
// TruePeakMeter reads no sample and no inter-sample peak of what comes out above the ceiling.
//
// The peak-hold and box-filter design: each frame gets a required gain, the ceiling over the
// true peak of the 16 samples that the meter's 4x interpolator (TruePeakMeter::phases()) reads
// for it, every channel linked. The gain is the lowest requirement of the last look-ahead,
// window and hold (a running minimum), released towards 1, then averaged over the look-ahead
// (a moving box). The audio is delayed by the look-ahead, so the gain has come down to each
// requirement, in a straight ramp, by the time the samples it is for come out, and stays there
// over all 16.
//
// Why a ramp cannot push an interpolated peak over: the gain is a box average of values
// no higher than the requirement, so any one level set of it moves by at most 1/L of full
// scale per sample (L the look-ahead in samples). Splitting the gain into its level sets
// bounds the interpolator's output by the requirement times |v| + T / L, where v is the input's
// interpolated value and T = sum over taps of |h[k]| |k - centre| |x[k]|. The requirement is
// therefore the ceiling over |v| + T / L (and over |x| for the sample itself), with room for the
// float sums' rounding. On a steady input, as near speech's peaks, T / L comes to 0.07 dB at
// 48 kHz and 0.43 dB at 8 kHz.
//
// Where no window's |v| + T / L reaches the ceiling the gain is exactly 1 and the samples come
// out as they went in (a sample that is not finite comes out as 0). The release reaches 1
// exactly. Between the detection and the box the gains are whole numbers of 2^-40, which the
// box sums exactly, so nothing depends on how the stream is cut into calls.
struct TruePeakLimiterSettings
{
    // The attack: a straight ramp over 5 ms. Shorter ramps need a larger allowance (0.18 dB at
    // 2 ms) and take no less off speech; longer ones dip further ahead of each peak.
    double lookAheadSeconds = 0.005;
    // The gain stays at its lowest for 10 ms after each peak's last window, so that a peak's
    // requirement spans 15.3 ms with the look-ahead: longer than the pitch period of a low voice
    // (65 Hz), and the gain does not rise and fall again with every period of a vowel.
    double holdSeconds = 0.010;
    // The time constant of the return to 1. On speech 150 ms moves the gain a sixth less
    // between 100 ms windows than 100 ms does, for 0.1 LU of loudness; slower releases gain
    // little more and hold the next word down (docs/measurements.md).
    double releaseSeconds = 0.15;
};

class TruePeakLimiter
{
public:
    using Settings = TruePeakLimiterSettings;
    // The gain each frame handed on was multiplied by (exactly 1 where nothing was taken off),
    // in the same calls and counts as the frames.
    using GainSink = std::function<void(const double* gains, std::int64_t frames)>;

    // Throws std::invalid_argument for a channel count, rate, ceiling or setting out of range.
    TruePeakLimiter(int channels, double rate, double ceilingDbtp, const Settings& settings = {}, GainSink gains = {});

    // Hands on the frames the look-ahead lets go of: frame i out is frame i in. False when
    // `next` stops the stream, or after finish().
    bool push(const float* interleaved, std::int64_t frames, const FrameSink& next);
    // Runs the end out, so that as many frames come out as went in; the stream ends there.
    bool finish(const FrameSink& next);

    int latency() const { return delay; } // frames held back, taken off again

    // The detection's terms, for the test that holds it to the literal loop. Per phase,
    // |h[k]| |k - centre|: how much sample k can add to the interpolator's output while the gain
    // ramps by one unit per sample (the centre, the tap that makes the sum least for a steady
    // input; any centre gives a valid bound).
    static const TruePeakMeter::Phases& rampWeights();
    // Rounding: the meter sums 16 products in float (an error of at most 9.6e-7 of the sum of
    // their magnitudes) of samples rounded to float (6e-8 each), and those magnitudes sum to at
    // most reach times the ceiling, since no sample comes out above it; the detection's own
    // float sums err likewise. Taking 1e-5 of the ceiling off, and adding 1e-5 of reach times
    // the window's largest sample to its peak, covers both several times over.
    static constexpr double ceilingRoom = 1e-5;
    static constexpr double peakRoom = 1e-5;

private:
    static constexpr int chunk = 1024;
    static constexpr int block = 32;                             // frames passed over together at rest
    static constexpr std::int64_t unity = std::int64_t(1) << 40; // gain 1 in the whole-number stages

    bool run(const float* interleaved, int frames, const FrameSink& next);
    void detect(int frames);
    void require(int frames, int blocks);
    void smooth(int frames);
    bool apply(int frames);

    int channels;
    int lookAhead, holdSpan, delay;
    double limit;       // the ceiling, less the room for rounding
    double skipBound;   // the most a window's peak can be per unit of its largest sample
    float roundingRoom; // added to it per unit of its largest sample
    double releaseFactor;
    GainSink gainSink;

    // Per channel: the last 16 samples, then the chunk (the detection's input).
    std::vector<std::vector<float>> history;
    // Interleaved: the `delay` frames held back, then the chunk.
    std::vector<float> delayed;
    // Per frame of the chunk: its window's peak, its requirement, its gain.
    std::vector<float> peaks;
    std::vector<std::int64_t> required;
    std::vector<double> gains;
    // Per block of the chunk: whether a frame in it requires anything, whether its gains are all 1.
    std::vector<char> requiring, untouched;
    std::vector<float> out;

    // The running minimum: requirements below unity with the frame they came in, rising from
    // the oldest; the ring has room for the whole span, and a whole power of two.
    struct Held
    {
        std::int64_t frame, gain;
    };
    std::vector<Held> holding;
    std::size_t holdFirst = 0, holdCount = 0;
    // The release: the reduction (unity less the gain) that a requirement last set, and the
    // release factor to the power of the frames since.
    std::int64_t pinned = 0;
    double decay = 1.0;
    std::vector<std::int64_t> box; // the last `lookAhead` released gains
    std::size_t boxSlot = 0;       // the oldest
    std::int64_t boxSum;

    std::int64_t framesIn = 0;    // through the detection, padding included
    std::int64_t realFrames = -1; // known once finish() starts: later frames require nothing
    std::int64_t stillToDrop;     // the first frames out are the delay's initial silence
};

} // namespace quillon::level
