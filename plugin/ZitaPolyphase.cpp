// SPDX-License-Identifier: AGPL-3.0-or-later
// The weights are measured, not designed: unit impulses through zita-resampler's own
// `Resampler::process` give back each weight exactly (one product with 1, the rest zeros). The
// sum for an output then runs in the order of the library's SSE2 loop, so on Debian 12's build
// the two agree to the last bit: four lanes, each adding up pairs of products (a tap from the
// front of the window and one from the back), and the lanes added two by two at the end. The
// work per output is the library's; what it gains is that the two channels' chains of
// additions run side by side, and that no weight is loaded, reversed or shuffled twice.
#include "plugin/ZitaPolyphase.h"

#include <zita-resampler/resampler.h>

#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <numeric>

namespace quillon
{
namespace
{
// Input frames each channel's history holds past the window: one compaction per this many.
constexpr int historyRoom = 2048;

// Four taps from the front of the window and four from the back into each channel's sum.
template <int Channels>
inline void addTaps(__m128* sum, const float* w, const float* const* x, int front, int back) noexcept
{
    const __m128 wFront = _mm_loadu_ps(w + front);
    const __m128 wBack = _mm_loadu_ps(w + back);
    for (int c = 0; c < Channels; ++c)
        sum[c] = _mm_add_ps(
            sum[c],
            _mm_add_ps(_mm_mul_ps(wFront, _mm_loadu_ps(x[c] + front)), _mm_mul_ps(wBack, _mm_loadu_ps(x[c] + back))));
}

// Each of `Channels` outputs from the `length` inputs of its channel from `start` on.
template <int Channels>
inline void filterWindow(const float* w, int length, const std::vector<float>* history, int start, float* const* output,
                         int at) noexcept
{
    __m128 sum[Channels];
    const float* x[Channels];
    for (int c = 0; c < Channels; ++c)
    {
        sum[c] = _mm_setzero_ps();
        x[c] = history[c].data() + start;
    }
    int front = 0;
    int back = length - 4;
    for (; front + 4 < back - 4; front += 8, back -= 8)
    {
        addTaps<Channels>(sum, w, x, front, back);
        addTaps<Channels>(sum, w, x, front + 4, back - 4);
    }
    if (front < back)
        addTaps<Channels>(sum, w, x, front, back);
    for (int c = 0; c < Channels; ++c)
    {
        // (lane 0 + lane 1) + (lane 2 + lane 3)
        const __m128 pairs = _mm_add_ps(sum[c], _mm_shuffle_ps(sum[c], sum[c], _MM_SHUFFLE(2, 3, 0, 1)));
        output[c][at] = _mm_cvtss_f32(_mm_add_ss(pairs, _mm_movehl_ps(pairs, pairs)));
    }
}

// The smallest spacing of at least `least` that shares no factor with `step`.
int coprimeSpacing(int least, int step)
{
    int spacing = least;
    while (std::gcd(spacing, step) != 1)
        ++spacing;
    return spacing;
}

// The weights of every phase of `probe` (set up for one channel and just reset), one row of
// `length` per phase with the window's oldest input first; empty if any place went unmeasured.
// Outputs of one phase lie `step` inputs apart, so `step` impulses whose spacing shares no factor
// with `step` fall on every place of the window at every phase; spaced at least a window apart,
// no window holds two.
std::vector<float> measureWeights(Resampler& probe, unsigned phases, unsigned step, int length)
{
    const int taps = probe.inpsize();
    const auto steps = static_cast<int>(step);
    const int spacing = coprimeSpacing(taps, steps);
    const int first = taps + steps;
    const int total = first + steps * spacing + taps;
    std::vector<float> weights(static_cast<std::size_t>(phases) * static_cast<std::size_t>(length), 0.0f);
    std::vector<char> measured(weights.size(), 0);
    std::vector<float> out(phases / step + 2);
    unsigned phase = 0;
    for (int t = 0; t < total; ++t)
    {
        float x = t >= first && (t - first) % spacing == 0 ? 1.0f : 0.0f;
        probe.inp_count = 1;
        probe.inp_data = &x;
        probe.out_count = static_cast<unsigned>(out.size());
        probe.out_data = out.data();
        probe.process();
        // Every output made now reads the `taps` inputs up to t.
        const int impulse = t < first ? -1 : t - (t - first) % spacing;
        const int place = impulse < 0 ? -1 : length - 1 - (t - impulse);
        for (std::size_t k = 0; k < out.size() - probe.out_count; ++k)
        {
            if (place >= length - taps)
            {
                const std::size_t slot = phase * static_cast<std::size_t>(length) + static_cast<std::size_t>(place);
                weights[slot] = out[k];
                measured[slot] = 1;
            }
            phase = (phase + step) % phases;
        }
    }
    for (unsigned p = 0; p < phases; ++p)
        for (int j = length - taps; j < length; ++j)
            if (!measured[p * static_cast<std::size_t>(length) + static_cast<std::size_t>(j)])
                return {};
    return weights;
}
} // namespace

bool ZitaPolyphase::setup(unsigned from, unsigned to, int channelCount, unsigned halfLength, double cutoff)
{
    Resampler probe;
    if (channelCount < 1 || channelCount > 2 || probe.setup(from, to, 1, halfLength, cutoff) != 0)
        return false;
    const unsigned common = std::gcd(from, to);
    const unsigned step = from / common;
    channels = channelCount;
    phases = to / common;
    stepWhole = step / phases;
    stepPart = step % phases;
    taps = probe.inpsize();
    length = (taps + 7) / 8 * 8;
    weights = measureWeights(probe, phases, step, length);
    if (weights.empty())
        return false;
    for (auto& channel : history)
        channel.assign(static_cast<std::size_t>(length + historyRoom), 0.0f);
    reset();
    return true;
}

void ZitaPolyphase::reset() noexcept
{
    for (auto& channel : history)
        std::fill(channel.begin(), channel.end(), 0.0f);
    end = length;
    filled = end;
    phase = 0;
    needed = taps;
}

void ZitaPolyphase::takeInput(const float* const* input, int from, int frames) noexcept
{
    const auto capacity = static_cast<int>(history[0].size());
    if (end == capacity)
    {
        for (int c = 0; c < channels; ++c)
            std::memmove(history[c].data(), history[c].data() + end - length,
                         static_cast<std::size_t>(length) * sizeof(float));
        end = length;
    }
    const int n = std::min(frames, capacity - end);
    for (int c = 0; c < channels; ++c)
    {
        float* to = history[c].data() + end;
        if (input == nullptr)
            std::fill(to, to + n, 0.0f);
        else
            std::copy(input[c] + from, input[c] + from + n, to);
    }
    filled = end + n;
}

ZitaPolyphase::Counts ZitaPolyphase::process(const float* const* input, int frames, float* const* output,
                                             int room) noexcept
{
    return channels == 2 ? run<2>(input, frames, output, room) : run<1>(input, frames, output, room);
}

template <int Channels>
ZitaPolyphase::Counts ZitaPolyphase::run(const float* const* input, int frames, float* const* output, int room) noexcept
{
    Counts done { 0, 0 };
    filled = end;
    while (done.made < room)
    {
        while (needed > 0)
        {
            if (done.taken == frames)
                return done;
            if (filled == end)
                takeInput(input, done.taken, frames - done.taken);
            const int n = std::min(needed, filled - end);
            end += n;
            done.taken += n;
            needed -= n;
        }
        if (output != nullptr)
            filterWindow<Channels>(weights.data() + static_cast<std::size_t>(phase) * static_cast<std::size_t>(length),
                                   length, history, end - length, output, done.made);
        ++done.made;
        phase += stepPart;
        needed = static_cast<int>(stepWhole);
        if (phase >= phases)
        {
            phase -= phases;
            ++needed;
        }
    }
    return done;
}

} // namespace quillon
