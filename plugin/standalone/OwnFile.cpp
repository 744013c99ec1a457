// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/OwnFile.h"

#include "tools/files/PublishedFile.h"

#include <sys/stat.h>

#include <cerrno>

namespace quillon::live
{

bool isFileOrNothing(const juce::File& target)
{
    struct stat st
    {};
    // lstat looks at a link itself, which is then neither a regular file nor nothing; a missing
    // name counts as nothing, and any other failure to look is refused.
    if (lstat(target.getFullPathName().toRawUTF8(), &st) != 0)
        return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

bool writeOwnFile(const juce::File& target, const juce::MemoryBlock& bytes, juce::String& reason)
{
    std::string why;
    // publishable is only asked when the name holds something other than a regular file; if it
    // then returns true, the reason is set here, and a reason in why either way skips the write
    // below.
    if (!isFileOrNothing(target) && files::publishable(target.getFullPathName().toStdString(), why))
        why = "it is a FIFO or a device, not a file";
    if (why.empty()
        && files::publishBytes(target.getFullPathName().toStdString(), bytes.getData(), bytes.getSize(), why))
        return true;
    reason = juce::String(why);
    return false;
}

} // namespace quillon::live
