// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The processor's parameters set and read as a host does, and its saved state taken and put
// back, for the plug-in's tests and the state fuzzer.

#include "plugin/PluginProcessor.h"

#include <utility>
#include <vector>

namespace quillon::testsupport
{

// Through the parameter object, as a host's automation does.
inline void setPlain(QuillonAudioProcessor& p, const char* id, float value)
{
    auto* parameter = p.parameters.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

inline float rawValue(QuillonAudioProcessor& p, const char* id)
{
    return p.parameters.getRawParameterValue(id)->load();
}

// Every parameter's value, in the processor's order.
inline std::vector<float> valuesOf(QuillonAudioProcessor& p)
{
    std::vector<float> values;
    for (auto* parameter : p.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter))
            values.push_back(p.parameters.getRawParameterValue(withId->paramID)->load());
    return values;
}

// Every parameter away from its default, so that a restore of anything shows.
inline void moveAwayFromDefaults(QuillonAudioProcessor& p)
{
    const std::pair<const char*, float> moved[] = { { "peakReduction", 61.2f }, { "gain", 41.5f },
                                                    { "compLimit", 1.0f },      { "emphasis", 37.0f },
                                                    { "meter", 2.0f },          { "mix", 55.0f },
                                                    { "power", 0.0f },          { "bypass", 1.0f } };
    for (const auto& [id, value] : moved)
        setPlain(p, id, value);
}

inline juce::MemoryBlock saved(QuillonAudioProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation(block);
    return block;
}

inline void restore(QuillonAudioProcessor& p, const juce::MemoryBlock& block)
{
    p.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

} // namespace quillon::testsupport
