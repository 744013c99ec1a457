// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/TruePeakLimiter.h"

#include "dsp/Decibels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace quillon::level
{
namespace
{
constexpr int taps = TruePeakMeter::taps;
constexpr int factor = TruePeakMeter::factor;
using Phases = TruePeakMeter::Phases;

Phases rampWeightsOf(const Phases& h)
{
    Phases w {};
    for (size_t p = 0; p < h.size(); ++p)
    {
        double best = HUGE_VAL;
        for (int centre = 0; centre < taps; ++centre)
        {
            double sum = 0.0;
            for (int k = 0; k < taps; ++k)
                sum += std::abs(static_cast<double>(h[p][static_cast<size_t>(k)])) * std::abs(k - centre);
            if (sum < best)
            {
                best = sum;
                for (int k = 0; k < taps; ++k)
                    w[p][static_cast<size_t>(k)] =
                        std::abs(h[p][static_cast<size_t>(k)]) * static_cast<float>(std::abs(k - centre));
            }
        }
    }
    return w;
}

// Gradual underflow errs by an absolute amount, far below any ceiling.
constexpr double underflowRoom = 1e-30;
// A reduction under 2^-13 (0.001 dB) is none: the release ends there, with a step that the box
// spreads over the look-ahead.
constexpr std::int64_t releaseSnap = std::int64_t(1) << 27;

// Eight frames side by side; loads need no alignment.
constexpr int lanes = 8;
using Lanes = float __attribute__((vector_size(lanes * sizeof(float)), aligned(alignof(float))));

// A sample that is not finite counts, and comes out, as silence.
inline float finite(float x) { return x - x == 0.0f ? x : 0.0f; }

struct Detection
{
    const Phases& h = TruePeakMeter::phases();
    const Phases& w = TruePeakLimiter::rampWeights();
};
const Detection& detection()
{
    static const Detection d;
    return d;
}

// One frame (float) or eight side by side (Lanes), each step written once for both. Values of
// eight lanes are handed back through a reference, which keeps them off the function-call
// interface that SSE2 and AVX pass differently.
template <typename T>
[[gnu::always_inline]] inline void load(T& to, const float* from)
{
    std::memcpy(&to, from, sizeof to);
}
template <typename T>
[[gnu::always_inline]] inline void keepLargest(T& largest, const T& size)
{
    largest = largest < size ? size : largest;
}

// The peak of the window that ends at x[0] (TruePeakLimiter::detect says how it is formed).
template <typename T>
[[gnu::always_inline]] inline void windowPeak(T& peak, const float* x, const Detection& d, float perRamp, float room)
{
    T v[factor] {}, t[factor] {}, widest {};
    for (int k = 0; k < taps; ++k)
    {
        T sample;
        load(sample, x - k);
        const T size = sample < 0.0f ? -sample : sample;
        keepLargest(widest, size);
        for (int p = 0; p < factor; ++p)
        {
            v[p] += d.h[static_cast<size_t>(p)][static_cast<size_t>(k)] * sample;
            t[p] += d.w[static_cast<size_t>(p)][static_cast<size_t>(k)] * size;
        }
    }
    load(peak, x);
    peak = peak < 0.0f ? -peak : peak;
    for (int p = 0; p < factor; ++p)
        keepLargest(peak, (v[p] < 0.0f ? -v[p] : v[p]) + t[p] * perRamp);
    peak = peak + room * widest;
}

// The largest magnitude of `length` samples from x[0] and the 16 before them: every sample
// that a window of the block reads.
[[gnu::always_inline]] inline float largestNear(const float* x, int length)
{
    Lanes reached {}, samples;
    for (int j = -taps; j < length; j += lanes)
    {
        load(samples, x + j);
        keepLargest(reached, samples < 0.0f ? -samples : samples);
    }
    float largest = reached[0];
    for (int j = 1; j < lanes; ++j)
        largest = std::max(largest, reached[j]);
    return largest;
}
} // namespace

const Phases& TruePeakLimiter::rampWeights()
{
    static const Phases w = rampWeightsOf(TruePeakMeter::phases());
    return w;
}

TruePeakLimiter::TruePeakLimiter(int channelCount, double rate, double ceilingDbtp, const Settings& settings,
                                 GainSink gainsWanted)
    : channels(channelCount), gainSink(std::move(gainsWanted))
{
    const auto refuse = [](const std::string& what) { throw std::invalid_argument("true-peak limiter: " + what); };
    if (channels < 1 || channels > 32)
        refuse("channels must be 1 to 32");
    if (!(rate >= 1000.0 && rate <= 1e6))
        refuse("the rate must be 1 kHz to 1 MHz");
    if (!(ceilingDbtp >= -60.0 && ceilingDbtp <= 6.0))
        refuse("the ceiling must be -60 to +6 dBTP");
    if (!(settings.lookAheadSeconds > 0.0 && settings.lookAheadSeconds <= 0.05))
        refuse("the look-ahead must be above 0 and at most 50 ms");
    if (!(settings.holdSeconds >= 0.0 && settings.holdSeconds <= 1.0))
        refuse("the hold must be 0 to 1 s");
    if (!(settings.releaseSeconds > 0.0 && settings.releaseSeconds <= 10.0))
        refuse("the release must be above 0 and at most 10 s");
    lookAhead = std::max(1, static_cast<int>(std::lround(settings.lookAheadSeconds * rate)));
    // The box's sum of up to 2^12 gains of up to 2^40 stays exact in a double.
    if (lookAhead > 4096)
        refuse("the look-ahead must be at most 4096 frames");
    // A window's requirement must hold over the box of every frame that it reads.
    holdSpan = lookAhead + taps - 1 + static_cast<int>(std::lround(settings.holdSeconds * rate));
    delay = lookAhead + taps - 2;
    releaseFactor = std::exp(-1.0 / (settings.releaseSeconds * rate));
    limit = dbToGain(ceilingDbtp) * (1.0 - ceilingRoom);
    // The most a window's peak can be per unit of its largest sample, with room for rounding (16
    // float products and sums err by 1e-6 of their magnitudes at most); reach, the most the
    // interpolator makes of samples no larger than 1.
    const auto& d = detection();
    double most = 0.0, reach = 0.0;
    for (size_t p = 0; p < d.h.size(); ++p)
    {
        double sum = 0.0, ramp = 0.0;
        for (size_t k = 0; k < taps; ++k)
        {
            sum += std::abs(static_cast<double>(d.h[p][k]));
            ramp += static_cast<double>(d.w[p][k]) / lookAhead;
        }
        most = std::max(most, sum + ramp);
        reach = std::max(reach, sum);
    }
    roundingRoom = static_cast<float>(peakRoom * reach);
    skipBound = most * (1.0 + 1e-4) + peakRoom * reach;

    history.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(taps + chunk), 0.0f));
    delayed.assign(static_cast<size_t>((delay + chunk) * channels), 0.0f);
    required.assign(chunk, unity);
    peaks.assign(chunk, 0.0f);
    gains.assign(chunk, 1.0);
    requiring.assign(chunk / block, 0);
    untouched.assign(chunk / block, 1);
    out.assign(static_cast<size_t>(chunk * channels), 0.0f);
    std::size_t ring = 1;
    while (ring < static_cast<size_t>(holdSpan))
        ring *= 2;
    holding.assign(ring, Held {});
    box.assign(static_cast<size_t>(lookAhead), unity);
    boxSum = unity * lookAhead;
    stillToDrop = delay;
}

