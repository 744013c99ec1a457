// SPDX-License-Identifier: AGPL-3.0-or-later
// The threads a host runs at once: audio on one, automation on another, project saves and
// loads on a third, and the editor opening, painting and closing on the message thread.
// Under ThreadSanitizer this finds data races; in every build it checks what the host sees
// meanwhile.
#include "plugin/PluginProcessor.h"

#include "tests/support/ProcessorState.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

// Audio stays finite with the published level in 0..1 and the latency at 159, every state
// saved meanwhile restores to itself, and every editor opens at its fixed size.
TEST(ThreadSafety, HostThreadsTogetherKeepAudioFiniteStatesWholeAndTheEditorWhole)
{
    QuillonAudioProcessor p;
    // Restores each state the project thread saves, so that a torn one shows.
    QuillonAudioProcessor reader;
    p.prepareToPlay(48000.0, 256);
    std::atomic<bool> running { true };
    std::atomic<bool> finite { true };
    std::atomic<bool> levelInRange { true };
    std::atomic<bool> latencyKept { true };
    std::atomic<bool> statesWhole { true };
    std::atomic<int> blocks { 0 };
    std::atomic<int> saves { 0 };

    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(2, 256);
            juce::MidiBuffer midi;
            int n = 0;
            while (running.load())
            {
                for (int i = 0; i < 256; ++i, ++n)
                {
                    const float v = 0.5f * std::sin(0.05f * static_cast<float>(n)) * ((n / 12000) % 2 ? 1.0f : 0.1f);
                    buffer.setSample(0, i, v);
                    buffer.setSample(1, i, v);
                }
                p.processBlock(buffer, midi);
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 256; ++i)
                        if (!std::isfinite(buffer.getSample(c, i)))
                            finite = false;
                const float level = p.getOutputMeterLevel();
                if (!(level >= 0.0f && level <= 1.0f))
                    levelInRange = false;
                if (p.getLatencySamples() != 159)
                    latencyKept = false;
                ++blocks;
            }
        });

    std::thread automation(
        [&]
        {
            std::mt19937 random(3);
            std::uniform_real_distribution<float> value(0.0f, 1.0f);
            while (running.load())
                for (auto* parameter : p.getParameters())
                    parameter->setValueNotifyingHost(value(random));
        });

    std::thread projects(
        [&]
        {
            while (running.load())
            {
                const juce::MemoryBlock state = quillon::testsupport::saved(p);
                quillon::testsupport::restore(reader, state);
                if (quillon::testsupport::saved(reader) != state)
                    statesWhole = false;
                quillon::testsupport::restore(p, state);
                ++saves;
            }
        });

    // This thread is JUCE's message thread: open, paint and close the editor repeatedly.
    for (int i = 0; i < 20; ++i)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(p.createEditor());
        ASSERT_NE(editor, nullptr);
        const auto image = editor->createComponentSnapshot(editor->getLocalBounds());
        EXPECT_EQ(image.getWidth(), 1000);
        EXPECT_EQ(image.getHeight(), 360);
    }
    while (blocks.load() < 200 || saves.load() < 20)
        std::this_thread::yield();

    running = false;
    audio.join();
    automation.join();
    projects.join();
    EXPECT_TRUE(finite.load());
    EXPECT_TRUE(levelInRange.load());
    EXPECT_TRUE(latencyKept.load());
    EXPECT_TRUE(statesWhole.load());
}
