// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace quillon::render
{

// The plug-in's gain at rest with its current settings: the level change of a quiet, steady
// 1 kHz tone through the freshly prepared plug-in (-inf when its output is silent). The plug-in
// is prepared again afterwards, so its signal history is clear.
double measureRestGainDb(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize, int channels);

} // namespace quillon::render