bool TruePeakLimiter::push(const float* interleaved, std::int64_t frames, const FrameSink& next)
{
    if (realFrames >= 0)
        return false;
    while (frames > 0)
    {
        const int n = static_cast<int>(std::min<std::int64_t>(frames, chunk));
        if (!run(interleaved, n, next))
            return false;
        interleaved += static_cast<std::int64_t>(n) * channels;
        frames -= n;
    }
    return true;
}

bool TruePeakLimiter::finish(const FrameSink& next)
{
    if (realFrames >= 0)
        return true;
    realFrames = framesIn;
    for (int left = delay; left > 0;)
    {
        const int n = std::min(left, chunk);
        if (!run(nullptr, n, next))
            return false;
        left -= n;
    }
    return true;
}

bool TruePeakLimiter::run(const float* interleaved, int n, const FrameSink& next)
{
    float* __restrict fresh = delayed.data() + delay * channels;
    if (interleaved != nullptr)
        for (int i = 0; i < n * channels; ++i)
            fresh[i] = finite(interleaved[i]);
    else
        std::fill(fresh, fresh + n * channels, 0.0f);
    for (int ch = 0; ch < channels; ++ch)
    {
        float* __restrict x = history[static_cast<size_t>(ch)].data() + taps;
        for (int i = 0; i < n; ++i)
            x[i] = fresh[i * channels + ch];
    }
    detect(n);
    smooth(n);
    // A chunk left as it was goes on from where it is held.
    const bool asItWas = apply(n);
    const float* ready = asItWas ? delayed.data() : out.data();
    const int dropped = static_cast<int>(std::min<std::int64_t>(stillToDrop, n));
    stillToDrop -= dropped;
    const int count = n - dropped;
    bool going = true;
    if (count > 0)
    {
        if (gainSink)
            gainSink(gains.data() + dropped, count);
        going = next(ready + dropped * channels, count);
    }
    for (auto& x : history)
        std::copy(x.begin() + n, x.begin() + n + taps, x.begin());
    std::copy(delayed.begin() + n * channels, delayed.begin() + (n + delay) * channels, delayed.begin());
    framesIn += n;
    return going;
}

