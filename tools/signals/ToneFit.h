// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A steady tone measured in a stretch of output: its amplitude and phase, and what is left when
// it is taken away (images, aliases, distortion and noise together), by a least-squares fit.

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillon::signals
{

struct ToneFit
{
    double amplitude = 0.0;
    double phase = 0.0;       // radians, of a sine a sin(w n) + b cos(w n) at sample n = 0
    double residualRms = 0.0; // of the samples less the fitted tone and offset
};

// Fits a sin(w n) + b cos(w n) + c, w = 2 pi hz / rate, to x[from, from + count), where n is
// the index into x.
inline ToneFit fitTone(const float* x, long from, long count, double hz, double rate)
{
    const double w = 2.0 * M_PI * hz / rate;
    // The normal equations, solved by Gauss-Jordan elimination.
    double m[3][4] = {};
    for (long i = from; i < from + count; ++i)
    {
        const double n = static_cast<double>(i);
        const double basis[3] = { std::sin(w * n), std::cos(w * n), 1.0 };
        for (int r = 0; r < 3; ++r)
        {
            for (int c = 0; c < 3; ++c)
                m[r][c] += basis[r] * basis[c];
            m[r][3] += basis[r] * static_cast<double>(x[i]);
        }
    }
    for (int pivot = 0; pivot < 3; ++pivot)
        for (int r = 0; r < 3; ++r)
            if (r != pivot)
            {
                const double f = m[r][pivot] / m[pivot][pivot];
                for (int c = pivot; c < 4; ++c)
                    m[r][c] -= f * m[pivot][c];
            }
    const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], offset = m[2][3] / m[2][2];
    double residual = 0.0;
    for (long i = from; i < from + count; ++i)
    {
        const double n = static_cast<double>(i);
        const double e = static_cast<double>(x[i]) - a * std::sin(w * n) - b * std::cos(w * n) - offset;
        residual += e * e;
    }
    return { std::hypot(a, b), std::atan2(b, a), std::sqrt(residual / static_cast<double>(count)) };
}

// The tone in the last `seconds` of x (all of x when it is shorter).
inline ToneFit fitLastSeconds(const std::vector<float>& x, double seconds, double hz, double rate)
{
    const auto n = std::min(static_cast<long>(seconds * rate), static_cast<long>(x.size()));
    return fitTone(x.data(), static_cast<long>(x.size()) - n, n, hz, rate);
}

// The level of what is left beside the tone, in dB against the tone's own level.
inline double residualDb(const ToneFit& fit)
{
    return 20.0 * std::log10(fit.residualRms * std::sqrt(2.0) / fit.amplitude);
}

} // namespace quillon::signals
