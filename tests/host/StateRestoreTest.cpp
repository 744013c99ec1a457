// SPDX-License-Identifier: AGPL-3.0-or-later
// A project must come back exactly as it was saved, whatever the host did to the parameters
// just before: edits from the host with no audio running, automation from the audio thread,
// playback that stopped. Checked through the built bundle, on the processor's side (the bytes
// it saves again and the audio it makes) and on the edit controller's side (the values the
// host reads back after a restore).
#include "tools/hostkit/BuiltFiles.h"
#include "tools/hostkit/PluginHost.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <random>
#include <thread>

namespace
{
const juce::String bundle = quillon::host::builtFile(QUILLON_BUILT_BUNDLE).getFullPathName();

// The parameters as saved projects know them: identifier, the number of choices for the
// stepped ones (0 for the four 0..100 knobs) and the knobs' step.
struct SavedParameter
{
    const char* id;
    int choices;
    double step;
};
constexpr std::array<SavedParameter, 8> savedParameters { { { "peakReduction", 0, 0.1 },
                                                            { "gain", 0, 0.1 },
                                                            { "compLimit", 2, 0.0 },
                                                            { "emphasis", 0, 1.0 },
                                                            { "meter", 3, 0.0 },
                                                            { "mix", 0, 1.0 },
                                                            { "power", 2, 0.0 },
                                                            { "bypass", 2, 0.0 } } };

// The values a host-side state block holds, read without the plug-in: the component's
// stream inside JUCE's host wrapper, then the XML inside the "VC2!" envelope.
std::map<juce::String, double> savedValues(const juce::MemoryBlock& hostState)
{
    std::map<juce::String, double> values;
    const auto wrapper =
        juce::AudioProcessor::getXmlFromBinary(hostState.getData(), static_cast<int>(hostState.getSize()));
    EXPECT_NE(wrapper, nullptr);
    if (wrapper == nullptr)
        return values;
    juce::MemoryBlock component;
    EXPECT_TRUE(component.fromBase64Encoding(wrapper->getChildElementAllSubText("IComponent", {})));
    const auto xml = juce::AudioProcessor::getXmlFromBinary(component.getData(), static_cast<int>(component.getSize()));
    EXPECT_NE(xml, nullptr);
    if (xml != nullptr)
        for (const auto* child : xml->getChildWithTagNameIterator("PARAM"))
            values[child->getStringAttribute("id")] = child->getDoubleAttribute("value");
    return values;
}

// What the host's parameter must read for a saved value: the knobs exactly as the plug-in
// normalises its single-precision value; the stepped ones by the choice they select.
void expectHostShows(juce::AudioPluginInstance& plugin, const std::map<juce::String, double>& saved,
                     const std::string& when)
{
    for (const auto& p : savedParameters)
    {
        auto* parameter = quillon::host::findParameter(plugin, p.id);
        ASSERT_NE(parameter, nullptr) << p.id;
        ASSERT_EQ(saved.count(p.id), 1u) << p.id;
        const double value = saved.at(p.id);
        if (p.choices == 0)
        {
            EXPECT_EQ(parameter->getValue(), static_cast<float>(value) / 100.0f) << p.id << " " << when;
        }
        else
            EXPECT_EQ(std::lround(parameter->getValue() * static_cast<float>(p.choices - 1)), std::lround(value))
                << p.id << " " << when;
    }
}

// A host transport that reports playback, as DAWs do while their song position runs.
class Transport final : public juce::AudioPlayHead
{
public:
    std::atomic<bool> playing { false };
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo position;
        position.setIsPlaying(playing.load());
        return position;
    }
};

class StateRestore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::String error;
        plugin = quillon::host::loadVst3(bundle, 48000.0, blockSize, error);
        ASSERT_NE(plugin, nullptr) << error;
        ASSERT_TRUE(quillon::host::preparePlugin(*plugin, 48000.0, blockSize, 2, error)) << error;
        plugin->setPlayHead(&transport);
    }

    void setEverythingAtRandom()
    {
        for (auto* parameter : plugin->getParameters())
            parameter->setValue(unit(random));
    }

    void processBlocks(int count)
    {
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        for (int b = 0; b < count; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < blockSize; ++i)
                    buffer.setSample(ch, i, 0.5f * std::sin(0.03f * static_cast<float>(b * blockSize + i + ch)));
            plugin->processBlock(buffer, midi);
        }
    }

    // Audio thread automation: every block moves every parameter, as a host's lanes do.
    void automateFromTheAudioThread(int blocks)
    {
        std::thread audio(
            [&]
            {
                for (int b = 0; b < blocks; ++b)
                {
                    setEverythingAtRandom();
                    processBlocks(1);
                }
            });
        audio.join();
    }

    juce::MemoryBlock save()
    {
        juce::MemoryBlock state;
        plugin->getStateInformation(state);
        return state;
    }

    void restore(const juce::MemoryBlock& state)
    {
        plugin->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }

    // Every parameter in turn is moved by the host and the state put back, as a checker
    // does; then the plug-in must hold the saved project on both of its sides.
    void expectEachEditUndoneByTheRestore(const juce::MemoryBlock& state, bool editsFromAnotherThread)
    {
        const auto saved = savedValues(state);
        for (auto* parameter : plugin->getParameters())
        {
            if (editsFromAnotherThread)
                std::thread([&] { parameter->setValue(unit(random)); }).join();
            else
                parameter->setValue(unit(random));
            restore(state);
            expectHostShows(*plugin, saved, "after moving " + parameter->getName(64).toStdString());
        }
        EXPECT_EQ(save(), state) << "the restored plug-in saves different bytes";
    }

    static constexpr int blockSize = 256;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    Transport transport;
    std::mt19937 random { 20261212 };
    std::uniform_real_distribution<float> unit { 0.0f, 1.0f };
};