// Each frame's requirement, in units of 2^-40: 1 where its window stays under the ceiling,
// else the ceiling over the window's peak (rounded down). The window of frame i is samples
// i - 15 to i; its peak, in each channel and in float, the largest of |x[i]| and, for each
// phase p, |v_p| + T_p (1 / L), where v_p = sum over k = 0..15, in that order, of h[p][k]
// x[i - k] and T_p likewise of w[p][k] |x[i - k]|; plus peakRoom times reach times the window's
// largest |x| (windowPeak).
//
// Built twice, and the one for the processor chosen when the program loads, as the meter is.
// A block of frames whose largest sample cannot bring any window to the ceiling is not
// computed; eight frames' sums go side by side in a register, each in the order above, and the
// chunk's last frames, short of a block, one at a time in the same order.
__attribute__((target_clones("avx2", "default"))) void TruePeakLimiter::detect(int n)
{
    const auto& d = detection();
    const auto perRamp = static_cast<float>(1.0 / lookAhead);
    const int blocks = (n + block - 1) / block;

    // First whether a block was computed in any channel, then whether it requires anything:
    // a block left out stays under the ceiling in every window.
    std::fill(requiring.begin(), requiring.begin() + blocks, 0);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* x = history[static_cast<size_t>(ch)].data() + taps;
        for (int b = 0; b < blocks; ++b)
        {
            const int i = b * block;
            const bool whole = i + block <= n;
            if (whole && static_cast<double>(largestNear(x + i, block)) * skipBound + underflowRoom <= limit)
                continue;
            const int end = whole ? i + block : n;
            auto& computed = requiring[static_cast<size_t>(b)];
            if (computed == 0)
                std::fill(peaks.begin() + i, peaks.begin() + end, 0.0f);
            computed = 1;
            if (whole)
                for (int g = i; g < end; g += lanes)
                {
                    Lanes peak, sofar;
                    windowPeak(peak, x + g, d, perRamp, roundingRoom);
                    load(sofar, peaks.data() + g);
                    keepLargest(sofar, peak);
                    std::memcpy(peaks.data() + g, &sofar, sizeof sofar);
                }
            else
                for (int f = i; f < end; ++f)
                {
                    float peak;
                    windowPeak(peak, x + f, d, perRamp, roundingRoom);
                    keepLargest(peaks[static_cast<size_t>(f)], peak);
                }
        }
    }
    require(n, blocks);
}

// The requirements of the blocks that were computed, from their frames' peaks.
void TruePeakLimiter::require(int n, int blocks)
{
    for (int b = 0; b < blocks; ++b)
    {
        auto& any = requiring[static_cast<size_t>(b)];
        if (any == 0)
            continue;
        any = 0;
        for (int i = b * block; i < std::min(n, (b + 1) * block); ++i)
        {
            const auto peak = static_cast<double>(peaks[static_cast<size_t>(i)]);
            const bool past = realFrames >= 0 && framesIn + i >= realFrames; // the meter reads no window there
            const std::int64_t q =
                past || peak <= limit ? unity : static_cast<std::int64_t>(std::floor(limit / peak * unity));
            required[static_cast<size_t>(i)] = q;
            any |= q < unity ? 1 : 0;
        }
    }
}

