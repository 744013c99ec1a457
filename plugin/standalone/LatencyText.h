// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The round trip through the live app, as its window shows it: the plug-in's own latency (the
// model's 159 samples at 48 kHz) plus the device's input and output latency.

#include <juce_core/juce_core.h>

namespace quillon::live
{

// "159 + 2048 = 2207 samples, 45.98 ms"; without a sample rate, the samples alone.
juce::String describeLatency(int pluginSamples, int deviceSamples, double sampleRate);

} // namespace quillon::live
