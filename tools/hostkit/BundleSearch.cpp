// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/BundleSearch.h"

namespace quillon::host
{

namespace
{
const char* bundleName(BundleFormat format) { return format == BundleFormat::lv2 ? "Quillon.lv2" : "Quillon.vst3"; }
const char* formatFolder(BundleFormat format) { return format == BundleFormat::lv2 ? "lv2" : "vst3"; }
} // namespace

BundlePlaces placesOfThisProgram(const char* builtFromProgram)
{
    return { juce::File("/proc/self/exe").getLinkedTarget().getParentDirectory(), builtFromProgram,
             juce::File::getSpecialLocation(juce::File::userHomeDirectory), juce::File("/") };
}

juce::Array<juce::File> bundleCandidates(BundleFormat format, const BundlePlaces& places)
{
    const juce::String name = bundleName(format);
    const juce::String folder = formatFolder(format);
    juce::Array<juce::File> candidates;
    if (places.builtFromProgram.isNotEmpty())
        candidates.add(places.programFolder.getChildFile(places.builtFromProgram));
    candidates.add(places.home.getChildFile("." + folder).getChildFile(name));
    candidates.add(places.programFolder.getSiblingFile("lib").getChildFile(folder).getChildFile(name));
    for (const char* system : { "usr/lib", "usr/local/lib" })
        candidates.add(places.root.getChildFile(system).getChildFile(folder).getChildFile(name));
    // An installed program's own prefix is usually one of the system's: look there once.
    for (int i = candidates.size(); --i > 0;)
        if (candidates.indexOf(candidates[i]) < i)
            candidates.remove(i);
    return candidates;
}

juce::File findBundle(BundleFormat format, const BundlePlaces& places, juce::String& error)
{
    const auto candidates = bundleCandidates(format, places);
    for (const auto& candidate : candidates)
        if (candidate.isDirectory())
            return candidate;
    juce::StringArray looked;
    for (const auto& candidate : candidates)
        looked.add(candidate.getFullPathName());
    error = juce::String("found no ") + bundleName(format) + " in " + looked.joinIntoString(", ");
    return {};
}

} // namespace quillon::host
