// SPDX-License-Identifier: AGPL-3.0-or-later
// Integer samples as the tools always wrote them: WAV and AIFF round at 32 bits and drop the
// low bits (so they round down at the depth written), FLAC rounds at its depth, half steps to
// even; both clip at full scale. A change here would change every levelled file's samples.
#include "tools/audiofile/SampleConversion.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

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

// FLAC's samples in bulk are those toFlacInteger gives one by one, in the top bits of 32: at
// the clipping edges, on half steps, for infinities and NaN, and for every remainder of the
// bulk's four at a time.
TEST(Quantise, InBulkAsOneByOne)
{
    const float notANumber = std::numeric_limits<float>::quiet_NaN(), infinity = std::numeric_limits<float>::infinity();
    std::vector<float> x = { 0.0f,       -0.0f,       1.0f,     -1.0f,     1.5f,        -1.5f,
                             notANumber, -notANumber, infinity, -infinity, 0.99999994f, -0.99999994f };
    for (const int bits : { 8, 16, 24 })
        for (int k = -3; k <= 3; ++k)
        {
            const double step = 1.0 / static_cast<double>(std::int64_t { 1 } << (bits - 1));
            x.push_back(static_cast<float>((k + 0.5) * step));
            x.push_back(static_cast<float>(1.0 - (k + 0.5) * step));
            x.push_back(static_cast<float>(-1.0 + (k + 0.5) * step));
        }
    std::mt19937 random(4);
    std::uniform_real_distribution<float> uniform(-1.2f, 1.2f);
    for (int i = 0; i < 1000; ++i)
        x.push_back(uniform(random));
    for (const int bits : { 8, 16, 24 })
        for (const size_t n : { x.size(), x.size() - 1, x.size() - 2, x.size() - 3 })
        {
            std::vector<std::int32_t> bulk(n);
            toFlacIntegers(x.data(), n, bits, bulk.data());
            for (size_t i = 0; i < n; ++i)
                ASSERT_EQ(
                    bulk[i],
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(toFlacInteger(x[i], bits)) << (32 - bits)))
                    << "sample " << i << " (" << x[i] << ") at " << bits << " bits";
        }
}

} // namespace
