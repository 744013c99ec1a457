// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/TruePeakLimiter.h"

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

// The largest sum of |h[k]| over the phases: the most the interpolator can make of samples no
// larger than 1.
double reachOf(const Phases& h)
{
    double reach = 0.0;
    for (const auto& phase : h)
    {
        double sum = 0.0;
        for (float c : phase)
            sum += std::abs(static_cast<double>(c));
        reach = std::max(reach, sum);
    }
    return reach;
}

// Gradual underflow errs by an absolute amount, far below any ceiling.
constexpr double underflowRoom = 1e-30;
// The release snaps to 1 from within 2^-20 of it (1e-6, 8e-6 dB), so that it ends.
constexpr std::int64_t releaseSnap = std::int64_t(1) << 20;

// Eight frames side by side; loads need no alignment.
constexpr int lanes = 8;
using Lanes = float __attribute__((vector_size(lanes * sizeof(float)), aligned(alignof(float))));
// Frames whose windows are tested together against the ceiling before any is computed.
constexpr int block = 4 * lanes;

// A sample that is not finite counts, and comes out, as silence.
inline float finite(float x) { return x - x == 0.0f ? x : 0.0f; }

struct Detection
{
    const Phases& h = TruePeakMeter::phases();
    const Phases& w = TruePeakLimiter::rampWeights();
    double reach = reachOf(h);
};
const Detection& detection()
{
    static const Detection d;
    return d;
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
    releaseStep = -std::expm1(-1.0 / (settings.releaseSeconds * rate));
    limit = std::pow(10.0, ceilingDbtp / 20.0) * (1.0 - ceilingRoom);
    // With rounding room (16 float products and sums err by 1e-6 of their magnitudes at most).
    const auto& d = detection();
    double most = 0.0;
    for (size_t p = 0; p < d.h.size(); ++p)
    {
        double sum = 0.0;
        for (size_t k = 0; k < taps; ++k)
            sum += std::abs(static_cast<double>(d.h[p][k])) + static_cast<double>(d.w[p][k]) / lookAhead;
        most = std::max(most, sum);
    }
    skipBound = most * (1.0 + 1e-4) + peakRoom * d.reach;

    history.assign(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(taps + chunk), 0.0f));
    delayed.assign(static_cast<size_t>((delay + chunk) * channels), 0.0f);
    required.assign(chunk, unity);
    peaks.assign(chunk, 0.0);
    gains.assign(chunk, 1.0);
    out.assign(static_cast<size_t>(chunk * channels), 0.0f);
    holding.assign(static_cast<size_t>(holdSpan), Held {});
    box.assign(static_cast<size_t>(lookAhead), unity);
    boxSum = unity * lookAhead;
    stillToDrop = delay;
}

bool TruePeakLimiter::push(const float* interleaved, std::int64_t frames, const FrameSink& next)
{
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
    for (int ch = 0; ch < channels; ++ch)
    {
        float* fresh = history[static_cast<size_t>(ch)].data() + taps;
        float* held = delayed.data() + static_cast<size_t>(delay * channels + ch);
        for (int i = 0; i < n; ++i)
        {
            const float x = interleaved != nullptr ? finite(interleaved[i * channels + ch]) : 0.0f;
            fresh[i] = x;
            held[i * channels] = x;
        }
    }
    detect(n);
    smooth(n);
    apply(n);
    for (auto& x : history)
        std::copy(x.begin() + n, x.begin() + n + taps, x.begin());
    std::copy(delayed.begin() + n * channels, delayed.begin() + (n + delay) * channels, delayed.begin());
    framesIn += n;

    const int dropped = static_cast<int>(std::min<std::int64_t>(stillToDrop, n));
    stillToDrop -= dropped;
    const int count = n - dropped;
    if (count == 0)
        return true;
    if (gainSink)
        gainSink(gains.data() + dropped, count);
    return next(out.data() + dropped * channels, count);
}

