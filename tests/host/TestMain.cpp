// SPDX-License-Identifier: AGPL-3.0-or-later
// GoogleTest entry point for the host-level tests. Like a DAW, the program initialises JUCE's
// GUI and message manager before it loads a bundle, and keeps them until every plug-in is gone.
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI host;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
