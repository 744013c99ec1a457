// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace quillon::host
{

// The build names the bundles and presets that a program of its own loads relative to that
// program's folder: the compiled program is then the same in every checkout of the project, and
// a compiler cache filled in one checkout serves the next.
inline juce::File builtFile(const char* pathFromProgram)
{
    return juce::File("/proc/self/exe").getLinkedTarget().getParentDirectory().getChildFile(pathFromProgram);
}

} // namespace quillon::host