// Each frame's requirement, in units of 2^-40: 1 where its window stays under the ceiling,
// else the ceiling over the window's peak (rounded down). The window of frame i is samples
// i - 15 to i; its peak, in each channel, the largest of |x[i]| and, for each phase p,
// |v_p| + T_p / L, where v_p = sum over k = 0..15, in that order, of h[p][k] x[i - k] in
// float and T_p likewise of w[p][k] |x[i - k]|; plus peakRoom times reach times the window's
// largest |x|.
//
// Built twice, and the one for the processor chosen when the program loads, as the meter is.
// Blocks of frames whose largest sample cannot bring any window to the ceiling are not computed.
__attribute__((target_clones("avx2", "default"))) void TruePeakLimiter::detect(int n)
{
    const auto& d = detection();
    const double perRamp = 1.0 / lookAhead;
    const double room = peakRoom * d.reach;
    const auto keepLargest = [](Lanes& largest, const Lanes& size) { largest = largest < size ? size : largest; };
    const auto load = [](Lanes& to, const float* from) { std::memcpy(&to, from, sizeof to); };
    // The peak of one window from its sums.
    const auto peakOf = [&](float sample, const float* v, const float* t, float largest)
    {
        double peak = std::abs(static_cast<double>(sample));
        for (int p = 0; p < factor; ++p)
            peak = std::max(peak, std::abs(static_cast<double>(v[p])) + static_cast<double>(t[p]) * perRamp);
        return peak + room * static_cast<double>(largest);
    };

    std::fill(peaks.begin(), peaks.begin() + n, 0.0);
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* x = history[static_cast<size_t>(ch)].data() + taps;
        int i = 0;
        for (; i + block <= n; i += block)
        {
            Lanes reached {}, samples;
            for (int j = -taps; j < block; j += lanes)
            {
                load(samples, x + i + j);
                keepLargest(reached, samples < 0.0f ? -samples : samples);
            }
            float largest = reached[0];
            for (int j = 1; j < lanes; ++j)
                largest = std::max(largest, reached[j]);
            if (static_cast<double>(largest) * skipBound + underflowRoom <= limit)
                continue;
            for (int g = i; g < i + block; g += lanes)
            {
                Lanes v[factor] {}, t[factor] {}, widest {};
                for (int k = 0; k < taps; ++k)
                {
                    Lanes src;
                    load(src, x + g - k);
                    const Lanes size = src < 0.0f ? -src : src;
                    keepLargest(widest, size);
                    for (int p = 0; p < factor; ++p)
                    {
                        v[p] += d.h[static_cast<size_t>(p)][static_cast<size_t>(k)] * src;
                        t[p] += d.w[static_cast<size_t>(p)][static_cast<size_t>(k)] * size;
                    }
                }
                for (int j = 0; j < lanes; ++j)
                {
                    float vj[factor], tj[factor];
                    for (int p = 0; p < factor; ++p)
                    {
                        vj[p] = v[p][j];
                        tj[p] = t[p][j];
                    }
                    auto& peak = peaks[static_cast<size_t>(g + j)];
                    peak = std::max(peak, peakOf(x[g + j], vj, tj, widest[j]));
                }
            }
        }
        for (; i < n; ++i)
        {
            float v[factor] {}, t[factor] {}, widest = 0.0f;
            for (int k = 0; k < taps; ++k)
            {
                const float size = std::abs(x[i - k]);
                widest = std::max(widest, size);
                for (int p = 0; p < factor; ++p)
                {
                    v[p] += d.h[static_cast<size_t>(p)][static_cast<size_t>(k)] * x[i - k];
                    t[p] += d.w[static_cast<size_t>(p)][static_cast<size_t>(k)] * size;
                }
            }
            auto& peak = peaks[static_cast<size_t>(i)];
            peak = std::max(peak, peakOf(x[i], v, t, widest));
        }
    }
    for (int i = 0; i < n; ++i)
    {
        const double peak = peaks[static_cast<size_t>(i)];
        const bool past = realFrames >= 0 && framesIn + i >= realFrames; // the meter reads no window past the end
        required[static_cast<size_t>(i)] =
            past || peak <= limit ? unity : static_cast<std::int64_t>(std::floor(limit / peak * unity));
    }
}

// The gain of each frame coming out: the running minimum of the requirements over the hold
// span, released towards unity, averaged over the look-ahead. A frame that requires nothing
// while everything is at unity changes nothing, and is passed over.
void TruePeakLimiter::smooth(int n)
{
    const std::int64_t fullBox = unity * lookAhead;
    const auto at = [&](std::size_t i) -> Held& { return holding[(holdFirst + i) % holding.size()]; };
    for (int i = 0; i < n; ++i)
    {
        const std::int64_t q = required[static_cast<size_t>(i)];
        if (q == unity && holdCount == 0 && released == unity && boxSum == fullBox)
        {
            gains[static_cast<size_t>(i)] = 1.0;
            continue;
        }
        const std::int64_t frame = framesIn + i;
        while (holdCount > 0 && at(0).frame <= frame - holdSpan)
        {
            holdFirst = (holdFirst + 1) % holding.size();
            --holdCount;
        }
        if (q < unity)
        {
            while (holdCount > 0 && at(holdCount - 1).gain >= q)
                --holdCount;
            at(holdCount++) = { frame, q };
        }
        const std::int64_t lowest = holdCount > 0 ? at(0).gain : unity;
        if (released < unity)
        {
            released += static_cast<std::int64_t>(std::ceil(static_cast<double>(unity - released) * releaseStep));
            if (unity - released <= releaseSnap)
                released = unity;
        }
        released = std::min(released, lowest);
        auto& oldest = box[static_cast<size_t>(frame % lookAhead)];
        boxSum += released - oldest;
        oldest = released;
        gains[static_cast<size_t>(i)] =
            boxSum == fullBox ? 1.0 : static_cast<double>(boxSum) / static_cast<double>(fullBox);
    }
}

// The held-back frames times their gains; where the gain is 1, the samples themselves.
void TruePeakLimiter::apply(int n)
{
    for (int i = 0; i < n; ++i)
    {
        const double g = gains[static_cast<size_t>(i)];
        const float* x = delayed.data() + static_cast<size_t>(i * channels);
        float* y = out.data() + static_cast<size_t>(i * channels);
        if (g == 1.0)
            std::copy(x, x + channels, y);
        else
            for (int ch = 0; ch < channels; ++ch)
                y[ch] = static_cast<float>(g * static_cast<double>(x[ch]));
    }
}

} // namespace quillon::level
