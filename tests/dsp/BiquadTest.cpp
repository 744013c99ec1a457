// SPDX-License-Identifier: AGPL-3.0-or-later
// Side-chain emphasis filter: identity at no emphasis, the deepest design's listed
// coefficients, each design node against its analogue prototype, the designs between the
// nodes against the reference, unity at DC and Nyquist, the filter step against the direct
// form, and infinities under the complex division rules.

#include "dsp/Biquad.h"

#include "reference/ReferenceModel.h"
#include "tools/signals/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

namespace
{

using quillon::Biquad;
using quillon::filterStep;
using quillon::magnitudeSquared;
using quillon::sidechainBiquad;

// |H|^2 from the transfer function in long double, as a reference.
long double referencePower(const Biquad& q, double hz)
{
    const long double w = 2.0L * 3.14159265358979323846264338327950288L * hz / 48000.0L;
    const std::complex<long double> z1 = std::polar(1.0L, -w);
    const std::complex<long double> z2 = z1 * z1;
    const std::complex<long double> h =
        (static_cast<long double>(q.b0) + static_cast<long double>(q.b1) * z1 + static_cast<long double>(q.b2) * z2)
        / (1.0L + static_cast<long double>(q.a1) * z1 + static_cast<long double>(q.a2) * z2);
    return std::norm(h);
}

TEST(Biquad, NoEmphasisIsTheIdentity)
{
    for (const double e : { 1.0, 0.999999999999, 0.9999999999995, 3.0 })
    {
        Biquad q = sidechainBiquad(e);
        EXPECT_EQ(q.b0, 1.0);
        EXPECT_EQ(q.b1, 0.0);
        EXPECT_EQ(q.b2, 0.0);
        EXPECT_EQ(q.a1, 0.0);
        EXPECT_EQ(q.a2, 0.0);
        EXPECT_EQ(q.z1, 0.0);
        EXPECT_EQ(q.z2, 0.0);
        for (const double x : { 0.25, -1.0, 1e-300, 7.5 })
            EXPECT_EQ(filterStep(q, x), x);
        for (const double hz : { 0.0, 187.5, 1000.0, 19875.0, 24000.0 })
            EXPECT_EQ(magnitudeSquared(q, hz), 1.0);
    }
    EXPECT_NE(sidechainBiquad(0.99999999999).b1, 0.0);
}

TEST(Biquad, DeepestEmphasisHasItsListedCoefficientsAndDepth)
{
    const double depth = 14.627011177528248;
    const Biquad q = sidechainBiquad(0.0);
    EXPECT_NEAR(q.b0, 0.809869, 5e-7);
    EXPECT_NEAR(q.b1, -1.531510, 5e-7);
    EXPECT_NEAR(q.b2, 0.723190, 5e-7);
    EXPECT_EQ(q.a1, q.b1);
    EXPECT_NEAR(q.a2, 0.533059, 5e-7);
    EXPECT_EQ(q.z1, 0.0);
    EXPECT_EQ(q.z2, 0.0);

    const double atCentre = magnitudeSquared(q, std::exp(5.8391361401766275));
    EXPECT_NEAR(atCentre, std::pow(10.0, -depth / 10.0), 1e-14);
    EXPECT_NEAR(atCentre, 0.034459, 5e-7);
}

// A node of the design table: the cut's depth in dB, and the natural logs of its centre in Hz
// and of its Q.
struct DesignNode
{
    double emphasis;
    double depthDb;
    double logCentreHz;
    double logQ;
};

// The cut as its analogue prototype describes it, (s^2 + s A/Q + 1) / (s^2 + s/(A Q) + 1) with
// A = 10^(-depth/40), taken to 48 kHz by the bilinear transform warped to the centre, so that
// analogue frequency 1 falls on it. Its power gain at a frequency, worked out from the prototype
// alone: nothing here comes from the digital coefficients.
double prototypePower(const DesignNode& node, double hz)
{
    const double pi = 3.14159265358979323846;
    const double a = std::pow(10.0, -node.depthDb / 40.0);
    const double q = std::exp(node.logQ);
    const double omega = std::tan(pi * hz / 48000.0) / std::tan(pi * std::exp(node.logCentreHz) / 48000.0);
    const double real = 1.0 - omega * omega;
    const double zeros = real * real + (omega * a / q) * (omega * a / q);
    const double poles = real * real + (omega / (a * q)) * (omega / (a * q));
    return zeros / poles;
}

class BiquadDesignNode : public ::testing::TestWithParam<DesignNode>
{};

// From 10 Hz to just below Nyquist, both the filter's own power response and the transfer
// function of its coefficients follow the prototype.
TEST_P(BiquadDesignNode, FollowsItsAnaloguePrototypeAtEveryFrequency)
{
    const DesignNode node = GetParam();
    const Biquad q = sidechainBiquad(node.emphasis);
    for (double hz = 10.0; hz < 23900.0; hz *= 1.05)
    {
        const double expected = prototypePower(node, hz);
        EXPECT_NEAR(magnitudeSquared(q, hz), expected, 1e-11 * expected) << hz;
        EXPECT_NEAR(static_cast<double>(referencePower(q, hz)), expected, 1e-11 * expected) << hz;
    }
    const double centre = std::exp(node.logCentreHz);
    EXPECT_NEAR(magnitudeSquared(q, centre), std::pow(10.0, -node.depthDb / 10.0), 1e-13) << "the cut's depth";
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, BiquadDesignNode,
    ::testing::Values(DesignNode { 0.0, 14.627011177528248, 5.8391361401766275, -1.764611056343205 },
                      DesignNode { 0.25, 14.03006918300934, 5.937265700839241, -1.7217407402599645 },
                      DesignNode { 0.5, 12.850516919145079, 6.154404006711882, -1.6516296344984032 },
                      DesignNode { 0.75, 11.245157026273272, 6.525638828836202, -1.481291552041823 }),
    [](const ::testing::TestParamInfo<DesignNode>& row)
    { return "Emphasis" + std::to_string(static_cast<int>(row.param.emphasis * 100.0)); });

// Between the nodes the design reads its tables by monotone cubic interpolation; the reference
// engine, written apart, designs the very same coefficients.
TEST(Biquad, BetweenTheNodesTheDesignMatchesTheReference)
{
    for (const double e : { 0.01, 0.1, 0.3, 0.45, 0.6, 0.8, 0.9, 0.99, 0.99999999999 })
    {
        const Biquad q = sidechainBiquad(e);
        const quillon::reference::Biquad r = quillon::reference::sidechainBiquad(e);
        EXPECT_EQ(q.b0, r.b0) << e;
        EXPECT_EQ(q.b1, r.b1) << e;
        EXPECT_EQ(q.b2, r.b2) << e;
        EXPECT_EQ(q.a1, r.a1) << e;
        EXPECT_EQ(q.a2, r.a2) << e;
    }
}

TEST(Biquad, HalfEmphasisCutsItsDepthAtItsCentre)
{
    const Biquad q = sidechainBiquad(0.5);
    EXPECT_NEAR(magnitudeSquared(q, std::exp(6.154404006711882)), std::pow(10.0, -12.850516919145079 / 10.0), 1e-14);
}

TEST(Biquad, UnityAtDcAndNyquistAndMatchesTheTransferFunction)
{
    for (const double e : { 0.0, 0.1, 0.25, 0.4, 0.5, 0.75, 0.9, 0.99 })
    {
        const Biquad q = sidechainBiquad(e);
        EXPECT_NEAR(magnitudeSquared(q, 0.0), 1.0, 1e-11) << e; // 1 + a1 + a2 is small: cancellation
        EXPECT_NEAR(magnitudeSquared(q, 24000.0), 1.0, 1e-11) << e;
        for (int k = 1; k <= 106; k += 7)
        {
            const double hz = k * 48000.0 / 256.0;
            EXPECT_NEAR(magnitudeSquared(q, hz), static_cast<double>(referencePower(q, hz)), 1e-14) << e << ' ' << hz;
        }
    }
}

TEST(Biquad, StepMatchesTheDirectFormAndItsPowerGain)
{
    Biquad q = sidechainBiquad(0.2);
    const Biquad c = q;
    const std::vector<double> x = quillon::signals::sine(400.0, 4800);
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0, inPower = 0.0, outPower = 0.0;
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        const double y = filterStep(q, x[n]);
        const double direct = c.b0 * x[n] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        ASSERT_NEAR(y, direct, 1e-12) << n;
        x2 = x1;
        x1 = x[n];
        y2 = y1;
        y1 = direct;
        if (n >= 2400)
        {
            inPower += x[n] * x[n];
            outPower += y * y;
        }
    }
    EXPECT_NEAR(outPower / inPower, magnitudeSquared(c, 400.0), 1e-3);
}

TEST(Biquad, OverflowReadsInfinityAndBadFrequenciesNaN)
{
    // A double pole at DC: the denominator vanishes there and H is infinite, not NaN.
    const Biquad pole { 1.0, 0.0, 0.0, -2.0, 1.0, 0.0, 0.0 };
    EXPECT_EQ(magnitudeSquared(pole, 0.0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isfinite(magnitudeSquared(pole, 1000.0)));
    const Biquad q = sidechainBiquad(0.3);
    EXPECT_TRUE(std::isnan(magnitudeSquared(q, std::nan(""))));
    EXPECT_TRUE(std::isnan(magnitudeSquared(q, std::numeric_limits<double>::infinity())));
    EXPECT_TRUE(std::isnan(sidechainBiquad(std::nan("")).b0));
}

} // namespace
