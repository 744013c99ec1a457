// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-presets: writes Quillon's factory presets as VST3 and LV2 preset files, made through
// the built bundles from the table in FactoryPresets.h.
#include "dsp/ModelConstants.h"
#include "tools/cli/CommandLine.h"
#include "tools/hostkit/BuiltFiles.h"
#include "tools/hostkit/HostBlocks.h"
#include "tools/hostkit/PluginHost.h"
#include "tools/hostkit/PluginState.h"
#include "tools/hostkit/SafeFiles.h"
#include "tools/presets/FactoryPresetFiles.h"

#include <iostream>
#include <map>

namespace
{
void printUsage()
{
    std::cout << R"(Usage: quillon-presets [--vst3 BUNDLE] [--lv2 BUNDLE] OUTPUT_FOLDER

Writes Quillon's factory presets (quillon-render --list-presets shows them) as the files that
hosts find, each made by the plug-in itself: every preset's values are set on the loaded
bundle and its settings saved the way that format's hosts save them.

  OUTPUT_FOLDER/vst3/presets/Orvane Sound/Quillon/NAME.vstpreset
        one VST3 preset per preset; VST3 hosts list what lies in ~/.vst3/presets/Orvane Sound/Quillon/
  OUTPUT_FOLDER/lv2/Quillon-Factory-Presets.lv2/
        an LV2 bundle of presets (manifest.ttl and one .ttl per preset), which LV2 hosts find
        beside the plug-in in ~/.lv2/

Whatever else those two folders held is replaced. Nothing is written unless every preset
was made.

  --vst3 BUNDLE   the Quillon.vst3 to make the VST3 presets with (default: this build's)
  --lv2 BUNDLE    the Quillon.lv2 to make the LV2 presets with (default: this build's)
  -h, --help      this text

Exit status: 0 when done, 1 when something could not be done, 2 for a mistake on the
command line.
)";
}

[[noreturn]] void fail(const juce::String& message) { throw quillon::cli::Failure(message.toStdString()); }

struct Options
{
    juce::String vst3Bundle = quillon::host::builtFile(QUILLON_BUILT_BUNDLE).getFullPathName();
    juce::String lv2Bundle = quillon::host::builtFile(QUILLON_BUILT_LV2_BUNDLE).getFullPathName();
    juce::File output;
};

Options parseOptions(int argc, char** argv)
{
    using quillon::cli::UsageError;
    Options o;
    juce::StringArray positional;
    quillon::cli::Arguments args(argc, argv, printUsage);
    const auto bundlePath = [&]
    { return juce::File::getCurrentWorkingDirectory().getChildFile(args.value()).getFullPathName(); };
    while (args.next())
    {
        if (args.is("--vst3"))
            o.vst3Bundle = bundlePath();
        else if (args.is("--lv2"))
            o.lv2Bundle = bundlePath();
        else if (args.isOption())
            args.unknownOption();
        else
            positional.add(args.current());
    }
    if (positional.size() != 1)
        throw UsageError(positional.isEmpty() ? "name the folder to write the presets into"
                                              : "one output folder, not " + std::to_string(positional.size()));
    o.output = juce::File::getCurrentWorkingDirectory().getChildFile(positional[0]);
    if (o.output.existsAsFile())
        throw UsageError((quillon::host::quoted(o.output) + " is a file, not a folder").toStdString());
    if (quillon::host::isLv2Bundle(o.vst3Bundle))
        throw UsageError(("--vst3 takes a .vst3 bundle, not " + o.vst3Bundle).toStdString());
    if (!quillon::host::isLv2Bundle(o.lv2Bundle))
        throw UsageError(("--lv2 takes a .lv2 bundle, not " + o.lv2Bundle).toStdString());
    return o;
}

using Files = std::map<juce::String, juce::MemoryBlock>; // path under the output folder -> bytes

std::unique_ptr<juce::AudioPluginInstance> load(const juce::String& bundle)
{
    juce::String error;
    auto plugin = quillon::host::loadPlugin(bundle, quillon::modelSampleRate, 512, error);
    if (plugin == nullptr)
        fail(error);
    return plugin;
}

void applyOrFail(juce::AudioPluginInstance& plugin, const quillon::presets::FactoryPreset& preset)
{
    juce::String error;
    if (!quillon::presets::applyFactoryPreset(plugin, preset, error))
        fail(error);
}

void makeVst3Presets(const juce::String& bundle, Files& files)
{
    auto plugin = load(bundle);
    const auto folder = "vst3/" + quillon::presets::vst3PresetFolder(plugin->getPluginDescription()) + "/";
    for (const auto& preset : quillon::presets::all)
    {
        applyOrFail(*plugin, preset);
        auto bytes = quillon::host::vst3PresetOf(*plugin);
        if (bytes.isEmpty())
            fail("the VST3 build gave no preset for \"" + juce::String(preset.name) + "\"");
        files[folder + quillon::presets::vst3PresetFileName(preset)] = std::move(bytes);
    }
}

juce::MemoryBlock textBlock(const juce::String& text) { return { text.toRawUTF8(), text.getNumBytesAsUTF8() }; }

void makeLv2Presets(const juce::String& bundle, Files& files)
{
    auto plugin = load(bundle);
    const auto uri = plugin->getPluginDescription().fileOrIdentifier;
    const auto folder = juce::String("lv2/") + quillon::presets::lv2PresetBundleName + "/";
    for (const auto& preset : quillon::presets::all)
    {
        applyOrFail(*plugin, preset);
        const auto block = quillon::host::pluginBlockOf(*plugin);
        if (block.isEmpty())
            fail("the LV2 build gave no settings for \"" + juce::String(preset.name) + "\"");
        files[folder + quillon::presets::lv2PresetFileName(preset)] = textBlock(
            quillon::host::lv2PresetFor(block, uri, quillon::presets::lv2PresetUri(uri, preset), preset.name));
    }
    files[folder + "manifest.ttl"] = textBlock(quillon::presets::lv2PresetManifest(uri));
}

void writeAll(const juce::File& output, const Files& files)
{
    for (const char* owned : { "vst3", "lv2" })
        if (!output.getChildFile(owned).deleteRecursively())
            fail("cannot clear " + quillon::host::quoted(output.getChildFile(owned)));
    for (const auto& [path, bytes] : files)
    {
        const auto file = output.getChildFile(path);
        juce::String error;
        if (!file.getParentDirectory().createDirectory().wasOk())
            fail("cannot make the folder " + quillon::host::quoted(file.getParentDirectory()));
        if (!quillon::host::writeFileSafely(file, bytes, error))
            fail(error);
        std::cout << "wrote " << file.getFullPathName() << "\n";
    }
}
} // namespace

namespace
{
int run(int argc, char** argv)
{
    const auto options = parseOptions(argc, argv);
    const juce::ScopedJuceInitialiser_GUI juce;
    Files files;
    makeVst3Presets(options.vst3Bundle, files);
    makeLv2Presets(options.lv2Bundle, files);
    writeAll(options.output, files);
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    return quillon::cli::runProgram("quillon-presets", [&] { return run(argc, argv); });
}
