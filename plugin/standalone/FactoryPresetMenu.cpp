// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/FactoryPresetMenu.h"

#include "tools/presets/FactoryPresets.h"

namespace quillon::live
{
namespace
{
// Linear search of the processor's parameters by id; parameters that are not ranged are skipped,
// since only a ranged one can convert a plain value to the host's 0 to 1 range.
juce::RangedAudioParameter* findParameter(juce::AudioProcessor& processor, const char* id)
{
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*>(parameter); ranged != nullptr)
            if (ranged->getParameterID() == id)
                return ranged;
    return nullptr;
}
} // namespace

bool applyFactoryPreset(juce::AudioProcessor& processor, const juce::String& name)
{
    // The first preset whose name matches exactly, case included, is applied.
    for (const auto& preset : presets::all)
    {
        if (name != preset.name)
            continue;
        // preset.values is indexed like parameters::all, so value i belongs to the parameter at i;
        // an id the processor lacks is skipped and the rest are still set.
        for (std::size_t i = 0; i < parameters::all.size(); ++i)
            if (auto* parameter = findParameter(processor, parameters::all[i].id); parameter != nullptr)
                parameter->setValueNotifyingHost(parameter->convertTo0to1(preset.values[i]));
        return true;
    }
    return false;
}

juce::StringArray factoryPresetNames()
{
    juce::StringArray names;
    for (const auto& preset : presets::all)
        names.add(preset.name);
    return names;
}

} // namespace quillon::live
