// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/UserPresets.h"

#include "plugin/PluginProcessor.h"
#include "plugin/SavedState.h"
#include "plugin/standalone/OwnFile.h"
#include "plugin/standalone/Vst3ComponentState.h"
#include "tools/hostkit/VstPresetFile.h"
#include "tools/presets/FactoryPresets.h"

#include <sys/stat.h>

namespace quillon::live
{
namespace
{
// The file suffix shared by names, searches and writes below.
constexpr const char* extension = ".vstpreset";
// A preset of ours is a few hundred bytes; a file far larger is no preset of ours.
constexpr juce::int64 largestPreset = 1 << 20;

// The class id the VST3 build's component has, as its presets name it.
juce::String componentClassId()
{
    // The id is turned into upper-case hex with no separators, the form compared
    // case-insensitively in loadUserPreset.
    const auto id = juce::VST3ClientExtensions::convertJucePluginId(
        JucePlugin_ManufacturerCode, JucePlugin_PluginCode, juce::VST3ClientExtensions::InterfaceType::component);
    return juce::String::toHexString(id.data(), static_cast<int>(id.size()), 0).toUpperCase();
}

bool isFactoryName(const juce::String& name)
{
    // Compared case-insensitively, so a user preset cannot differ from a factory name only in
    // case.
    for (const auto& preset : presets::all)
        if (name.equalsIgnoreCase(preset.name))
            return true;
    return false;
}

// Only a regular file is read: a FIFO or a device would keep the app waiting.
bool readPresetFile(const juce::File& file, juce::MemoryBlock& bytes, juce::String& reason)
{
    struct stat st
    {};
    // stat follows a link, so a link to a regular file is read; size checks come before loading,
    // so an empty file or one over 1 MiB (1 << 20 bytes) is refused without reading it.
    if (stat(file.getFullPathName().toRawUTF8(), &st) != 0)
        reason = "it cannot be read";
    else if (!S_ISREG(st.st_mode))
        reason = "it is not a file";
    else if (st.st_size == 0)
        reason = "it is empty";
    else if (st.st_size > largestPreset)
        reason = "it is far larger than a preset";
    else if (!file.loadFileAsData(bytes))
        reason = "it cannot be read";
    else
        return true;
    return false;
}
} // namespace

juce::String presetNameProblem(const juce::String& name)
{
    // The checks run in order and the first problem found is returned; an empty result means the
    // name can be used.
    if (name.trim().isEmpty())
        return "a preset needs a name";
    // A name that differs from its trimmed form has a leading or trailing space: " Warm" and
    // ".hidden" are refused here, as is "a/b", which would name a file in a subfolder.
    if (name != name.trim() || name.startsWithChar('.') || name.containsChar('/'))
        return "a preset's name neither starts with a dot or a space, nor ends with a space, nor holds a slash";
    if (isFactoryName(name))
        return "\"" + name + "\" is a factory preset's name";
    return {};
}

juce::File userPresetFolder()
{
    // ~/.vst3/presets/<manufacturer>/<plug-in name>, the folder the VST3 build's presets use.
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory)
        .getChildFile(".vst3/presets")
        .getChildFile(JucePlugin_Manufacturer)
        .getChildFile(JucePlugin_Name);
}

juce::StringArray userPresetNames(const juce::File& folder)
{
    juce::StringArray names;
    // Not recursive: only files directly in the folder are listed.
    for (const auto& file : folder.findChildFiles(juce::File::findFiles, false, juce::String("*") + extension))
        if (!isFactoryName(file.getFileNameWithoutExtension()) && !file.getFileName().startsWithChar('.'))
            names.add(file.getFileNameWithoutExtension());
    // Natural order, so "Preset 2" comes before "Preset 10".
    names.sortNatural();
    return names;
}

bool loadUserPreset(juce::AudioProcessor& processor, const juce::File& file, juce::String& error)
{
    const auto refuse = [&](const juce::String& reason)
    {
        error = "\"" + file.getFileName() + "\" is not a preset Quillon can load: " + reason + ".";
        return false;
    };
    juce::MemoryBlock bytes;
    juce::String reason;
    // Each step stops at the first failure with its reason, and nothing in the processor changes
    // until the last one.
    if (!readPresetFile(file, bytes, reason))
        return refuse(reason);
    host::VstPreset preset;
    if (!host::readVstPreset(bytes, preset, reason))
        return refuse(reason);
    // The class id is checked before the state is unwrapped, so another plug-in's preset is
    // refused by name alone.
    if (!preset.classId.equalsIgnoreCase(componentClassId()))
        return refuse("it belongs to another plug-in");
    juce::MemoryBlock block;
    if (!pluginBlockFromVst3ComponentState(preset.componentState, block, reason))
        return refuse(reason);
    // The processor's own reader, which refuses a damaged block whole before anything changes.
    auto* quillon = dynamic_cast<QuillonAudioProcessor*>(&processor);
    // Only a QuillonAudioProcessor can be restored; any other processor refuses the preset.
    if (quillon == nullptr
        || !savedstate::restoreState(quillon->parameters, block.getData(), static_cast<int>(block.getSize())))
        return refuse("its settings are not Quillon's");
    return true;
}

bool saveUserPreset(juce::AudioProcessor& processor, const juce::File& folder, const juce::String& name,
                    juce::String& error)
{
    if (const auto problem = presetNameProblem(name); problem.isNotEmpty())
    {
        error = "Not saved: " + problem + ".";
        return false;
    }
    // createDirectory also succeeds when the folder already exists, making parents as needed.
    if (const auto made = folder.createDirectory(); made.failed())
    {
        error =
            "Not saved: the folder " + folder.getFullPathName() + " cannot be made (" + made.getErrorMessage() + ").";
        return false;
    }
    juce::MemoryBlock block;
    // The state comes from the processor's own writer, wrapped as the VST3 build's component
    // state.
    processor.getStateInformation(block);
    const auto file = host::writeVstPreset({ componentClassId(), vst3ComponentStateFor(block) });
    const auto target = folder.getChildFile(name + extension);
    // This default reason stays only when no preset file could be made; writeOwnFile replaces it
    // with its own on failure.
    juce::String reason = "the preset file could not be made";
    if (!file.isEmpty() && writeOwnFile(target, file, reason))
        return true;
    error = "Not saved as " + target.getFullPathName() + ": " + reason + ".";
    return false;
}

} // namespace quillon::live
