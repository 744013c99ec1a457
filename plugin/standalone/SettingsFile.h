// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The live app's settings file (~/.config/Quillon.settings): the framework's properties file,
// in its own format, but written after every change through our publisher (OwnFile.h) rather
// than the framework's rename, which would replace a link planted at the name. A link, a FIFO or
// a device there is neither read nor written: the settings are kept in memory, and problem()
// says why they are not saved.

#include <juce_data_structures/juce_data_structures.h>

namespace quillon::live
{

class SettingsFile final : public juce::PropertiesFile
{
public:
    SettingsFile(const juce::File& target, const Options& options);

    // Why the last change is not on the disk; empty when the file holds every setting.
    const juce::String& problem() const { return lastProblem; }

private:
    void propertyChanged() override;

    juce::File target;
    juce::String lastProblem;
};

} // namespace quillon::live
