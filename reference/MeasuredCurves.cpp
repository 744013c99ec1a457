// SPDX-License-Identifier: AGPL-3.0-or-later
// The reference engine's measured curves: side-chain filter, static gain surface and level
// calibration, each evaluated from its tables on every call.

#include "reference/MonotoneCubic.h"
#include "reference/ReferenceModel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>

namespace quillon::reference
{
// ---------------------------------------------------------------- side-chain filter

namespace
{
const std::array<double, 5> emphasisNodes { 0.0, 0.25, 0.5, 0.75, 1.0 };
const std::array<double, 5> depthNodes { 14.627011177528248, 14.03006918300934, 12.850516919145079, 11.245157026273272,
                                         0.0 };
} // namespace

Biquad sidechainBiquad(double e)
{
    // Natural logs of the centre frequency in Hz and of Q, over emphasisNodes.
    const std::array<double, 5> logCentreHzNodes { 5.8391361401766275, 5.937265700839241, 6.154404006711882,
                                                   6.525638828836202, 6.525638828836202 };
    const std::array<double, 5> logQNodes { -1.764611056343205, -1.7217407402599645, -1.6516296344984032,
                                            -1.481291552041823, -1.481291552041823 };
    if (e >= 0.999999999999)
        return { 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0 };
    const double depth = std::max(pchip(emphasisNodes, depthNodes, e), 0.0);
    const double centreHz = std::exp(pchip(emphasisNodes, logCentreHzNodes, e));
    const double q = std::exp(pchip(emphasisNodes, logQNodes, e));
    const double a = std::pow(10.0, depth / -40.0);
    const double w = (centreHz * 6.283185307179586) / 48000.0;
    const double sinW = std::sin(w);
    const double cosW = std::cos(w);
    const double alpha = sinW / (q + q);
    const double a0 = alpha / a + 1.0;
    return { (alpha * a + 1.0) / a0,
             (cosW * -2.0) / a0,
             (1.0 - alpha * a) / a0,
             (cosW * -2.0) / a0,
             (1.0 - alpha / a) / a0,
             0.0,
             0.0 };
}

double magnitudeSquared(const Biquad& q, double frequency)
{
    const double theta = (frequency * 6.283185307179586) / -48000.0;
    double c, s;
    if (std::isnan(theta))
    {
        c = theta;
        s = theta;
    }
    else if (std::isinf(theta))
    {
        c = std::numeric_limits<double>::quiet_NaN();
        s = c;
    }
    else
    {
        c = std::cos(theta);
        s = std::sin(theta);
    }
    double u2re = c * c - s * s;
    double u2im = (s * c) + (s * c);
    if (std::isnan(u2re) && std::isnan(u2im))
    {
        const std::complex<double> u(c, s);
        const std::complex<double> u2 = u * u;
        u2re = u2.real();
        u2im = u2.imag();
    }
    const std::complex<double> num(q.b2 * u2re + (c * q.b1 + q.b0), q.b2 * u2im + q.b1 * s);
    const std::complex<double> den(u2re * q.a2 + (c * q.a1 + 1.0), u2im * q.a2 + s * q.a1);
    const std::complex<double> hz = num / den;
    if (std::isinf(hz.real()) || std::isinf(hz.imag()))
        return std::numeric_limits<double>::infinity();
    return hz.real() * hz.real() + hz.imag() * hz.imag();
}

// ---------------------------------------------------------------- static gain surface

namespace
{
// The grid's top level; above it the curve goes on in a straight line.
constexpr double topGridLevelDb = -11.999973716469796;

const std::array<double, 7> inputNodes { -47.999973716469796, -41.999973716469796, -35.999973716469796,
                                         -29.999973716469796, -23.999973716469796, -17.999973716469796,
                                         topGridLevelDb };

// The measured surface, a row per Peak Reduction node: the gain in dB at each input node.
struct SurfaceRow
{
    double peak;
    std::array<double, 7> gainDb;
};

const std::array<SurfaceRow, 8> staticGainSurface {
    { { 0.0,
        { 5.6169951122391595, 5.617070001364553, 5.617197492202781, 5.617668625047035, 5.619185113073993,
          5.621928651410434, 5.6251524344780695 } },
      { 0.15,
        { 5.6169951122391595, 5.617070001364553, 5.617197492202781, 5.617668625047035, 5.618448184334802,
          5.618564946044499, 5.620221637200219 } },
      { 0.2775,
        { 5.6169951122391595, 5.617070001364553, 5.617197492202781, 5.617668625047035, 5.6160825289312335,
          5.605520792733493, 4.184244017485589 } },
      { 0.4,
        { 5.6169951122391595, 5.617070001364553, 5.617197492202781, 5.617668625047035, 5.573514015732325,
          3.309099984782687, -1.0435861782911378 } },
      { 0.55,
        { 5.617549817896133, 5.617621124660282, 5.617748706420372, 5.4524439735620405, 2.5394648143252887,
          -1.9584084065534242, -6.78676641217929 } },
      { 0.7,
        { 5.618660212088145, 5.612583503302567, 3.9751108899117966, -0.2105198426707524, -4.959904438860711,
          -9.835372961739075, -14.631009442228372 } },
      { 0.85,
        { 5.322621627037776, 2.0872919801972785, -2.470836301109159, -7.313866240649823, -12.164732815419974,
          -16.885843032287013, -21.360794531996405 } },
      { 1.0,
        { 4.229311564812193, 0.12988304489602598, -4.600032498887018, -9.469411155187792, -14.281296538572377,
          -18.991102248366836, -23.384483947606128 } } }
};

// Separable: every row along the level, then the column of row values along the peak. An x
// on a node starts the next interval, as the surface is measured from node to node.
double baseStaticGain(double peak, double levelDb)
{
    const double x = clampTo(levelDb, -47.999973716469796, topGridLevelDb);
    std::array<double, 8> peakNodes {};
    std::array<double, 8> column {};
    for (std::size_t r = 0; r < 8; ++r)
    {
        peakNodes[r] = staticGainSurface[r].peak;
        column[r] = pchip(inputNodes, staticGainSurface[r].gainDb, x, NodeSide::Right);
    }
    return pchip(peakNodes, column, clampTo(peak, 0.0, 1.0), NodeSide::Right);
}

// The slope of the continuation above the grid: from -0.1 at Peak Reduction 0 to its steepest
// at 0.4 and beyond.
double upperGradient(double peak)
{
    if (peak <= 0.4)
    {
        const double c = peak / 0.4;
        if (c < 0.0)
            return -0.1;
        return atMost(1.0, c) * -0.6255933497265806 + -0.1;
    }
    return -0.7255933497265806;
}
} // namespace

double extendedStaticGain(double peak, double levelDb)
{
    const double l = clampTo(levelDb, -47.999973716469796, -2.6999708456034766);
    if (l <= topGridLevelDb)
        return baseStaticGain(peak, l);
    return baseStaticGain(peak, topGridLevelDb) + upperGradient(peak) * (l - topGridLevelDb);
}

double staticReduction(double peak, double levelDb)
{
    return extendedStaticGain(0.0, levelDb) - extendedStaticGain(peak, levelDb);
}

// ---------------------------------------------------------------- level calibration

double calibratedLevel(double x, double k, double c, bool ext)
{
    const std::array<double, 4> calibrationEmphasisNodes { 0.27, 0.58, 0.83, 1.0 };
    // The shift in dB at Peak Reduction 0.4 (row A) and 0.55 (row B).
    const std::array<double, 4> rowA { 1.556179813043683, 2.585655842245457, 3.696363153720864, 3.2082809432230395 };
    const std::array<double, 4> rowB { 0.438791451932487, 0.4068938463876649, 0.4481893629044145, 1.9964339308969175 };
    double shift;
    if (std::fabs(k - 0.2774658203125) <= 1e-12)
    {
        shift = 6.425;
    }
    else if (!ext && (k < 0.4 || k > 0.55))
    {
        shift = std::numeric_limits<double>::quiet_NaN();
    }
    else
    {
        const double cc = clampTo(c, 0.27, 1.0);
        const double u = pchip(calibrationEmphasisNodes, rowA, cc);
        if (k < 0.4)
        {
            if (k <= 0.2774658203125)
                shift = 6.425;
            else
                shift = (u - 6.425) * ((k - 0.2774658203125) / 0.12253417968750002) + 6.425;
        }
        else
        {
            const double v = pchip(calibrationEmphasisNodes, rowB, cc);
            shift = (v - u) * ((atMost(0.55, k) - 0.4) / 0.15000000000000002) + u;
        }
    }
    // A smoothstep from no shift at -35 dB to the full shift at -21 dB, then the ceiling.
    const double f = clampTo((35.0 + x) / 14.0, 0.0, 1.0);
    const double y = (3.0 - 2.0 * f) * (f * f) * shift + x;
    return atMost(-2.6999708456034766, y);
}

} // namespace quillon::reference
