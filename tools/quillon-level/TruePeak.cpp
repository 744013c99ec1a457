// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/TruePeak.h"

#include <algorithm>
#include <cmath>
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

// Phase p of the interpolator: y[4i + p] = sum over k of h[p][k] x[i - k]. Each phase sums
// to exactly 1, so a steady level reads as itself.
using Phases = std::array<std::array<float, TruePeakMeter::taps>, TruePeakMeter::factor>;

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

const Phases& phases()
{
    static const Phases h = design();
    return h;
}
} // namespace

TruePeakMeter::TruePeakMeter(int channelCount)
    : channels(channelCount),
      history(static_cast<size_t>(channelCount), std::vector<float>(static_cast<size_t>(taps - 1 + chunk), 0.0f)),
      sum(static_cast<size_t>(chunk)),
      peaks(static_cast<size_t>(chunk), 0.0f)
{}

// Built twice, and the one for the processor chosen when the program loads: AVX2 runs the
// same sums in the same order, eight outputs at a time rather than four.
__attribute__((target_clones("avx2", "default"))) void TruePeakMeter::add(const float* interleaved, std::int64_t frames)
{
    const auto& h = phases();
    while (frames > 0)
    {
        const int n = static_cast<int>(std::min<std::int64_t>(frames, chunk));
        for (int ch = 0; ch < channels; ++ch)
        {
            float* x = history[static_cast<size_t>(ch)].data();
            float* fresh = x + taps - 1;
            for (int i = 0; i < n; ++i)
            {
                fresh[i] = interleaved[i * channels + ch];
                peaks[static_cast<size_t>(i)] = std::max(peaks[static_cast<size_t>(i)], std::abs(fresh[i]));
            }
            // Tap by tap over the whole chunk, so each output sums in the same order and the
            // inner loop runs over independent outputs (vectorised without reordering sums).
            for (const auto& phase : h)
            {
                std::fill(sum.begin(), sum.begin() + n, 0.0f);
                for (int k = 0; k < taps; ++k)
                {
                    const float c = phase[static_cast<size_t>(k)];
                    const float* src = fresh - k;
                    for (int i = 0; i < n; ++i)
                        sum[static_cast<size_t>(i)] += c * src[i];
                }
                for (int i = 0; i < n; ++i)
                    peaks[static_cast<size_t>(i)] =
                        std::max(peaks[static_cast<size_t>(i)], std::abs(sum[static_cast<size_t>(i)]));
            }
            std::copy(fresh + n - (taps - 1), fresh + n, x);
        }
        interleaved += n * channels;
        frames -= n;
    }
}

double TruePeakMeter::peakDb() const
{
    const float peak = *std::max_element(peaks.begin(), peaks.end());
    return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -std::numeric_limits<double>::infinity();
}

} // namespace quillon::level
