// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/cli/ParameterSettings.h"

#include "tools/cli/CommandLine.h"

#include <cmath>

namespace quillon::cli
{
namespace
{
// The texts of a stepped parameter's values ("Comp", "Limit"), in order; none for a knob.
juce::StringArray stepTexts(juce::AudioProcessorParameter& parameter)
{
    juce::StringArray texts;
    const int steps = parameter.getNumSteps();
    if (!parameter.isDiscrete() || steps < 2 || steps > 64)
        return texts;
    for (int k = 0; k < steps; ++k)
        texts.add(parameter.getText(static_cast<float>(k) / static_cast<float>(steps - 1), 256));
    return texts;
}

// The plug-in's own identifier; on a hosted plug-in, also the forms its host keeps: VST3 a
// number derived from the identifier, LV2 the identifier after the plug-in's URI.
bool hasIdentifier(juce::AudioProcessorParameter& parameter, const juce::String& key)
{
    if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(&parameter))
        return withId->paramID == key;
    if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*>(&parameter))
    {
        const auto id = hosted->getParameterID();
        return id == key || id == juce::String(juce::VST3ClientExtensions::convertJuceParameterId(key))
            || (id.startsWith("des:") && id.endsWith(":" + key));
    }
    return false;
}
} // namespace

juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& processor, const juce::String& key)
{
    const auto k = key.trim();
    for (auto* p : processor.getParameters())
        if (hasIdentifier(*p, k))
            return p;
    for (auto* p : processor.getParameters())
        if (p->getName(256).equalsIgnoreCase(k))
            return p;
    return nullptr;
}

bool setParameterFromText(juce::AudioProcessorParameter& parameter, const juce::String& text, juce::String& error)
{
    const auto t = text.trim();
    const auto number = parseNumber(t.toStdString());
    const auto name = parameter.getName(256);
    const auto texts = stepTexts(parameter);
    if (!texts.isEmpty())
    {
        int index = texts.indexOf(t, true);
        if (index < 0 && number && *number >= 0.0 && *number < texts.size() && *number == std::floor(*number))
            index = static_cast<int>(*number);
        if (index < 0)
        {
            error = "\"" + text + "\" is not a value of " + name + " (it takes " + texts.joinIntoString(", ")
                + ", or 0 to " + juce::String(texts.size() - 1) + ")";
            return false;
        }
        parameter.setValueNotifyingHost(static_cast<float>(index) / static_cast<float>(texts.size() - 1));
        return true;
    }

    // The range as the parameter shows its ends, which is in its own units.
    const auto lowest = parameter.getText(0.0f, 256);
    const auto highest = parameter.getText(1.0f, 256);
    if (!number || *number < lowest.getDoubleValue() || *number > highest.getDoubleValue())
    {
        error = name + " takes a number from " + lowest + " to " + highest + ", not \"" + text + "\"";
        return false;
    }
    parameter.setValueNotifyingHost(juce::jlimit(0.0f, 1.0f, parameter.getValueForText(t)));
    return true;
}

bool applySetting(juce::AudioProcessor& processor, const juce::String& setting, juce::String& error)
{
    Setting parts;
    try
    {
        parts = parseSetting(setting.toStdString());
    }
    catch (const UsageError& e)
    {
        error = juce::String::fromUTF8(e.what());
        return false;
    }
    const auto id = juce::String::fromUTF8(parts.id.c_str());
    const auto value = juce::String::fromUTF8(parts.value.c_str());
    auto* parameter = findParameter(processor, id);
    if (parameter == nullptr)
    {
        error = "the plug-in has no parameter \"" + id + "\"";
        return false;
    }
    return setParameterFromText(*parameter, value, error);
}

} // namespace quillon::cli
