// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/TruePeak.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace quillon::level
{
namespace
{
double besselI0(double x)
{
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 50; ++k)
    {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

// Each phase sums to exactly 1, so a steady level reads as itself.
using Phases = TruePeakMeter::Phases;

Phases design()
{
    constexpr int length = TruePeakMeter::factor * TruePeakMeter::taps;
    constexpr double beta = 7.0;
    const double middle = (length - 1) / 2.0;
    const double pi = 3.14159265358979323846;
    Phases h {};
    for (int p = 0; p < TruePeakMeter::factor; ++p)
    {
        double total = 0.0;
        std::array<double, TruePeakMeter::taps> phase {};
        for (int k = 0; k < TruePeakMeter::taps; ++k)
        {
            const int n = p + TruePeakMeter::factor * k;
            const double t = (n - middle) / TruePeakMeter::factor;
            const double sinc = t == 0.0 ? 1.0 : std::sin(pi * t) / (pi * t);
            const double r = (n - middle) / middle;
            phase[static_cast<size_t>(k)] =
                sinc * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - r * r))) / besselI0(beta);
            total += phase[static_cast<size_t>(k)];
        }
        for (int k = 0; k < TruePeakMeter::taps; ++k)
            h[static_cast<size_t>(p)][static_cast<size_t>(k)] =
                static_cast<float>(phase[static_cast<size_t>(k)] / total);
    }
    return h;
}

// The most an output can exceed the largest magnitude among the samples it is made from: the
// largest sum of |h[p][k]| over the phases, with room for the float sum's rounding (16 products
// and sums err by 1e-6 of it at most), and an absolute room for gradual underflow.
double reachOf(const Phases& h)
{
    double reach = 1.0;
    for (const auto& phase : h)
    {
        double sum = 0.0;
        for (float c : phase)
            sum += std::abs(static_cast<double>(c));
        reach = std::max(reach, sum);
    }
    return reach * (1.0 + 1e-4);
}
constexpr double underflowRoom = 1e-30;

// Eight outputs side by side; loads and stores need no alignment.
constexpr int lanes = 8;
using Lanes = float __attribute__((vector_size(lanes * sizeof(float)), aligned(alignof(float))));
// Outputs tested together against the peak so far: when their largest input sample, times the
// interpolator's reach, cannot beat it, they are not computed, since they cannot change it.
constexpr int block = 4 * lanes;
} // namespace

const Phases& TruePeakMeter::phases()
{
    static const Phases h = design();
    return h;
}

TruePeakMeter::TruePeakMeter(int channelCount)
    : channels(channelCount),
      history(static_cast<size_t>(channelCount), std::vector<float>(static_cast<size_t>(taps + chunk), 0.0f))
{}

// Built twice, and the one for the processor chosen when the program loads: AVX2 runs the
// same sums in the same order, eight outputs to a register rather than four.
__attribute__((target_clones("avx2", "default"))) void TruePeakMeter::add(const float* interleaved, std::int64_t frames)
{
    const auto& h = phases();
    static const double reach = reachOf(h);
    // std::max(peak, std::abs(value)) lane by lane: a NaN never gets in.
    const auto keepLargest = [](Lanes& largest, const Lanes& value)
    {
        const Lanes magnitude = value < 0.0f ? -value : value;
        largest = largest < magnitude ? magnitude : largest;
    };
    const auto load = [](Lanes& to, const float* from) { std::memcpy(&to, from, sizeof to); };
    const auto largestLane = [](const Lanes& v)
    {
        float m = v[0];
        for (int j = 1; j < lanes; ++j)
            m = std::max(m, v[j]);
        return m;
    };
    while (frames > 0)
    {
        const int n = static_cast<int>(std::min<std::int64_t>(frames, chunk));
        for (int ch = 0; ch < channels; ++ch)
        {
            float* x = history[static_cast<size_t>(ch)].data();
            float* fresh = x + taps;
            for (int i = 0; i < n; ++i)
                fresh[i] = interleaved[i * channels + ch];
            int i = 0;
            for (; i + block <= n; i += block)
            {
                // The samples that reach these outputs: fresh[i - 15] to fresh[i + block - 1],
                // and one more before them.
                Lanes reached {}, samples;
                for (int j = -taps; j < block; j += lanes)
                {
                    load(samples, fresh + i + j);
                    keepLargest(reached, samples);
                }
                if (static_cast<double>(largestLane(reached)) * reach + underflowRoom <= static_cast<double>(peak))
                    continue;
                // Each phase's outputs summed tap by tap from k = 0 in a register: the same
                // sums in the same order as the literal loop below.
                Lanes largest {};
                for (int g = i; g < i + block; g += lanes)
                {
                    Lanes values[1 + factor] {}; // the samples themselves, then each phase's outputs
                    load(values[0], fresh + g);
                    for (int k = 0; k < taps; ++k)
                    {
                        Lanes src;
                        load(src, fresh + g - k);
                        for (int p = 0; p < factor; ++p)
                            values[1 + p] += h[static_cast<size_t>(p)][static_cast<size_t>(k)] * src;
                    }
                    for (const Lanes& value : values)
                        keepLargest(largest, value);
                }
                peak = std::max(peak, largestLane(largest));
            }
            for (; i < n; ++i)
            {
                peak = std::max(peak, std::abs(fresh[i]));
                for (const auto& phase : h)
                {
                    float sum = 0.0f;
                    for (int k = 0; k < taps; ++k)
                        sum += phase[static_cast<size_t>(k)] * fresh[i - k];
                    peak = std::max(peak, std::abs(sum));
                }
            }
            std::copy(fresh + n - taps, fresh + n, x);
        }
        interleaved += n * channels;
        frames -= n;
    }
}

double TruePeakMeter::peakDb() const
{
    return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -std::numeric_limits<double>::infinity();
}

} // namespace quillon::level
