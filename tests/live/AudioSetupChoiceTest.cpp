// SPDX-License-Identifier: AGPL-3.0-or-later
// The live app's choice of audio setup at start: JACK whenever a JACK server runs, ALSA
// otherwise, and a saved setup of the chosen kind kept whole.
#include "plugin/standalone/AudioSetupChoice.h"

#include <gtest/gtest.h>

namespace
{
using quillon::live::chooseAudioSetup;
using quillon::live::JackClients;

const JackClients noServer {};
const JackClients plainJack { { "system" }, { "system" } };
const JackClients withObs { { "system", "obs" }, { "obs", "system" } };
const JackClients noSystemClient { { "Built-in Audio Analog Stereo" }, { "Built-in Audio Analog Stereo" } };

constexpr const char* savedAlsa = R"(<DEVICESETUP deviceType="ALSA" audioOutputDeviceName="USB mic"
    audioInputDeviceName="USB mic" audioDeviceRate="48000.0" audioDeviceBufferSize="128"/>)";
constexpr const char* savedJackOnObs = R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="obs"
    audioInputDeviceName="system" audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>)";

struct SetupCase
{
    const char* name;
    const char* saved; // nullptr: no saved setup
    JackClients jack;
    const char* type;  // nullptr: the framework's defaults (no setup handed over)
    const char* input; // the input and output device of the setup handed over
    const char* output;
    bool keepsSaved; // the saved setup handed over whole (its buffer size with it)
};

class AudioSetupChoice : public testing::TestWithParam<SetupCase>
{};

TEST_P(AudioSetupChoice, StartsOnJackWhenAServerRunsAndKeepsTheSavedSetupOfThatKind)
{
    const auto& c = GetParam();
    const auto saved = c.saved != nullptr ? juce::parseXML(c.saved) : nullptr;
    const auto setup = chooseAudioSetup(saved.get(), c.jack);
    if (c.type == nullptr)
    {
        EXPECT_EQ(setup, nullptr);
        return;
    }
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->getStringAttribute("deviceType"), c.type);
    EXPECT_EQ(setup->getStringAttribute("audioInputDeviceName"), c.input);
    EXPECT_EQ(setup->getStringAttribute("audioOutputDeviceName"), c.output);
    EXPECT_EQ(saved != nullptr && setup->isEquivalentTo(saved.get(), false), c.keepsSaved);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, AudioSetupChoice, testing::Values(
    SetupCase { "NoServerNothingSaved",      nullptr,        noServer,       nullptr, "", "", false },
    SetupCase { "NoServerAlsaSaved",         savedAlsa,      noServer,       "ALSA", "USB mic", "USB mic", true },
    SetupCase { "NoServerJackSaved",         savedJackOnObs, noServer,       nullptr, "", "", false },
    SetupCase { "ServerNothingSaved",        nullptr,        plainJack,      "JACK", "system", "system", false },
    SetupCase { "ServerAlsaSaved",           savedAlsa,      plainJack,      "JACK", "system", "system", false },
    SetupCase { "ServerJackSavedStillThere", savedJackOnObs, withObs,        "JACK", "system", "obs", true },
    SetupCase { "ServerJackSavedClientGone", savedJackOnObs, plainJack,      "JACK", "system", "system", false },
    SetupCase { "ServerWithoutSystemClient", nullptr,        noSystemClient, "JACK", "Built-in Audio Analog Stereo",
                "Built-in Audio Analog Stereo", false }),
    [](const testing::TestParamInfo<SetupCase>& row) { return std::string(row.param.name); });
// clang-format on

} // namespace
