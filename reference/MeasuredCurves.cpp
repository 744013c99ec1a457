// The reference engine's measured curves: side-chain filter, static gain surface and level
// calibration, each evaluated from its tables on every call.

#include "reference/MonotoneCubic.h"
#include "reference/ReferenceModel.h"

#include <cmath>
#include <complex>
#include <limits>

namespace quillon::reference
{
// ---------------------------------------------------------------- side-chain filter

namespace
{
const double emphasisNodes[5] = { 0.0, 0.25, 0.5, 0.75, 1.0 };
const double depthNodes[5] = { 14.627011177528248, 14.03006918300934, 12.850516919145079, 11.245157026273272, 0.0 };
} // namespace

Biquad sidechainBiquad(double e)
{
    const double logCentreHzNodes[5] = { 5.8391361401766275, 5.937265700839241, 6.154404006711882, 6.525638828836202,
                                         6.525638828836202 };
    const double logQNodes[5] = { -1.764611056343205, -1.7217407402599645, -1.6516296344984032, -1.481291552041823,
                                  -1.481291552041823 };
    Biquad q;
    if (e >= 0.999999999999)
        return q;
    const double depth = atLeast(0.0, pchip(emphasisNodes, depthNodes, 5, e));
    const double f = std::exp(pchip(emphasisNodes, logCentreHzNodes, 5, e));
    const double qFactor = std::exp(pchip(emphasisNodes, logQNodes, 5, e));
    const double a = std::pow(10.0, depth / -40.0);
    const double w = (f * 6.283185307179586) / 48000.0;
    const double s = std::sin(w);
    const double c = std::cos(w);
    const double alpha = s / (qFactor + qFactor);
    const double a0 = alpha / a + 1.0;
    q.b0 = (alpha * a + 1.0) / a0;
    q.b1 = (c * -2.0) / a0;
    q.b2 = (1.0 - alpha * a) / a0;
    q.a1 = (c * -2.0) / a0;
    q.a2 = (1.0 - alpha / a) / a0;
    q.z1 = 0.0;
    q.z2 = 0.0;
    return q;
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
const double inputNodes[7] = { -47.999973716469796, -41.999973716469796, -35.999973716469796, -29.999973716469796,
                               -23.999973716469796, -17.999973716469796, -11.999973716469796 };
const double peakNodes[8] = { 0.0, 0.15, 0.2775, 0.4, 0.55, 0.7, 0.85, 1.0 };
// clang-format off
const double staticGainGrid[56] = {
    5.6169951122391595, 5.617070001364553, 5.617197492202781, 5.617668625047035,
    5.619185113073993, 5.621928651410434, 5.6251524344780695,
    5.6169951122391595, 5.617070001364553, 5.617197492202781, 5.617668625047035,
    5.618448184334802, 5.618564946044499, 5.620221637200219,
    5.6169951122391595, 5.617070001364553, 5.617197492202781, 5.617668625047035,
    5.6160825289312335, 5.605520792733493, 4.184244017485589,
    5.6169951122391595, 5.617070001364553, 5.617197492202781, 5.617668625047035,
    5.573514015732325, 3.309099984782687, -1.0435861782911378,
    5.617549817896133, 5.617621124660282, 5.617748706420372, 5.4524439735620405,
    2.5394648143252887, -1.9584084065534242, -6.78676641217929,
    5.618660212088145, 5.612583503302567, 3.9751108899117966, -0.2105198426707524,
    -4.959904438860711, -9.835372961739075, -14.631009442228372,
    5.322621627037776, 2.0872919801972785, -2.470836301109159, -7.313866240649823,
    -12.164732815419974, -16.885843032287013, -21.360794531996405,
    4.229311564812193, 0.12988304489602598, -4.600032498887018, -9.469411155187792,
    -14.281296538572377, -18.991102248366836, -23.384483947606128};
// clang-format on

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

double baseStaticGain(double peak, double levelDb)
{
    const double x = clampTo(levelDb, -47.999973716469796, -11.999973716469796);
    double v[8];
    for (int r = 0; r < 8; ++r)
        v[r] = pchip(inputNodes, staticGainGrid + r * 7, 7, x, NodeSide::Right);
    const double p = clampTo(peak, 0.0, 1.0);
    return pchip(peakNodes, v, 8, p, NodeSide::Right);
}

double extendedStaticGain(double peak, double levelDb)
{
    const double l = clampTo(levelDb, -47.999973716469796, -2.6999708456034766);
    if (l <= -11.999973716469796)
        return baseStaticGain(peak, l);
    return baseStaticGain(peak, -11.999973716469796) + upperGradient(peak) * (11.999973716469796 + l);
}

double staticReduction(double peak, double levelDb)
{
    return extendedStaticGain(0.0, levelDb) - extendedStaticGain(peak, levelDb);
}

// ---------------------------------------------------------------- level calibration

double calibratedLevel(double x, double k, double c, bool ext)
{
    const double calibrationEmphasisNodes[4] = { 0.27, 0.58, 0.83, 1.0 };
    const double rowA[4] = { 1.556179813043683, 2.585655842245457, 3.696363153720864, 3.2082809432230395 };
    const double rowB[4] = { 0.438791451932487, 0.4068938463876649, 0.4481893629044145, 1.9964339308969175 };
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
        const double u = pchip(calibrationEmphasisNodes, rowA, 4, cc);
        if (k < 0.4)
        {
            if (k <= 0.2774658203125)
                shift = 6.425;
            else
                shift = (u - 6.425) * ((k - 0.2774658203125) / 0.12253417968750002) + 6.425;
        }
        else
        {
            const double v = pchip(calibrationEmphasisNodes, rowB, 4, cc);
            shift = (v - u) * ((atMost(0.55, k) - 0.4) / 0.15000000000000002) + u;
        }
    }
    const double f = clampTo((35.0 + x) / 14.0, 0.0, 1.0);
    const double y = (3.0 - 2.0 * f) * (f * f) * shift + x;
    return atMost(-2.6999708456034766, y);
}

} // namespace quillon::reference
