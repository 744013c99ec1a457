// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/presets/FactoryPresetFiles.h"

#include "tools/hostkit/PluginHost.h"
#include "tools/hostkit/TurtleWriter.h"

namespace quillon::presets
{
namespace
{
// "Vocal Leveller" -> "vocal-leveller": the name as a URI and a file name take it.
juce::String slugOf(const FactoryPreset& preset)
{
    return juce::String(preset.name)
        .toLowerCase()
        .retainCharacters("abcdefghijklmnopqrstuvwxyz0123456789 ")
        .replace(" ", "-");
}
} // namespace

bool applyFactoryPreset(juce::AudioPluginInstance& plugin, const FactoryPreset& preset, juce::String& error)
{
    for (size_t i = 0; i < parameters::all.size(); ++i)
        if (!host::applySetting(plugin, juce::String(parameters::all[i].id) + "=" + juce::String(preset.values[i]),
                                error))
        {
            error = "cannot apply the preset \"" + juce::String(preset.name) + "\": " + error;
            return false;
        }
    return true;
}

juce::String vst3PresetFolder(const juce::PluginDescription& plugin)
{
    return "presets/" + plugin.manufacturerName + "/" + plugin.name;
}

juce::String vst3PresetFileName(const FactoryPreset& preset) { return juce::String(preset.name) + ".vstpreset"; }

juce::String lv2PresetFileName(const FactoryPreset& preset) { return slugOf(preset) + ".ttl"; }

juce::String lv2PresetUri(const juce::String& pluginUri, const FactoryPreset& preset)
{
    return pluginUri + "/presets/" + slugOf(preset);
}

juce::String lv2PresetManifest(const juce::String& pluginUri)
{
    using namespace host::lv2uri;
    host::TurtleWriter turtle({ "lv2", "pset", "rdfs" });
    for (const auto& preset : all)
    {
        const auto uri = lv2PresetUri(pluginUri, preset);
        turtle.addLink(uri, juce::String(rdf) + "type", juce::String(pset) + "Preset");
        turtle.addLink(uri, juce::String(lv2) + "appliesTo", pluginUri);
        turtle.addLink(uri, juce::String(rdfs) + "seeAlso", lv2PresetFileName(preset));
    }
    return turtle.toString();
}

} // namespace quillon::presets
