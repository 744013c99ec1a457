#include "plugin/Parameters.h"

namespace quillon
{
namespace
{
std::unique_ptr<juce::RangedAudioParameter> createParameter(const ParameterSpec& spec)
{
    const juce::ParameterID id { spec.id, 0 };
    switch (spec.kind)
    {
    case ParameterKind::knob:
        return std::make_unique<juce::AudioParameterFloat>(
            id, spec.name, juce::NormalisableRange<float> { spec.minimum, spec.maximum, spec.step }, spec.defaultValue);
    case ParameterKind::choice:
    {
        juce::StringArray choices;
        for (int i = 0; i < spec.choiceCount; ++i)
            choices.add(spec.choices[static_cast<std::size_t>(i)]);
        return std::make_unique<juce::AudioParameterChoice>(id, spec.name, choices,
                                                            static_cast<int>(spec.defaultValue));
    }
    case ParameterKind::toggle:
        return std::make_unique<juce::AudioParameterBool>(id, spec.name, spec.defaultIsOn());
    }
    return nullptr;
}

template <typename Parameter>
Parameter& typed(const juce::AudioProcessorValueTreeState& tree, const ParameterSpec& spec)
{
    return dynamic_cast<Parameter&>(parameterOf(tree, spec));
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto& spec : parameters::all)
        layout.add(createParameter(spec));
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

juce::RangedAudioParameter& parameterOf(const juce::AudioProcessorValueTreeState& tree, const ParameterSpec& spec)
{
    return *tree.getParameter(spec.id);
}

std::atomic<float>& rawValueOf(const juce::AudioProcessorValueTreeState& tree, const ParameterSpec& spec)
{
    return *tree.getRawParameterValue(spec.id);
}

} // namespace quillon
