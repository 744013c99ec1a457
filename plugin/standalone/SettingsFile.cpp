// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/SettingsFile.h"

#include "plugin/standalone/OwnFile.h"

namespace quillon::live
{
namespace
{
// Nothing is read through a link, a FIFO or a device: the settings then start empty.
juce::File readable(const juce::File& target) { return isFileOrNothing(target) ? target : juce::File(); }

// The framework's XML form of a properties file, which it reads back: a value that is XML
// itself is kept as an element, any other as text.
juce::MemoryBlock documentOf(const juce::StringPairArray& values)
{
    juce::XmlElement document("PROPERTIES");
    for (int i = 0; i < values.size(); ++i)
    {
        auto* entry = document.createNewChildElement("VALUE");
        entry->setAttribute("name", values.getAllKeys()[i]);
        if (auto element = juce::parseXML(values.getAllValues()[i]))
            entry->addChildElement(element.release());
        else
            entry->setAttribute("val", values.getAllValues()[i]);
    }
    const auto text = document.toString();
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}
} // namespace

SettingsFile::SettingsFile(const juce::File& targetToUse, const Options& settingsOptions)
    : juce::PropertiesFile(readable(targetToUse), settingsOptions), target(targetToUse)
{
    if (!isFileOrNothing(target))
        lastProblem = "settings not saved: " + target.getFullPathName() + " is not a file";
}

// Called for every change; the framework's own writing is never asked for.
void SettingsFile::propertyChanged()
{
    sendChangeMessage();
    const juce::ScopedLock held(getLock());
    juce::String reason;
    target.getParentDirectory().createDirectory();
    if (writeOwnFile(target, documentOf(getAllProperties()), reason))
        lastProblem.clear();
    else
        lastProblem = "settings not saved: " + target.getFullPathName() + ": " + reason;
}

} // namespace quillon::live
