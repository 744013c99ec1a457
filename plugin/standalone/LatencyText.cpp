// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/LatencyText.h"

namespace quillon::live
{

juce::String describeLatency(int pluginSamples, int deviceSamples, double sampleRate)
{
    const int total = pluginSamples + deviceSamples;
    auto text =
        juce::String(pluginSamples) + " + " + juce::String(deviceSamples) + " = " + juce::String(total) + " samples";
    // With no rate (zero), the milliseconds are left out rather than divided by zero; 2207 samples
    // at 48000 Hz give 1000 × 2207 / 48000 = 45.98 ms.
    if (sampleRate > 0.0)
        text << ", " << juce::String(1000.0 * total / sampleRate, 2) << " ms";
    return text;
}

} // namespace quillon::live
