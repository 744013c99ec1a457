// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace quillon::signals
{

// A stretch of steady sine tone; the level is the tone's peak in dBFS.
struct ToneSegment
{
    juce::String name;
    double seconds = 0.0;
    double levelDb = 0.0;
};

// Consecutive tone segments at one frequency, the same on every channel, with the phase running on.
juce::AudioBuffer<float> makeTone(const std::vector<ToneSegment>& segments, double sampleRate, int channels,
                                  double frequency = 1000.0);

} // namespace quillon::signals
