// SPDX-License-Identifier: AGPL-3.0-or-later
#include "reference/MonotoneCubic.h"

#include <cmath>
#include <limits>

namespace quillon::reference
{
namespace
{

constexpr std::size_t mostNodes = 18;

// The three-point end formula with its shape limits. (2 h0 + h1) m0 - h0 m1 is rounded once:
// the product h0 m1 first, then one fused multiply-add.
double endDerivative(double h0, double h1, double m0, double m1)
{
    const double p = h0 * m1;
    const double e = std::fma(2.0 * h0 + h1, m0, -p) / (h0 + h1);
    const bool turns = std::signbit(m0) != std::signbit(m1);
    if (e == 0.0 || std::signbit(e) != std::signbit(m0))
        return 0.0;
    return turns && std::fabs(e) > 3.0 * std::fabs(m0) ? 3.0 * m0 : e;
}

std::size_t intervalOf(const double* nodes, std::size_t count, double t, NodeSide side)
{
    if (side == NodeSide::Right)
    {
        // The last node not above t, among the left ends of the intervals.
        std::size_t k = 0;
        for (std::size_t i = 1; i + 1 < count; ++i)
            if (nodes[i] <= t)
                k = i;
        return k;
    }
    // The first interval whose right end is not below t; the last one otherwise.
    for (std::size_t k = 0; k + 2 < count; ++k)
        if (t <= nodes[k + 1])
            return k;
    return count - 2;
}

} // namespace

double pchip(const double* nodes, const double* values, std::size_t count, double x, NodeSide side)
{
    if (count < 3 || count > mostNodes)
        return std::numeric_limits<double>::quiet_NaN();

    // Widths and secants.
    double h[mostNodes];
    double delta[mostNodes];
    for (std::size_t k = 0; k + 1 < count; ++k)
    {
        h[k] = nodes[k + 1] - nodes[k];
        delta[k] = (values[k + 1] - values[k]) / h[k];
    }

    // Inside: the weighted harmonic mean of the secants either side, 0 where one of them is
    // flat or they differ in sign, so the curve never overshoots the data.
    double d[mostNodes];
    for (std::size_t j = 1; j + 1 < count; ++j)
    {
        const double a = delta[j - 1];
        const double b = delta[j];
        const bool flatOrTurning = a == 0.0 || b == 0.0 || std::signbit(a) != std::signbit(b);
        const double w1 = 2.0 * h[j] + h[j - 1];
        const double w2 = h[j] + 2.0 * h[j - 1];
        d[j] = flatOrTurning ? 0.0 : (w1 + w2) / (w1 / a + w2 / b);
    }
    d[0] = endDerivative(h[0], h[1], delta[0], delta[1]);
    d[count - 1] = endDerivative(h[count - 2], h[count - 3], delta[count - 2], delta[count - 3]);

    // Clamped to the nodes; a NaN passes both tests and stays NaN.
    double t = x;
    if (x < nodes[0])
        t = nodes[0];
    else if (nodes[count - 1] < x)
        t = nodes[count - 1];

    const std::size_t k = intervalOf(nodes, count, t, side);
    const double s = (t - nodes[k]) / h[k];
    const double s2 = s * s;
    const double s3 = s * s2;
    const double h00 = ((s3 + s3) - 3.0 * s2) + 1.0;
    const double h10 = (s3 - (s2 + s2)) + s;
    const double h01 = 3.0 * s2 - (s3 + s3);
    const double h11 = s3 - s2;
    return ((h00 * values[k] + (h10 * h[k]) * d[k]) + h01 * values[k + 1]) + (h11 * h[k]) * d[k + 1];
}

} // namespace quillon::reference