// The gain of each frame coming out: the running minimum of the requirements over the hold
// span, released towards unity, averaged over the look-ahead. A block that requires nothing
// while everything is at unity leaves everything as it is, and is passed over.
void TruePeakLimiter::smooth(int n)
{
    const std::int64_t fullBox = unity * lookAhead;
    const double perBox = 1.0 / static_cast<double>(fullBox);
    const std::size_t mask = holding.size() - 1;
    // The state in locals, which the stores to the arrays cannot alias.
    std::size_t first = holdFirst, count = holdCount, slot = boxSlot;
    std::int64_t lastPinned = pinned, sum = boxSum;
    double fallen = decay;
    for (int b = 0; b * block < n; ++b)
    {
        const int from = b * block, to = std::min(n, from + block);
        auto& passed = untouched[static_cast<size_t>(b)];
        passed = requiring[static_cast<size_t>(b)] == 0 && count == 0 && lastPinned == 0 && sum == fullBox ? 1 : 0;
        if (passed != 0)
        {
            if (gainSink)
                std::fill(gains.begin() + from, gains.begin() + to, 1.0);
            continue;
        }
        for (int i = from; i < to; ++i)
        {
            const std::int64_t q = requiring[static_cast<size_t>(b)] != 0 ? required[static_cast<size_t>(i)] : unity;
            const std::int64_t frame = framesIn + i;
            while (count > 0 && holding[first].frame <= frame - holdSpan)
            {
                first = (first + 1) & mask;
                --count;
            }
            if (q < unity)
            {
                while (count > 0 && holding[(first + count - 1) & mask].gain >= q)
                    --count;
                holding[(first + count++) & mask] = { frame, q };
            }
            const std::int64_t needed = count > 0 ? unity - holding[first].gain : 0;
            // The reduction decays from where a requirement last set it, by the release factor
            // a frame, rounded down; close to nothing, it is nothing.
            fallen *= releaseFactor;
            auto reduction = static_cast<std::int64_t>(static_cast<double>(lastPinned) * fallen);
            if (reduction < releaseSnap)
                reduction = 0;
            if (needed >= reduction)
            {
                lastPinned = reduction = needed;
                fallen = 1.0;
            }
            sum += unity - reduction - box[slot];
            box[slot] = unity - reduction;
            slot = slot + 1 == box.size() ? 0 : slot + 1;
            gains[static_cast<size_t>(i)] = sum == fullBox ? 1.0 : static_cast<double>(sum) * perBox;
        }
    }
    holdFirst = first;
    holdCount = count;
    boxSlot = slot;
    pinned = lastPinned;
    boxSum = sum;
    decay = fallen;
}

// The held-back frames times their gains; a block whose gains are all 1 as it was. Whether
// the whole chunk is as it was, in which case nothing is written.
bool TruePeakLimiter::apply(int n)
{
    const int blocks = (n + block - 1) / block;
    if (std::all_of(untouched.begin(), untouched.begin() + blocks, [](char u) { return u != 0; }))
        return true;
    for (int b = 0; b < blocks; ++b)
    {
        const int from = b * block, to = std::min(n, from + block);
        const float* x = delayed.data() + static_cast<size_t>(from * channels);
        float* y = out.data() + static_cast<size_t>(from * channels);
        if (untouched[static_cast<size_t>(b)] != 0)
        {
            std::copy(x, x + (to - from) * channels, y);
            continue;
        }
        const double* g = gains.data();
        if (channels == 2) // written out, so that it vectorises
            for (int i = from; i < to; ++i, x += 2, y += 2)
            {
                y[0] = static_cast<float>(g[i] * static_cast<double>(x[0]));
                y[1] = static_cast<float>(g[i] * static_cast<double>(x[1]));
            }
        else
            for (int i = from; i < to; ++i)
                for (int ch = 0; ch < channels; ++ch, ++x, ++y)
                    *y = static_cast<float>(g[i] * static_cast<double>(*x));
    }
    return false;
}

} // namespace quillon::level
