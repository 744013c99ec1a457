// SPDX-License-Identifier: AGPL-3.0-or-later
// The arithmetic behind the editor's drawing, held against the panel as it is meant to look:
// readouts, meter label, the model's rate, Comp/Limit dot, knob pointer angles, needle geometry
// and ballistics.
#include "plugin/PanelMath.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <utility>

namespace
{

struct ReadoutCase
{
    float value;
    const char* text;
};

class ReadoutText : public ::testing::TestWithParam<ReadoutCase>
{};

TEST_P(ReadoutText, PrintsTheValueWithoutTrailingZeros)
{
    const std::atomic<float> raw { GetParam().value };
    EXPECT_EQ(panel::readoutText(&raw), juce::String(GetParam().text));
}

// The 0.1-step parameters show a decimal only when the value has one.
INSTANTIATE_TEST_SUITE_P(Values, ReadoutText,
                         ::testing::Values(ReadoutCase { 30.0f, "30" }, ReadoutCase { 25.3f, "25.3" },
                                           ReadoutCase { 25.0f, "25" }, ReadoutCase { 7.0f, "7" },
                                           ReadoutCase { 100.0f, "100" }, ReadoutCase { 0.0f, "0" },
                                           ReadoutCase { 33.3f, "33.3" }, ReadoutCase { 0.1f, "0.1" },
                                           ReadoutCase { 99.9f, "99.9" }));

TEST(ReadoutText, MissingParameterReadsZero) { EXPECT_EQ(panel::readoutText(nullptr), "0"); }

// Every value a 0.1-step knob can take prints as the C locale's stream prints the value widened
// to double: six significant digits, no trailing zeros.
TEST(ReadoutText, EveryKnobStepPrintsAsTheStreamsGeneralFormat)
{
    for (int step = 0; step <= 1000; ++step)
    {
        const float value = static_cast<float>(step) * 0.1f;
        std::ostringstream expected;
        expected.imbue(std::locale::classic());
        expected << static_cast<double>(value);
        const std::atomic<float> raw { value };
        ASSERT_EQ(panel::readoutText(&raw), juce::String(expected.str())) << value;
    }
}

struct LabelCase
{
    float value;
    const char* label;
};

class MeterModeLabel : public ::testing::TestWithParam<LabelCase>
{};

TEST_P(MeterModeLabel, NamesTheRoundedAndClampedPosition)
{
    const std::atomic<float> raw { GetParam().value };
    EXPECT_EQ(panel::meterModeLabel(&raw), juce::String(GetParam().label));
}

// Halves round to the even neighbour; out-of-range positions stop at the ends.
INSTANTIATE_TEST_SUITE_P(Positions, MeterModeLabel,
                         ::testing::Values(LabelCase { 0.0f, "+10 dB" }, LabelCase { 1.0f, "GR" },
                                           LabelCase { 2.0f, "+4 dB" }, LabelCase { 0.49f, "+10 dB" },
                                           LabelCase { 0.5f, "+10 dB" }, LabelCase { 0.51f, "GR" },
                                           LabelCase { 1.5f, "+4 dB" }, LabelCase { 2.5f, "+4 dB" },
                                           LabelCase { 7.0f, "+4 dB" }, LabelCase { -1.0f, "+10 dB" },
                                           LabelCase { std::numeric_limits<float>::quiet_NaN(), "+10 dB" }));

TEST(MeterModeLabel, MissingParameterReadsTheFirstPosition) { EXPECT_EQ(panel::meterModeLabel(nullptr), "+10 dB"); }

// The session's rate in front of the model's legend, in kHz with the decimals it needs, only
// when the audio is converted; nothing extra at 48 kHz or before the first prepare (0).
TEST(ModelRateLegend, NamesTheConvertedSessionRate)
{
    const juce::String arrow(juce::CharPointer_UTF8("\xe2\x86\x92"));
    const std::pair<double, juce::String> cases[] = {
        { 0.0, "48 kHz / LOW-LATENCY MODEL" },
        { 44100.0, "44.1 kHz " + arrow + " 48 kHz / LOW-LATENCY MODEL" },
        { 96000.0, "96 kHz " + arrow + " 48 kHz / LOW-LATENCY MODEL" },
        { 11025.0, "11.025 kHz " + arrow + " 48 kHz / LOW-LATENCY MODEL" },
        { 176400.0, "176.4 kHz " + arrow + " 48 kHz / LOW-LATENCY MODEL" },
        { 44056.0, "44.056 kHz " + arrow + " 48 kHz / LOW-LATENCY MODEL" },
    };
    for (const auto& [rate, legend] : cases)
        EXPECT_EQ(panel::modelRateLegend(rate), legend) << rate;
}

// The switch stands at (45, 230, 50, 60), LIMIT printed above it and COMP below: the dot sits
// in the switch's column, by the upper legend when on and by the lower one when off.
TEST(CompLimitDot, SitsByLimitWhenOnAndByCompWhenOff)
{
    const juce::Rectangle<float> switchArea(45.0f, 230.0f, 50.0f, 60.0f);
    const auto limit = panel::compLimitDot(true);
    const auto comp = panel::compLimitDot(false);
    EXPECT_EQ(limit, juce::Rectangle<float>(68.0f, 231.0f, 4.0f, 4.0f));
    EXPECT_EQ(comp, juce::Rectangle<float>(68.0f, 282.0f, 4.0f, 4.0f));
    for (const auto& dot : { limit, comp })
    {
        EXPECT_TRUE(switchArea.contains(dot));
        EXPECT_FLOAT_EQ(dot.getCentreX(), switchArea.getCentreX());
    }
    EXPECT_LT(limit.getCentreY(), switchArea.getCentreY());
    EXPECT_GT(comp.getCentreY(), switchArea.getCentreY());
}

double degrees(float radians) { return static_cast<double>(radians) * 180.0 / 3.14159265358979323846; }

// The knobs' arc, in degrees clockwise from twelve o'clock: from the lower left (216) over the
// top (360) to the lower right (144, one turn on), 288 degrees in all; a mirrored knob runs it
// backwards.
TEST(PointerAngle, SweepsTheArcFromLowerLeftOverTheTopToLowerRight)
{
    const float start = juce::MathConstants<float>::pi * 1.2f;
    const float end = juce::MathConstants<float>::pi * 2.8f;
    EXPECT_FLOAT_EQ(start, 3.7699115f);
    EXPECT_FLOAT_EQ(end, 8.7964592f);
    EXPECT_NEAR(degrees(panel::pointerAngle(0.0f, start, end, false)), 216.0, 1e-4);
    EXPECT_NEAR(degrees(panel::pointerAngle(0.5f, start, end, false)), 360.0, 1e-4);
    EXPECT_NEAR(degrees(panel::pointerAngle(1.0f, start, end, false)), 504.0, 1e-4);
    EXPECT_NEAR(degrees(panel::pointerAngle(0.25f, start, end, false)), 288.0, 1e-4);
    for (const float proportion : { 0.0f, 0.1f, 0.25f, 0.5f, 0.9f, 1.0f })
        EXPECT_NEAR(degrees(panel::pointerAngle(proportion, start, end, true)),
                    degrees(panel::pointerAngle(1.0f - proportion, start, end, false)), 1e-4)
            << proportion;
}

// On screen (y downward) the pointer of a dial at (100, 100) stands lower left at the start, up
// at the middle and lower right at the end.
TEST(PointerAngle, PointsWhereTheDialsDotsAre)
{
    const juce::Point<float> centre { 100.0f, 100.0f };
    const auto tip = [&](float proportion)
    {
        const float a = panel::pointerAngle(proportion, juce::MathConstants<float>::pi * 1.2f,
                                            juce::MathConstants<float>::pi * 2.8f, false);
        return panel::pointOnDial(centre, 10.0f, std::sin(a), std::cos(a));
    };
    EXPECT_LT(tip(0.0f).x, 100.0f);
    EXPECT_GT(tip(0.0f).y, 100.0f);
    EXPECT_NEAR(tip(0.5f).x, 100.0f, 1e-4);
    EXPECT_NEAR(tip(0.5f).y, 90.0f, 1e-4);
    EXPECT_GT(tip(1.0f).x, 100.0f);
    EXPECT_GT(tip(1.0f).y, 100.0f);
    EXPECT_NEAR(tip(0.0f).y, tip(1.0f).y, 1e-4) << "the arc is symmetric about the vertical";
}

struct NeedleCase
{
    float level;
    double tipX, tipY;
};

class NeedleGeometry : public ::testing::TestWithParam<NeedleCase>
{};

// On the 232 x 126 overlay the pivot is at (116, 133) and the needle is 94.76 long.
TEST_P(NeedleGeometry, PivotsBelowTheOverlayAndSweepsHalfATurn)
{
    const auto needle = panel::needleLine(232.0f, 126.0f, GetParam().level);
    EXPECT_FLOAT_EQ(needle.getStartX(), 116.0f);
    EXPECT_FLOAT_EQ(needle.getStartY(), 133.0f);
    EXPECT_NEAR(needle.getEndX(), GetParam().tipX, 1e-3);
    EXPECT_NEAR(needle.getEndY(), GetParam().tipY, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, NeedleGeometry,
    ::testing::Values(NeedleCase { 0.0f, 116.0 - 94.76, 133.0 }, NeedleCase { 0.5f, 116.0, 133.0 - 94.76 },
                      NeedleCase { 1.0f, 116.0 + 94.76, 133.0 },
                      NeedleCase { 0.25f, 116.0 - 94.76 * std::sqrt(0.5), 133.0 - 94.76 * std::sqrt(0.5) }));

// The needle's tip is 94.76 from a pivot 7 px below the lower edge, so it shows only while
// 94.76 sin(pi level) > 7: between asin(7 / 94.76) / pi, about 0.0235, and 1 minus that.
TEST(NeedleGeometry, ShowsAboveTheLowerEdgeOnlyAwayFromTheStops)
{
    const double edge = std::asin(7.0 / 94.76) / 3.14159265358979323846;
    EXPECT_NEAR(edge, 0.0235, 5e-5);
    const auto tipY = [](double level)
    { return panel::needleLine(232.0f, 126.0f, static_cast<float>(level)).getEndY(); };
    EXPECT_GT(tipY(edge - 1e-3), 126.0f);
    EXPECT_LT(tipY(edge + 1e-3), 126.0f);
    EXPECT_LT(tipY(1.0 - edge - 1e-3), 126.0f);
    EXPECT_GT(tipY(1.0 - edge + 1e-3), 126.0f);
}

// A rising level turns the needle clockwise about its pivot; its length never changes.
TEST(NeedleGeometry, TurnsClockwiseWithTheLevelAtAFixedLength)
{
    float previousX = -1.0f;
    for (int i = 0; i <= 100; ++i)
    {
        const auto needle = panel::needleLine(232.0f, 126.0f, static_cast<float>(i) / 100.0f);
        EXPECT_NEAR(needle.getLength(), 94.76f, 1e-3f) << i;
        EXPECT_GT(needle.getEndX(), previousX) << i;
        EXPECT_LE(needle.getEndY(), 133.0f + 1e-4f) << i;
        previousX = needle.getEndX();
    }
}

// After a reading falls from 1 to 0 the needle shows 0.92, about 0.846, about 0.779 and so on,
// and is down to about 8 % after 30 ticks of 33 ms: about a second.
TEST(NeedleBallistics, FallsToAboutEightPercentInASecondAfterAReadingDrops)
{
    float displayed = panel::nextDisplayedLevel(0.0f, 1.0f);
    EXPECT_EQ(displayed, 1.0f);
    const double firstTicks[] = { 0.92, 0.846, 0.779 };
    for (const double expected : firstTicks)
    {
        displayed = panel::nextDisplayedLevel(displayed, 0.0f);
        EXPECT_NEAR(displayed, expected, 5e-4);
    }
    for (int tick = 3; tick < 30; ++tick)
        displayed = panel::nextDisplayedLevel(displayed, 0.0f);
    EXPECT_NEAR(displayed, 0.08, 0.005);
}

TEST(NeedleBallistics, JumpsUpAtOnceAndStopsFallingAtTheReading)
{
    EXPECT_EQ(panel::nextDisplayedLevel(0.3f, 0.8f), 0.8f);
    EXPECT_FLOAT_EQ(panel::nextDisplayedLevel(0.5f, 0.45f), 0.46f);
    EXPECT_EQ(panel::nextDisplayedLevel(0.5f, 0.47f), 0.47f);
}

TEST(NeedleBallistics, NeedleNeverPassesItsEndStops)
{
    EXPECT_EQ(panel::needleLevel(panel::nextDisplayedLevel(0.0f, 1.7f)), 1.0f);
    EXPECT_EQ(panel::needleLevel(panel::nextDisplayedLevel(0.0f, -0.4f)), 0.0f);
    EXPECT_EQ(panel::needleLevel(-0.4f), 0.0f);
    EXPECT_EQ(panel::needleLevel(0.4f), 0.4f);
    EXPECT_EQ(panel::needleLevel(1.0f), 1.0f);
}
} // namespace
