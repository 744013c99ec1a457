// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The plug-in's eight parameter objects, built from the parameter table and found again by
// their table entries, so that no code names a parameter by a string of its own.

#include "dsp/ParameterTable.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace quillon
{

// The parameters in table order, as the processor's value tree creates them.
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

// Each parameter object by its kind, looked up once in a value tree built from the layout.
struct TypedParameters
{
    juce::AudioParameterFloat& peakReduction;
    juce::AudioParameterFloat& gain;
    juce::AudioParameterChoice& compLimit;
    juce::AudioParameterFloat& emphasis;
    juce::AudioParameterChoice& meter;
    juce::AudioParameterFloat& mix;
    juce::AudioParameterBool& power;
    juce::AudioParameterBool& bypass;

    static TypedParameters of(const juce::AudioProcessorValueTreeState& tree);
};

// The parameter object of a table entry, and its live plain value.
juce::RangedAudioParameter& parameterOf(const juce::AudioProcessorValueTreeState& tree,
                                        const ParameterDefinition& definition);
std::atomic<float>& rawValueOf(const juce::AudioProcessorValueTreeState& tree, const ParameterDefinition& definition);

} // namespace quillon
