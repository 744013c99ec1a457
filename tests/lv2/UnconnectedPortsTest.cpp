// SPDX-License-Identifier: AGPL-3.0-or-later
// A host may leave ports unconnected: PipeWire's filter-chain connects audio and control ports
// only, never the atom ports that carry Quillon's parameters, and LV2 allows a host to leave any
// port it does not use. The plug-in must run all the same, take silence where no audio comes in,
// and write exactly what it writes with every port connected wherever it has somewhere to write.
#include "tests/lv2/LilvHost.h"

#include <lilv/lilv.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace quillon::lv2test;

constexpr std::uint32_t blockSize = 256;
constexpr int blocks = 190; // about a second at 48 kHz: long enough for the cell to move

struct PortsCase
{
    const char* name;
    bool atoms;    // the control input and notification output sequences
    bool controls; // latency, freeWheeling, enabled
    bool audioIn;  // both audio inputs
};

// One instance at 48 kHz run over a tone at -12 dBFS, with only the ports the case names
// connected (the audio outputs always); the outputs of every block, channel after channel.
std::vector<float> runWith(BuiltBundle& bundle, const PortsCase& ports)
{
    auto& urids = bundle.urids();
    std::int32_t lengths[] = { blockSize, blockSize };
    LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t), urids.atomInt,
          &lengths[0] },
        { LV2_OPTIONS_INSTANCE, 0, urids.map(LV2_BUF_SIZE__minBlockLength), sizeof(std::int32_t), urids.atomInt,
          &lengths[1] },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    const LV2_Feature map { LV2_URID__map, urids.mapFeature() }, unmap { LV2_URID__unmap, urids.unmapFeature() },
        optionsFeature { LV2_OPTIONS__options, options }, bounded { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* features[] = { &map, &unmap, &optionsFeature, &bounded, nullptr };

    auto* instance = lilv_plugin_instantiate(bundle.plugin(), 48000.0, features);
    if (instance == nullptr)
        throw std::runtime_error("the plug-in refused to instantiate");
    const auto connect = [&](const char* symbol, void* data)
    {
        auto* name = lilv_new_string(bundle.world(), symbol);
        const auto* port = lilv_plugin_get_port_by_symbol(bundle.plugin(), name);
        lilv_node_free(name);
        lilv_instance_connect_port(instance, lilv_port_get_index(bundle.plugin(), port), data);
    };

    std::vector<std::vector<float>> in(2, std::vector<float>(blockSize)), out(2, std::vector<float>(blockSize));
    float latency = 0.0f, freeWheeling = 0.0f, enabled = 1.0f;
    // An empty input sequence, and room for the notifications.
    std::vector<std::uint64_t> inputSequence(4, 0), outputSequence(4096, 0);
    auto* sequenceIn = reinterpret_cast<LV2_Atom_Sequence*>(inputSequence.data());
    for (int channel = 0; channel < 2; ++channel)
    {
        connect(channel == 0 ? "audio_out_1" : "audio_out_2", out[static_cast<std::size_t>(channel)].data());
        if (ports.audioIn)
            connect(channel == 0 ? "audio_in_1" : "audio_in_2", in[static_cast<std::size_t>(channel)].data());
    }
    if (ports.controls)
    {
        connect("latency", &latency);
        connect("freeWheeling", &freeWheeling);
        connect("enabled", &enabled);
    }
    lilv_instance_activate(instance);

    std::vector<float> result;
    for (int block = 0; block < blocks; ++block)
    {
        for (std::uint32_t i = 0; i < blockSize; ++i)
        {
            const double t = (block * blockSize + i) / 48000.0;
            in[0][i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 1000.0 * t));
            in[1][i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 1500.0 * t));
        }
        for (auto& channel : out)
            std::fill(channel.begin(), channel.end(), std::numeric_limits<float>::quiet_NaN());
        if (ports.atoms)
        {
            sequenceIn->atom = { sizeof(LV2_Atom_Sequence_Body), urids.atomSequence };
            sequenceIn->body = { 0, 0 };
            auto* sequenceOut = reinterpret_cast<LV2_Atom*>(outputSequence.data());
            *sequenceOut = { static_cast<std::uint32_t>(outputSequence.size() * 8 - sizeof(LV2_Atom)),
                             urids.atomChunk };
            connect("in", sequenceIn);
            connect("out", sequenceOut);
        }
        lilv_instance_run(instance, blockSize);
        for (const auto& channel : out)
            result.insert(result.end(), channel.begin(), channel.end());
    }
    lilv_instance_deactivate(instance);
    lilv_instance_free(instance);
    return result;
}

class UnconnectedPorts : public testing::TestWithParam<PortsCase>
{
protected:
    static BuiltBundle& bundle()
    {
        static BuiltBundle built;
        return built;
    }
};

TEST_P(UnconnectedPorts, RunAsWithEveryPortConnectedAndSilenceComesOutOfNoInput)
{
    const auto& ports = GetParam();
    const auto everyPort = runWith(bundle(), { "every port", true, true, true });
    const auto some = runWith(bundle(), ports);
    ASSERT_EQ(some.size(), everyPort.size());
    std::size_t differ = 0, notSilent = 0;
    for (std::size_t i = 0; i < some.size(); ++i)
    {
        differ += std::memcmp(&some[i], &everyPort[i], sizeof(float)) != 0;
        notSilent += some[i] != 0.0f;
    }
    if (ports.audioIn)
        EXPECT_EQ(differ, 0u) << "samples unlike the run with every port connected";
    else
        EXPECT_EQ(notSilent, 0u) << "samples other than silence with no audio input connected";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, UnconnectedPorts, testing::Values(
    PortsCase { "NoAtomPorts",                 false, true,  true },
    PortsCase { "AudioAloneAsFilterChainDoes", false, false, true },
    PortsCase { "NoAudioInput",                true,  true,  false },
    PortsCase { "OnlyTheAudioOutputs",         false, false, false }),
    [](const testing::TestParamInfo<PortsCase>& row) { return std::string(row.param.name); });
// clang-format on

} // namespace
