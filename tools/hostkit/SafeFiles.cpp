// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/SafeFiles.h"

#include "tools/cli/CommandLine.h"
#include "tools/files/PublishedFile.h"

#include <sys/stat.h>

namespace quillon::host
{

juce::String quoted(const juce::File& file) { return cli::quoted(file.getFullPathName().toStdString()); }

bool isSameFile(const juce::File& a, const juce::File& b)
{
    struct stat sa
    {};
    struct stat sb
    {};
    if (stat(a.getFullPathName().toRawUTF8(), &sa) == 0 && stat(b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a.getFullPathName() == b.getFullPathName();
}

bool publishable(const juce::File& target, juce::String& error)
{
    std::string reason;
    if (files::publishable(target.getFullPathName().toStdString(), reason))
        return true;
    error = "cannot write " + quoted(target) + ": " + juce::String(reason);
    return false;
}

bool writeFileSafely(const juce::File& target, const juce::MemoryBlock& data, juce::String& error)
{
    if (!target.getParentDirectory().isDirectory())
    {
        error = "cannot write " + quoted(target) + ": the folder " + quoted(target.getParentDirectory())
            + " does not exist";
        return false;
    }
    std::string reason;
    if (files::publishBytes(target.getFullPathName().toStdString(), data.getData(), data.getSize(), reason))
        return true;
    error = "cannot write " + quoted(target) + ": " + juce::String(reason);
    return false;
}

} // namespace quillon::host
