// SPDX-License-Identifier: AGPL-3.0-or-later
// The round trip the live app shows: the plug-in's latency plus the device's, in samples and ms.
#include "plugin/standalone/LatencyText.h"

#include <gtest/gtest.h>

namespace
{
struct LatencyCase
{
    const char* name;
    int pluginSamples, deviceSamples;
    double sampleRate;
    const char* text;
};

class LatencyText : public testing::TestWithParam<LatencyCase>
{};

TEST_P(LatencyText, AddsThePlugInsAndTheDevicesLatency)
{
    const auto& c = GetParam();
    EXPECT_EQ(quillon::live::describeLatency(c.pluginSamples, c.deviceSamples, c.sampleRate), c.text);
}

// 2207 samples at 48 kHz are 45.979... ms; 159 at 48 kHz 3.3125 ms.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, LatencyText, testing::Values(
    LatencyCase { "ModelAndTwoJackPeriods", 159, 2048, 48000.0, "159 + 2048 = 2207 samples, 45.98 ms" },
    LatencyCase { "ModelAloneUnconnected",  159, 0,    48000.0, "159 + 0 = 159 samples, 3.31 ms" },
    LatencyCase { "NoSampleRateYet",        159, 512,  0.0,     "159 + 512 = 671 samples" }),
    [](const testing::TestParamInfo<LatencyCase>& row) { return std::string(row.param.name); });
// clang-format on

} // namespace
