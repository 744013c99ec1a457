// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <juce_core/juce_core.h>

namespace quillon::host
{

enum class BundleFormat
{
    vst3,
    lv2
};

// What the search for the plug-in depends on. Tests point each at folders of their own.
struct BundlePlaces
{
    juce::File programFolder;      // the folder of the running program
    juce::String builtFromProgram; // the bundle this build made, relative to programFolder; empty: none
    juce::File home;               // the user's home folder
    juce::File root;               // "/": the system's folders lie under it
};

// The running program's places: its own folder (read from /proc/self/exe), $HOME and "/".
BundlePlaces placesOfThisProgram(const char* builtFromProgram);

// Where a program looks for Quillon.vst3 (Quillon.lv2) when no --plugin names one, in order:
// the bundle of the build the program came from, the user's folder (~/.vst3, ~/.lv2), the
// prefix the program is installed in (PREFIX/bin -> PREFIX/lib/vst3), then the system's folders
// in the order the formats' hosts search them (/usr/lib before /usr/local/lib). A user's own
// copy wins over the system's, as it does in hosts, and a program copied out of its build
// still finds an installed bundle.
juce::Array<juce::File> bundleCandidates(BundleFormat format, const BundlePlaces& places);

// The first candidate that is a folder; otherwise an invalid File and an error that lists where
// the search looked.
juce::File findBundle(BundleFormat format, const BundlePlaces& places, juce::String& error);

} // namespace quillon::host
