// SPDX-License-Identifier: AGPL-3.0-or-later
// The choice of the static gain against a model of what limiting costs: a trial at gain g reads
// the levelled audio's reading plus g, less what the limiter takes from the peaks that g puts
// over the ceiling (more, the further over; never more than all the gain). The model stands in
// for the limiter so that the rules can be checked exactly: the target met within the tolerance
// in a few trials, the cap respected, and no trial where nothing is limited.
#include "tools/leveller/GainChoice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
using namespace quillon::level;

struct Audio
{
    double reading;    // LUFS
    double truePeakDb; // dBTP
    double lossPerDb;  // how much loudness the limiting takes, per dB it takes off the peaks, at most
};

// What limiting `over` dB off the peaks takes from the loudness: rising, slower than the gain.
double loss(const Audio& a, double over) { return over <= 0.0 ? 0.0 : a.lossPerDb * over * over / (over + 1.0); }

double limitedReading(const Audio& a, double gain, double ceiling)
{
    return a.reading + gain - loss(a, a.truePeakDb + gain - ceiling);
}

struct ChoiceCase
{
    const char* name;
    Audio audio;
    std::optional<double> target, ceiling;
    GainBound bound;
    bool limited;
    int mostTrials; // the trials it may take
};

class GainChoosing : public testing::TestWithParam<ChoiceCase>
{};

TEST_P(GainChoosing, MeetsTheTargetWithinItsCap)
{
    const auto& c = GetParam();
    Delivery d;
    d.target = c.target;
    d.ceiling = c.ceiling;
    int trials = 0;
    const GainTrial trial = [&](double gain, double ceiling)
    {
        ++trials;
        return std::optional<double>(limitedReading(c.audio, gain, ceiling));
    };
    const auto choice =
        chooseGain(d, c.target.value_or(0.0), c.audio.reading, c.audio.truePeakDb, c.ceiling.value_or(0.0), trial);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->bound, c.bound);
    EXPECT_EQ(choice->limited, c.limited);
    EXPECT_EQ(choice->trials, trials);
    EXPECT_LE(trials, c.mostTrials);
    const double over = c.audio.truePeakDb + choice->gainDb - c.ceiling.value_or(0.0);
    if (c.bound == GainBound::target && c.limited)
    {
        EXPECT_NEAR(limitedReading(c.audio, choice->gainDb, *c.ceiling), *c.target, chaseTolerance);
        EXPECT_EQ(choice->note, "");
    }
    if (c.bound == GainBound::target && !c.limited && c.target)
    {
        EXPECT_DOUBLE_EQ(choice->gainDb, *c.target - c.audio.reading);
    }
    if (c.bound == GainBound::ceiling)
    {
        EXPECT_NEAR(over, d.maxLimitingDb, 1e-9); // the limiting stops at its cap
        EXPECT_LT(limitedReading(c.audio, choice->gainDb, *c.ceiling), *c.target);
        EXPECT_NE(choice->note.find("not met"), std::string::npos);
    }
    if (c.limited)
    {
        EXPECT_LE(over, d.maxLimitingDb + 1e-9);
    }
}

const double silence = -std::numeric_limits<double>::infinity();

