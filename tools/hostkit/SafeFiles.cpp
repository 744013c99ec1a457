// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/hostkit/SafeFiles.h"

#include "tools/cli/CommandLine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

bool writeFileSafely(const juce::File& target, const juce::MemoryBlock& data, juce::String& error)
{
    if (target.isDirectory())
    {
        error = "cannot write " + quoted(target) + ": it is a folder";
        return false;
    }
    if (!target.getParentDirectory().isDirectory())
    {
        error = "cannot write " + quoted(target) + ": the folder " + quoted(target.getParentDirectory())
            + " does not exist";
        return false;
    }
    const juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);
    auto stream = std::make_unique<juce::FileOutputStream>(temporary.getFile());
    if (stream->failedToOpen())
    {
        error = "cannot write " + quoted(target) + ": " + stream->getStatus().getErrorMessage();
        return false;
    }
    bool ok = stream->write(data.getData(), data.getSize());
    stream->flush();
    ok = ok && stream->getStatus().wasOk();
    stream.reset();
    if (!ok || temporary.getFile().getSize() != static_cast<juce::int64>(data.getSize()))
    {
        error = "cannot write " + quoted(target) + ": the file did not reach the disk complete";
        return false;
    }
    // One rename: a reader sees the old file or the new one.
    if (!temporary.overwriteTargetFileWithTemporary())
    {
        error = "cannot write " + quoted(target) + ": " + juce::String(std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace quillon::host
