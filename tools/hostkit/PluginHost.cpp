// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/PluginHost.h"

#include <cstdlib>

namespace quillon::host
{
namespace
{
juce::AudioChannelSet channelSetFor(int channels)
{
    if (channels == 1)
        return juce::AudioChannelSet::mono();
    if (channels == 2)
        return juce::AudioChannelSet::stereo();
    const auto canonical = juce::AudioChannelSet::canonicalChannelSet(channels);
    return canonical.isDisabled() ? juce::AudioChannelSet::discreteChannels(channels) : canonical;
}

juce::File bundleFile(const juce::String& bundlePath, juce::String& error)
{
    const juce::File bundle = juce::File::getCurrentWorkingDirectory().getChildFile(bundlePath);
    if (!bundle.exists())
    {
        error = "no plug-in bundle at " + bundle.getFullPathName();
        return {};
    }
    return bundle;
}

std::unique_ptr<juce::AudioPluginInstance> loadFrom(juce::AudioPluginFormat& format, const juce::File& bundle,
                                                    double sampleRate, int blockSize, juce::String& error)
{
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, bundle.getFullPathName());
    if (found.isEmpty())
    {
        error = "no " + format.getName() + " plug-in found in " + bundle.getFullPathName();
        return nullptr;
    }

    auto instance = format.createInstanceFromDescription(*found[0], sampleRate, blockSize, error);
    if (instance == nullptr && error.isEmpty())
        error = "the plug-in could not be instantiated";
    return instance;
}

bool setLayout(juce::AudioPluginInstance& plugin, int channels)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(channelSetFor(channels));
    layout.outputBuses.add(channelSetFor(channels));
    return plugin.setBusesLayout(layout);
}
} // namespace

std::unique_ptr<juce::AudioPluginInstance> loadVst3(const juce::String& bundlePath, double sampleRate, int blockSize,
                                                    juce::String& error)
{
    const auto bundle = bundleFile(bundlePath, error);
    if (bundle == juce::File())
        return nullptr;
    juce::VST3PluginFormat format;
    return loadFrom(format, bundle, sampleRate, blockSize, error);
}

std::unique_ptr<juce::AudioPluginInstance> loadLv2(const juce::String& bundlePath, double sampleRate, int blockSize,
                                                   juce::String& error)
{
    const auto bundle = bundleFile(bundlePath, error);
    if (bundle == juce::File())
        return nullptr;
    // JUCE's LV2 world loads every bundle on LV2_PATH (else ~/.lv2 and the system's folders) when
    // it is made, and of two bundles with one URI it keeps the first it finds.
    setenv("LV2_PATH", bundle.getParentDirectory().getFullPathName().toRawUTF8(), 1);
    juce::LV2PluginFormat format;
    return loadFrom(format, bundle, sampleRate, blockSize, error);
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const juce::String& bundlePath, double sampleRate, int blockSize,
                                                      juce::String& error)
{
    return isLv2Bundle(bundlePath) ? loadLv2(bundlePath, sampleRate, blockSize, error)
                                   : loadVst3(bundlePath, sampleRate, blockSize, error);
}

bool isLv2Bundle(const juce::String& bundlePath)
{
    return bundlePath.trimCharactersAtEnd("/").endsWithIgnoreCase(".lv2");
}

bool isLv2(const juce::AudioPluginInstance& plugin)
{
    return plugin.getPluginDescription().pluginFormatName == juce::LV2PluginFormat::getFormatName();
}

void exchangeWithLv2Plugin(juce::AudioPluginInstance& plugin)
{
    if (!isLv2(plugin))
        return;
    juce::AudioBuffer<float> empty(std::max(plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels()), 0);
    juce::MidiBuffer midi;
    plugin.processBlock(empty, midi);
}

bool preparePlugin(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize, int channels,
                   juce::String& error)
{
    // JUCE skips a second prepareToPlay with unchanged settings; releasing first makes the
    // plug-in start again from silence.
    plugin.releaseResources();
    if (channels < 1 || !setLayout(plugin, channels))
    {
        error = "the plug-in does not take " + juce::String(channels) + " channel" + (channels == 1 ? "" : "s")
            + " in and out (it takes " + acceptedChannelCounts(plugin) + ")";
        return false;
    }
    plugin.setRateAndBufferSizeDetails(sampleRate, blockSize);
    plugin.prepareToPlay(sampleRate, blockSize);
    if (isLv2(plugin))
    {
        // Preparing again starts a new instance, which has run nothing yet.
        exchangeWithLv2Plugin(plugin);
        plugin.releaseResources();
        plugin.prepareToPlay(sampleRate, blockSize);
    }
    return true;
}

juce::String acceptedChannelCounts(juce::AudioPluginInstance& plugin)
{
    const auto before = plugin.getBusesLayout();
    juce::StringArray counts;
    for (int n = 1; n <= 8; ++n)
        if (setLayout(plugin, n))
            counts.add(juce::String(n));
    plugin.setBusesLayout(before);
    if (counts.isEmpty())
        return "no channel count from 1 to 8";
    if (counts.size() == 1)
        return counts[0];
    return counts.joinIntoString(", ", 0, counts.size() - 1) + " or " + counts[counts.size() - 1];
}

juce::String describeSettings(juce::AudioPluginInstance& plugin)
{
    juce::StringArray parts;
    for (auto* p : plugin.getParameters())
        parts.add(p->getName(64) + " " + p->getCurrentValueAsText());
    return parts.joinIntoString(", ");
}

} // namespace quillon::host