TEST_F(StateRestore, HostEditsWithoutAudioAreUndoneByARestore)
{
    for (int round = 0; round < 20; ++round)
    {
        setEverythingAtRandom();
        processBlocks(1);
        const auto state = save();
        expectEachEditUndoneByTheRestore(state, round % 2 == 1);
    }
}

TEST_F(StateRestore, AutomationFromTheAudioThreadIsUndoneByARestore)
{
    for (bool playing : { false, true })
    {
        transport.playing = playing;
        for (int round = 0; round < 10; ++round)
        {
            automateFromTheAudioThread(8);
            const auto state = save();
            automateFromTheAudioThread(8);
            restore(state);
            expectHostShows(*plugin, savedValues(state), "after automation, playing " + std::to_string(playing));
            expectEachEditUndoneByTheRestore(state, true);
        }
    }
}

// After playback stops and the host deactivates the plug-in, edits made in the host's own
// controls reach the plug-in through its edit controller alone; the next save must hold them.
TEST_F(StateRestore, EditsAfterPlaybackStoppedAreInTheNextSave)
{
    transport.playing = true;
    automateFromTheAudioThread(8);
    plugin->releaseResources();
    transport.playing = false;

    for (int round = 0; round < 10; ++round)
    {
        std::map<juce::String, float> edited;
        std::thread(
            [&]
            {
                for (auto* parameter : plugin->getParameters())
                    parameter->setValue(unit(random));
            })
            .join();
        const auto saved = savedValues(save());
        for (const auto& p : savedParameters)
        {
            auto* parameter = quillon::host::findParameter(*plugin, p.id);
            const float host = parameter->getValue();
            if (p.choices == 0)
            {
                EXPECT_NEAR(saved.at(p.id), host * 100.0f, p.step / 2.0 + 1e-4) << p.id << " round " << round;
            }
            else
                EXPECT_EQ(std::lround(saved.at(p.id)), std::lround(host * static_cast<float>(p.choices - 1)))
                    << p.id << " round " << round;
        }
    }
}

// The processor's side, heard: after the host's edits and a restore the plug-in sounds like a
// fresh instance that loaded the same project.
TEST_F(StateRestore, RestoredPluginSoundsLikeAFreshOneWithTheSameProject)
{
    automateFromTheAudioThread(16);
    const auto state = save();
    automateFromTheAudioThread(16);
    restore(state);

    juce::String error;
    auto fresh = quillon::host::loadVst3(bundle, 48000.0, blockSize, error);
    ASSERT_NE(fresh, nullptr) << error;
    fresh->setStateInformation(state.getData(), static_cast<int>(state.getSize()));

    std::vector<std::vector<float>> outputs;
    for (auto* instance : { plugin.get(), fresh.get() })
    {
        ASSERT_TRUE(quillon::host::preparePlugin(*instance, 48000.0, blockSize, 2, error)) << error;
        juce::AudioBuffer<float> buffer(2, blockSize);
        juce::MidiBuffer midi;
        std::vector<float> out;
        for (int b = 0; b < 200; ++b)
        {
            for (int i = 0; i < blockSize; ++i)
            {
                const float x = (b / 50) % 2 == 1 ? 0.7f : 0.05f;
                buffer.setSample(0, i, x * std::sin(0.05f * static_cast<float>(b * blockSize + i)));
                buffer.setSample(1, i, x * std::sin(0.07f * static_cast<float>(b * blockSize + i)));
            }
            instance->processBlock(buffer, midi);
            out.insert(out.end(), buffer.getReadPointer(0), buffer.getReadPointer(0) + blockSize);
            out.insert(out.end(), buffer.getReadPointer(1), buffer.getReadPointer(1) + blockSize);
        }
        outputs.push_back(std::move(out));
    }
    EXPECT_EQ(outputs[0], outputs[1]);
}
} // namespace
