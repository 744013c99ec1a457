#include "tools/hostkit/FactoryPresetFiles.h"

#include "tools/hostkit/PluginHost.h"

namespace quillon::host
{
namespace
{
// "Vocal Leveller" -> "vocal-leveller": the name as a URI and a file name take it.
juce::String slugOf(const presets::FactoryPreset& preset)
{
    return juce::String(preset.name)
        .toLowerCase()
        .retainCharacters("abcdefghijklmnopqrstuvwxyz0123456789 ")
        .replace(" ", "-");
}
} // namespace

bool applyFactoryPreset(juce::AudioPluginInstance& plugin, const presets::FactoryPreset& preset, juce::String& error)
{
    for (size_t i = 0; i < parameters::all.size(); ++i)
        if (!applySetting(plugin, juce::String(parameters::all[i].id) + "=" + juce::String(preset.values[i]), error))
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

juce::String vst3PresetFileName(const presets::FactoryPreset& preset)
{
    return juce::String(preset.name) + ".vstpreset";
}

juce::String lv2PresetFileName(const presets::FactoryPreset& preset) { return slugOf(preset) + ".ttl"; }

juce::String lv2PresetUri(const juce::String& pluginUri, const presets::FactoryPreset& preset)
{
    return pluginUri + "/presets/" + slugOf(preset);
}

juce::String lv2PresetManifest(const juce::String& pluginUri)
{
    juce::String text = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                        "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
    for (const auto& preset : presets::all)
        text << "\n<" << lv2PresetUri(pluginUri, preset) << ">\n\ta pset:Preset ;\n\tlv2:appliesTo <" << pluginUri
             << "> ;\n\trdfs:seeAlso <" << lv2PresetFileName(preset) << "> .\n";
    return text;
}

} // namespace quillon::host
