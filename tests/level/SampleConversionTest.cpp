// SPDX-License-Identifier: AGPL-3.0-or-later
// Integer samples as the tools always wrote them: WAV and AIFF round at 32 bits and drop the
// low bits (so they round down at the depth written), FLAC rounds at its depth, half steps to
// even; both clip at full scale. A change here would change every levelled file's samples.
#include "tools/audiofile/SampleConversion.h"

#include <gtest/gtest.h>

namespace
{
using namespace quillon::audio;

struct QuantiseCase
{
    const char* name;
    double x;
    int bits;
    std::int32_t pcm, flac;
};

class Quantise : public testing::TestWithParam<QuantiseCase>
{};

TEST_P(Quantise, AsEarlierReleasesWrote)
{
    const auto& c = GetParam();
    EXPECT_EQ(toPcmInteger(static_cast<float>(c.x), c.bits), c.pcm);
    EXPECT_EQ(toFlacInteger(static_cast<float>(c.x), c.bits), c.flac);
}

constexpr double step16 = 1.0 / 32768.0, step24 = 1.0 / 8388608.0;

INSTANTIATE_TEST_SUITE_P(Level, Quantise,
                         testing::Values(QuantiseCase { "FullScale", 1.0, 16, 32767, 32767 },
                                         QuantiseCase { "NegativeFullScale", -1.0, 16, -32768, -32768 },
                                         QuantiseCase { "ClipsAbove", 1.5, 24, 8388607, 8388607 },
                                         QuantiseCase { "ClipsBelow", -1.5, 24, -8388608, -8388608 },
                                         QuantiseCase { "PcmRoundsDownAtItsDepth", 0.6 * step24, 24, 0, 1 },
                                         QuantiseCase { "NegativeRoundsDownToo", -0.6 * step24, 24, -1, -1 },
                                         QuantiseCase { "HalfStepToEvenInFlac", 0.5 * step16, 16, 0, 0 },
                                         QuantiseCase { "OneAndAHalfSteps", 1.5 * step16, 16, 1, 2 },
                                         QuantiseCase { "EightBits", 0.5, 8, 64, 64 }),
                         [](const auto& row) { return std::string(row.param.name); });

} // namespace
