// SPDX-License-Identifier: AGPL-3.0-or-later
// GoogleTest entry point for the command-line tests: the --set cases build the plug-in's own
// processor, whose parameter tree needs JUCE's message manager for the program's whole life.
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI messageManager;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
