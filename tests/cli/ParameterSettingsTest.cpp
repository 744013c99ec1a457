// SPDX-License-Identifier: AGPL-3.0-or-later
// "--set ID=VALUE" on the plug-in's own processor, as quillon-screenshot sets it. The host tests
// run the same parser on the bundles loaded through a host, where a parameter also goes by the
// id that the host stores.
#include "tools/cli/ParameterSettings.h"

#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <memory>

namespace
{
juce::StringArray shownValues(juce::AudioProcessor& processor)
{
    juce::StringArray values;
    for (auto* p : processor.getParameters())
        values.add(p->getName(64) + " " + p->getCurrentValueAsText());
    return values;
}

struct GoodSetting
{
    const char* setting;
    const char* name;  // the parameter's name, as a host shows it
    const char* shown; // its value, as the plug-in shows it
};

class GoodSettingTest : public testing::TestWithParam<GoodSetting>
{};

TEST_P(GoodSettingTest, SetsThatParameterAndNoOther)
{
    const auto& c = GetParam();
    QuillonAudioProcessor processor;
    auto expected = shownValues(processor);
    for (auto& value : expected)
        if (value.startsWith(juce::String(c.name) + " "))
            value = juce::String(c.name) + " " + c.shown;

    juce::String error;
    ASSERT_TRUE(quillon::cli::applySetting(processor, c.setting, error)) << c.setting << ": " << error;
    EXPECT_EQ(shownValues(processor), expected) << c.setting;
}

// Every kind of parameter, by identifier and by name, with numbers at the ends of the range,
// in other notations and between steps, and values by text and by index.
INSTANTIATE_TEST_SUITE_P(
    ParameterSettings, GoodSettingTest,
    testing::Values(GoodSetting { "gain=45", "Gain", "45.0" }, GoodSetting { " Gain = 45 ", "Gain", "45.0" },
                    GoodSetting { "gain=0", "Gain", "0.0" }, GoodSetting { "gain=100", "Gain", "100.0" },
                    GoodSetting { "peakReduction=1e1", "Peak Reduct", "10.0" },
                    GoodSetting { "peak reduct=+40.27", "Peak Reduct", "40.3" },
                    GoodSetting { "emphasis=12.6", "Emphasis", "13" }, GoodSetting { "mix=0", "Mix", "0" },
                    GoodSetting { "compLimit=Limit", "Comp/Limit", "Limit" },
                    GoodSetting { "Comp/Limit=limit", "Comp/Limit", "Limit" },
                    GoodSetting { "compLimit=1", "Comp/Limit", "Limit" },
                    GoodSetting { "meter=+4 dB", "Meter", "+4 dB" }, GoodSetting { "meter=2", "Meter", "+4 dB" },
                    GoodSetting { "meter=0", "Meter", "+10 dB" }, GoodSetting { "power=Off", "Power", "Off" },
                    GoodSetting { "power=0", "Power", "Off" }, GoodSetting { "bypass=On", "Master Bypass", "On" },
                    GoodSetting { "Master Bypass=on", "Master Bypass", "On" }));

struct BadSetting
{
    const char* setting;
    const char* message; // the whole one-line message
};

class BadSettingTest : public testing::TestWithParam<BadSetting>
{};

TEST_P(BadSettingTest, IsRefusedWithTheReasonAndChangesNothing)
{
    const auto& c = GetParam();
    QuillonAudioProcessor processor;
    const auto before = shownValues(processor);
    juce::String error;
    EXPECT_FALSE(quillon::cli::applySetting(processor, c.setting, error)) << c.setting;
    EXPECT_EQ(error, c.message);
    EXPECT_EQ(shownValues(processor), before) << c.setting;
}

INSTANTIATE_TEST_SUITE_P(
    ParameterSettings, BadSettingTest,
    testing::Values(
        BadSetting { "gain", "--set takes ID=VALUE, not \"gain\"" },
        BadSetting { "=5", "--set takes ID=VALUE, not \"=5\"" }, BadSetting { "", "--set takes ID=VALUE, not \"\"" },
        BadSetting { "loudness=3", "the plug-in has no parameter \"loudness\"" },
        // Identifiers are exact; only names ignore letter case.
        BadSetting { "GAIN_DB=3", "the plug-in has no parameter \"GAIN_DB\"" },
        BadSetting { "PEAKREDUCTION=3", "the plug-in has no parameter \"PEAKREDUCTION\"" },
        BadSetting { "gain=", "Gain takes a number from 0.0 to 100.0, not \"\"" },
        BadSetting { "gain=abc", "Gain takes a number from 0.0 to 100.0, not \"abc\"" },
        BadSetting { "gain=150", "Gain takes a number from 0.0 to 100.0, not \"150\"" },
        BadSetting { "gain=-0.1", "Gain takes a number from 0.0 to 100.0, not \"-0.1\"" },
        BadSetting { "gain=1-2", "Gain takes a number from 0.0 to 100.0, not \"1-2\"" },
        BadSetting { "gain=45dB", "Gain takes a number from 0.0 to 100.0, not \"45dB\"" },
        BadSetting { "gain=nan", "Gain takes a number from 0.0 to 100.0, not \"nan\"" },
        BadSetting { "gain=inf", "Gain takes a number from 0.0 to 100.0, not \"inf\"" },
        BadSetting { "gain=0x10", "Gain takes a number from 0.0 to 100.0, not \"0x10\"" },
        BadSetting { "compLimit=Medium", "\"Medium\" is not a value of Comp/Limit (it takes Comp, Limit, or 0 to 1)" },
        BadSetting { "compLimit=2", "\"2\" is not a value of Comp/Limit (it takes Comp, Limit, or 0 to 1)" },
        BadSetting { "compLimit=0.5", "\"0.5\" is not a value of Comp/Limit (it takes Comp, Limit, or 0 to 1)" },
        BadSetting { "compLimit=-1", "\"-1\" is not a value of Comp/Limit (it takes Comp, Limit, or 0 to 1)" },
        BadSetting { "meter=+4", "\"+4\" is not a value of Meter (it takes +10 dB, GR, +4 dB, or 0 to 2)" },
        BadSetting { "power=2", "\"2\" is not a value of Power (it takes Off, On, or 0 to 1)" }));

} // namespace
