// SPDX-License-Identifier: AGPL-3.0-or-later
// GoogleTest entry point that keeps JUCE's message manager alive for every test.
#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
