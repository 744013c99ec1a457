// SPDX-License-Identifier: AGPL-3.0-or-later
// The gain curve: applied in chunks of any size, sample for sample what it says at each
// sample; raised-cosine ramps; stretches that join when their ramps meet.
#include "tools/leveller/conversation/GainCurve.h"
#include "dsp/ModelConstants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace
{
using quillon::level::conversation::GainCurve;

TEST(GainCurve, AppliedInChunksIsWhatItSaysAtEachSample)
{
    auto curve =
        GainCurve::ofStretches({ { 0, 500, 100, 300 }, { 3000, 3100, 200, 50 }, { 9000, 20000, 1000, 1 } }, 1.0, 0.25);
    curve.scale(2.0);
    const std::int64_t frames = 25000;
    std::vector<float> x(static_cast<std::size_t>(frames * 2), 1.0f);
    std::mt19937 random(1);
    std::uniform_int_distribution<std::int64_t> chunk(1, 700);
    for (std::int64_t at = 0; at < frames;)
    {
        const auto n = std::min(chunk(random), frames - at);
        curve.apply(x.data() + at * 2, 2, n);
        at += n;
    }
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ(x[static_cast<std::size_t>(i * 2 + c)], static_cast<float>(curve.at(i))) << "sample " << i;
    EXPECT_EQ(curve.at(0), 2.0);     // a stretch at the start starts open
    EXPECT_EQ(curve.at(2000), 0.5);  // between stretches
    EXPECT_EQ(curve.at(24999), 0.5); // after the last ramp
}

TEST(GainCurve, RampsAreRaisedCosines)
{
    const auto curve = GainCurve::ofStretches({ { 1000, 2000, 400, 800 } }, 1.0, 0.0);
    EXPECT_EQ(curve.at(600), 0.0);
    EXPECT_NEAR(curve.at(700), 0.5 - 0.5 * std::cos(quillon::twoPi / 2 * 100 / 400), 1e-15);
    EXPECT_NEAR(curve.at(800), 0.5, 1e-15);
    EXPECT_EQ(curve.at(1000), 1.0);
    EXPECT_EQ(curve.at(2000), 1.0);
    EXPECT_NEAR(curve.at(2400), 0.5, 1e-15);
    EXPECT_EQ(curve.at(2800), 0.0);
    for (std::int64_t i = 601; i < 2800; ++i)
    {
        const double step = curve.at(i) - curve.at(i - 1);
        EXPECT_LE(std::abs(step), quillon::twoPi / 4 / 400 * 1.0000001) << i; // no steeper than the shorter ramp
        EXPECT_TRUE(i <= 1000 ? step > 0 : i <= 2000 ? step == 0 : step < 0) << i;
    }
}

struct Gap
{
    std::int64_t secondFrom;
    bool joined;
};

// The first stretch ends at 1000 and ramps out over 300; the second ramps in over 200.
const Gap gaps[] = { { 1400, true }, { 1500, true }, { 1501, false }, { 5000, false }, { 900, true } };

TEST(GainCurve, StretchesJoinWhereTheirRampsMeet)
{
    for (const auto& g : gaps)
    {
        const auto curve =
            GainCurve::ofStretches({ { 0, 1000, 100, 300 }, { g.secondFrom, g.secondFrom + 500, 200, 100 } }, 1.0, 0.1);
        double lowest = 1.0;
        for (std::int64_t i = 1000; i < g.secondFrom; ++i)
            lowest = std::min(lowest, curve.at(i));
        EXPECT_EQ(lowest == 1.0, g.joined) << "second stretch from " << g.secondFrom;
        EXPECT_EQ(curve.at(g.secondFrom), 1.0) << "second stretch from " << g.secondFrom;
    }
}

} // namespace
