// SPDX-License-Identifier: AGPL-3.0-or-later
// The detector's running statistics, worked out in pairs (the plain input's beside the filtered
// input's), against the reference's per-sample equations, written one value at a time, to the
// bit.

#include "dsp/DetectorStatistics.h"
#include "reference/ReferenceModel.h"

#include "tests/support/Comparison.h"
#include "tools/signals/SeededRandom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace
{

// Equal to the bit, or both NaN: a NaN's payload may follow either operand of a sum.
::testing::AssertionResult same(const char* what, double paired, double plain)
{
    if (std::isnan(plain) ? std::isnan(paired)
                          : quillon::testsupport::bitsOf(paired) == quillon::testsupport::bitsOf(plain))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": paired " << paired << ", plain " << plain;
}

// Stretches of loud, faint (below the 1e-12 power gate), silent and subnormal input, with signed
// zeros; the filtered value is drawn on its own and now and then is huge, infinite or NaN, which
// must stay in its own channel. The input stays finite, as the engine hands it on.
void expectPairsMatchThePlainEquations()
{
    quillon::signals::SeededRandom random(0xD1B54A32D192ED03ull);
    quillon::DetectorStatistics paired;
    const auto averages = quillon::DetectorAverages::at(48000.0);
    quillon::reference::RunningStatistics plain {};
    const auto coefficients = quillon::reference::detectorCoefficients(48000.0);
    constexpr double infinity = std::numeric_limits<double>::infinity();
    constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
    const double specials[] = { 0.0, -0.0, 4.9e-324, -2e-310, 1e200, infinity, notANumber };
    for (int n = 0; n < 40000; ++n)
    {
        const int stretch = (n / 2000) % 4;
        const double scale = stretch == 0 ? 1.0 : stretch == 1 ? 1e-7 : stretch == 2 ? 0.0 : 1e-310;
        double x = random.bipolar() * scale;
        double y = random.bipolar() * 2.0 * scale;
        if (random.next() % 97 == 0)
            x = specials[random.next() % 4];
        if (n > 30000 && random.next() % 89 == 0)
            y = specials[random.next() % 7];

        paired.update(x, y, averages);
        quillon::reference::updateStatistics(plain, x, y, coefficients);
        ASSERT_TRUE(same("fast power", paired.fastPower[0], plain.fastPower)) << "sample " << n;
        ASSERT_TRUE(same("fast filtered power", paired.fastPower[1], plain.fastFilteredPower)) << "sample " << n;
        ASSERT_TRUE(same("slow power", paired.slowPower[0], plain.slowPower)) << "sample " << n;
        ASSERT_TRUE(same("slow filtered power", paired.slowPower[1], plain.slowFilteredPower)) << "sample " << n;
        ASSERT_TRUE(same("slow magnitude", paired.slowMagnitude[0], plain.slowMagnitude)) << "sample " << n;
        ASSERT_TRUE(same("slow filtered magnitude", paired.slowMagnitude[1], plain.slowFilteredMagnitude))
            << "sample " << n;
        ASSERT_TRUE(same("low-pass state", paired.lowPassState, plain.lowPassState)) << "sample " << n;
        ASSERT_TRUE(same("low-pass power", paired.lowPassPower, plain.lowPassPower)) << "sample " << n;
        ASSERT_TRUE(same("low-band balance", paired.lowBandBalance, plain.lowBandBalance)) << "sample " << n;
    }
}

} // namespace

TEST(DetectorStatistics, PairsMatchThePlainEquationsBitForBit) { expectPairsMatchThePlainEquations(); }

#if defined(__SSE2__)
// The processor runs every block with denormals flushed to zero and read as zero; the pairs must
// then still round as the plain equations do.
TEST(DetectorStatistics, PairsMatchThePlainEquationsWithDenormalsAreZero)
{
    struct FlushDenormals
    {
        const unsigned int saved = _mm_getcsr();
        FlushDenormals() { _mm_setcsr(saved | 0x8040u); }
        ~FlushDenormals() { _mm_setcsr(saved); }
    } flushing;
    expectPairsMatchThePlainEquations();
}
#endif