// clang-format off
INSTANTIATE_TEST_SUITE_P(Level, GainChoosing, testing::Values(
    // name, { reading, true peak, loss per dB }, target, ceiling, bound, limited, trials at most
    ChoiceCase { "NoTarget", { -20, -3, 0.2 }, std::nullopt, -1.0, GainBound::none, false, 0 },
    ChoiceCase { "Silence", { silence, silence, 0.2 }, -16.0, -1.0, GainBound::silent, false, 0 },
    ChoiceCase { "UnderTheCeiling", { -20, -10, 0.2 }, -16.0, -1.0, GainBound::target, false, 0 },
    ChoiceCase { "NoCeiling", { -20, -3, 0.2 }, -16.0, std::nullopt, GainBound::target, false, 0 },
    ChoiceCase { "LightLimiting", { -20, -3, 0.05 }, -16.0, -1.0, GainBound::target, true, 2 },
    ChoiceCase { "HeavierLimiting", { -20, -3, 0.3 }, -16.0, -1.0, GainBound::target, true, 4 },
    ChoiceCase { "SteepLimiting", { -20, -2, 0.5 }, -16.8, -1.0, GainBound::target, true, 4 },
    ChoiceCase { "SteepPastTheCap", { -20, -2, 0.6 }, -16.0, -1.0, GainBound::ceiling, true, 4 },
    ChoiceCase { "StreamingTarget", { -22, -5, 0.2 }, -14.0, -1.0, GainBound::target, true, 4 },
    ChoiceCase { "PastTheCapAtOnce", { -20, -3, 0.2 }, -10.0, -1.0, GainBound::ceiling, true, 0 },
    ChoiceCase { "PastTheCapOnTheWay", { -20, -3, 0.3 }, -12.2, -1.0, GainBound::ceiling, true, 2 }),
    [](const testing::TestParamInfo<ChoiceCase>& row) { return std::string(row.param.name); });
// clang-format on

// A forecast of the limiting's loss starts the chase where it says the target is: exact, the
// first trial is the last; short by half, or saying nothing, a few trials still meet the target.
TEST(GainChoice, AForecastStartsTheChaseWhereItSaysTheTargetIs)
{
    const Audio audio { -20.0, -3.0, 0.3 };
    const double target = -16.0, ceiling = -1.0;
    Delivery d;
    d.target = target;
    d.ceiling = ceiling;
    for (const auto& [share, trialsAtMost] : { std::pair { 1.0, 1 }, { 0.5, 3 }, { 0.0, 4 } })
    {
        SCOPED_TRACE(share);
        int trials = 0;
        const GainTrial trial = [&](double gain, double c)
        {
            ++trials;
            return std::optional<double>(limitedReading(audio, gain, c));
        };
        const LossForecast forecast = [&](double gain)
        { return -share * loss(audio, audio.truePeakDb + gain - ceiling); };
        const auto choice = chooseGain(d, target, audio.reading, audio.truePeakDb, ceiling, trial, forecast);
        ASSERT_TRUE(choice.has_value());
        EXPECT_EQ(choice->bound, GainBound::target);
        EXPECT_LE(trials, trialsAtMost);
        EXPECT_NEAR(limitedReading(audio, choice->gainDb, ceiling), target, chaseTolerance);
    }
}

// Audio whose limited reading will not pass -16.5 LUFS however far the gain goes (within the
// cap): the chase runs out of trials 0.5 LU short, keeps the target as its bound, and says so.
TEST(GainChoice, AChaseThatStopsShortSaysWhatItReads)
{
    const Audio audio { -20.0, -3.0, 0.3 };
    Delivery d;
    d.target = -16.0;
    d.ceiling = -1.0;
    d.maxLimitingDb = 20.0;
    const GainTrial wall = [&](double gain, double c)
    { return std::optional<double>(std::min(-16.5, limitedReading(audio, gain, c))); };
    const auto choice = chooseGain(d, -16.0, audio.reading, audio.truePeakDb, -1.0, wall);
    ASSERT_TRUE(choice.has_value());
    EXPECT_EQ(choice->bound, GainBound::target);
    EXPECT_EQ(choice->trials, mostTrials);
    EXPECT_EQ(choice->note, "the chase stopped after 4 trials 0.50 LU off its aim of -16.00: it reads -16.50 LUFS");
}

TEST(GainChoice, ATrialThatCannotRunStopsTheChoice)
{
    Delivery d;
    const GainTrial failing = [](double, double) { return std::optional<double>(); };
    EXPECT_FALSE(chooseGain(d, -16.0, -20.0, -3.0, -1.0, failing).has_value());
}

} // namespace
