// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/Parameters.h"

namespace quillon
{
namespace
{
std::unique_ptr<juce::RangedAudioParameter> createParameter(const ParameterDefinition& definition)
{
    const juce::ParameterID id { definition.id, 0 };
    switch (definition.kind)
    {
    case ParameterKind::knob:
        return std::make_unique<juce::AudioParameterFloat>(
            id, definition.name,
            juce::NormalisableRange<float> { definition.minimum, definition.maximum, definition.step },
            definition.defaultValue);
    case ParameterKind::choice:
    {
        juce::StringArray choices;
        for (int i = 0; i < definition.choiceCount; ++i)
            choices.add(definition.choices[static_cast<std::size_t>(i)]);
        return std::make_unique<juce::AudioParameterChoice>(id, definition.name, choices,
                                                            static_cast<int>(definition.defaultValue));
    }
    case ParameterKind::toggle:
        return std::make_unique<juce::AudioParameterBool>(id, definition.name, definition.defaultIsOn());
    }
    return nullptr;
}

template <typename Parameter>
Parameter& typed(const juce::AudioProcessorValueTreeState& tree, const ParameterDefinition& definition)
{
    return dynamic_cast<Parameter&>(parameterOf(tree, definition));
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& definition : parameters::all)
        layout.add(createParameter(definition));
    return layout;
}

TypedParameters TypedParameters::of(const juce::AudioProcessorValueTreeState& tree)
{
    using Float = juce::AudioParameterFloat;
    using Choice = juce::AudioParameterChoice;
    using Bool = juce::AudioParameterBool;
    namespace p = parameters;
    return { typed<Float>(tree, p::peakReduction), typed<Float>(tree, p::gain),   typed<Choice>(tree, p::compLimit),
             typed<Float>(tree, p::emphasis),      typed<Choice>(tree, p::meter), typed<Float>(tree, p::mix),
             typed<Bool>(tree, p::power),          typed<Bool>(tree, p::bypass) };
}

juce::RangedAudioParameter& parameterOf(const juce::AudioProcessorValueTreeState& tree,
                                        const ParameterDefinition& definition)
{
    return *tree.getParameter(definition.id);
}

std::atomic<float>& rawValueOf(const juce::AudioProcessorValueTreeState& tree, const ParameterDefinition& definition)
{
    return *tree.getRawParameterValue(definition.id);
}

} // namespace quillon
