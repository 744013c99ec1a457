// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/PluginState.h"

#include "tools/hostkit/HostBlocks.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/hostkit/SafeFiles.h"
#include "tools/hostkit/VstPresetFile.h"

namespace quillon::host
{
namespace
{
// Reaches the VST3 preset calls behind a hosted instance.
struct PresetAccess : juce::ExtensionsVisitor
{
    const juce::MemoryBlock* toLoad = nullptr;
    juce::MemoryBlock saved;
    bool loaded = false;

    void visitVST3Client(const VST3Client& client) override
    {
        if (toLoad != nullptr)
            loaded = client.setPreset(*toLoad);
        else
            saved = client.getPreset();
    }
};

juce::String lv2Uri(juce::AudioPluginInstance& plugin) { return plugin.getPluginDescription().fileOrIdentifier; }

juce::MemoryBlock hostBlock(juce::AudioPluginInstance& plugin)
{
    exchangeWithLv2Plugin(plugin);
    juce::MemoryBlock data;
    plugin.getStateInformation(data);
    return data;
}

void setHostBlock(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& data)
{
    plugin.setStateInformation(data.getData(), static_cast<int>(data.getSize()));
    exchangeWithLv2Plugin(plugin);
}

void setPluginBlock(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& block)
{
    setHostBlock(plugin, isLv2(plugin) ? lv2HostBlockFor(block, lv2Uri(plugin)) : vst3HostBlockFor(block));
}

juce::MemoryBlock savedBytes(juce::AudioPluginInstance& plugin, const juce::File& file)
{
    if (isPluginBlockFile(file))
        return pluginBlockOf(plugin);
    if (!isPresetFile(file))
        return hostBlock(plugin);
    return vst3PresetOf(plugin);
}

// The class id a VST3 preset of this plug-in names: the one in a preset of its own.
juce::String componentClassId(juce::AudioPluginInstance& plugin)
{
    VstPreset own;
    juce::String ignored;
    return readVstPreset(vst3PresetOf(plugin), own, ignored) ? own.classId : juce::String();
}

// Checks the whole file before the plug-in sees any of it, so a file that cannot be restored
// changes nothing and says why.
bool loadPreset(juce::AudioPluginInstance& plugin, const juce::File& file, const juce::MemoryBlock& data,
                juce::String& error)
{
    const auto refuse = [&](const juce::String& reason)
    {
        error = quoted(file) + " is not a VST3 preset of " + plugin.getName() + ": " + reason;
        return false;
    };
    if (isLv2(plugin))
    {
        error = quoted(file) + " is not a VST3 preset of " + plugin.getName()
            + " that the LV2 build can read (save a .quillon file from the VST3 build)";
        return false;
    }
    VstPreset preset;
    juce::String reason;
    if (!readVstPreset(data, preset, reason))
        return refuse(reason);
    const auto expected = componentClassId(plugin);
    if (!preset.classId.equalsIgnoreCase(expected))
        return refuse("it belongs to another plug-in (class id " + preset.classId + ", " + plugin.getName() + "'s is "
                      + expected + ")");
    juce::MemoryBlock block;
    if (!pluginBlockFromVst3Component(preset.componentState, block))
        return refuse("its state is not " + plugin.getName() + "'s settings");
    if (!applyVst3Preset(plugin, data))
        return refuse("the plug-in refused it");
    return true;
}
} // namespace

juce::MemoryBlock pluginBlockOf(juce::AudioPluginInstance& plugin)
{
    const auto data = hostBlock(plugin);
    juce::MemoryBlock block;
    juce::String uri;
    const bool found =
        isLv2(plugin) ? pluginBlockFromLv2HostBlock(data, block, uri) : pluginBlockFromVst3HostBlock(data, block);
    return found ? block : juce::MemoryBlock();
}

juce::MemoryBlock vst3PresetOf(juce::AudioPluginInstance& plugin)
{
    PresetAccess access;
    plugin.getExtensions(access);
    return access.saved;
}

bool applyVst3Preset(juce::AudioPluginInstance& plugin, const juce::MemoryBlock& preset)
{
    PresetAccess access;
    access.toLoad = &preset;
    plugin.getExtensions(access);
    return access.loaded;
}

bool isPresetFile(const juce::File& file) { return file.hasFileExtension(".vstpreset"); }

bool isPluginBlockFile(const juce::File& file) { return file.hasFileExtension(".quillon"); }

bool saveStateFile(juce::AudioPluginInstance& plugin, const juce::File& file, juce::String& error)
{
    if (isPresetFile(file) && isLv2(plugin))
    {
        error = "cannot save " + quoted(file) + ": a .vstpreset holds VST3 settings; name a .quillon file, "
            + "which the VST3 and the LV2 build both read";
        return false;
    }
    const auto data = savedBytes(plugin, file);
    if (data.isEmpty())
    {
        error = "cannot save settings to " + quoted(file) + ": the plug-in gave none";
        return false;
    }
    return writeFileSafely(file, data, error);
}

bool loadStateFile(juce::AudioPluginInstance& plugin, const juce::File& file, juce::String& error)
{
    juce::MemoryBlock data;
    if (!file.existsAsFile())
    {
        error = "cannot read settings from " + quoted(file) + ": no such file";
        return false;
    }
    if (!file.loadFileAsData(data))
    {
        error = "cannot read settings from " + quoted(file);
        return false;
    }
    if (isPresetFile(file))
        return loadPreset(plugin, file, data, error);

    juce::MemoryBlock block;
    juce::String uri;
    const bool vst3HostBlock = pluginBlockFromVst3HostBlock(data, block);
    const bool lv2HostBlock = !vst3HostBlock && pluginBlockFromLv2HostBlock(data, block, uri);
    if (!vst3HostBlock && !lv2HostBlock && !isPluginBlock(data))
    {
        error = quoted(file) + " is not a settings file (one saved with --state-out, or a .vstpreset)";
        return false;
    }
    if (lv2HostBlock && isLv2(plugin) && uri != lv2Uri(plugin))
    {
        error = quoted(file) + " holds the settings of another LV2 plug-in (" + uri + ")";
        return false;
    }

    // A host block of the plug-in's own format goes in whole, as its host restores it (an LV2
    // state read from its file, as lilv reads one); anything else reaches the plug-in as the
    // plug-in's own block.
    if (isLv2(plugin) ? lv2HostBlock : vst3HostBlock)
        setHostBlock(plugin, isLv2(plugin) ? lv2HostBlockWithBase(data, juce::URL(file).toString(false)) : data);
    else
        setPluginBlock(plugin, vst3HostBlock || lv2HostBlock ? block : data);
    return true;
}

} // namespace quillon::host
