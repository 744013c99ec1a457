// SPDX-License-Identifier: AGPL-3.0-or-later
// The block call does exactly what processSample does frame by frame: every output bit, the
// metered peak and the diagnostics after each block, for float and double samples, blocks of
// every length, every channel count, bad input and control changes between blocks.

#include "dsp/OptoRealtimeDSP.h"

#include "tests/support/Comparison.h"
#include "tools/signals/SeededRandom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using quillon::OptoRealtimeDSP;
using quillon::RealtimeControls;
using quillon::signals::SeededRandom;
using quillon::testsupport::bitsOf;

using quillon::testsupport::inf;
using quillon::testsupport::nan;

enum class Material
{
    Program,    // noise and tones whose level steps, so the gain moves
    BadSamples, // the same with NaN and infinities on either channel
    Huge,       // near-overflow samples, opposite on the two channels: in stereo the mono sum
                // stays finite and the wet allpass overflows, in mono the model's level does
    Fading      // noise fading through the subnormal range into zeros
};

// Channel c's sample n. The float engines take it narrowed, which turns the huge ones into
// infinities.
double sampleOf(Material material, int c, long n, SeededRandom& random)
{
    const double level = std::pow(10.0, -0.05 * static_cast<double>((n / 4800) % 9 * 6));
    const double tone = std::sin(0.0654 * static_cast<double>(n) * (c == 0 ? 1.0 : 1.37));
    const double x = level * (0.6 * tone + 0.4 * random.bipolar());
    switch (material)
    {
    case Material::Program:
        return x;
    case Material::BadSamples:
        if (n % 3001 == 700 + c)
            return nan;
        if (n % 4099 == 900 + 10 * c)
            return n % 2 == 0 ? inf : -inf;
        return x;
    case Material::Huge:
        if (n >= 9000 && n < 9040)
            return c == 0 ? 1.5e308 : -1.5e308;
        return x;
    case Material::Fading:
        return n < 6400 ? x * std::pow(10.0, -0.05 * static_cast<double>(n)) : 0.0;
    }
    return x;
}

// Something that happens before a block: a control record, or a reset.
struct Event
{
    int beforeBlock;
    bool reset;
    RealtimeControls controls;
};

RealtimeControls panel(double peak, double gain = 30.0, double emphasis = 0.0, double mix = 100.0)
{
    RealtimeControls c;
    c.peakReduction = peak;
    c.gain = gain;
    c.emphasis = emphasis;
    c.mix = mix;
    return c;
}

std::vector<Event> controlChanges()
{
    RealtimeControls limit = panel(70.0, 45.0);
    limit.limitMode = true;
    RealtimeControls off = panel(40.0);
    off.power = false;
    RealtimeControls bypass = panel(60.0, 50.0, 30.0);
    bypass.bypass = true;
    RealtimeControls dryWet = panel(55.0, 30.0, 0.0, 35.0);
    dryWet.fractionalDelayWet = false;
    return { { 3, false, panel(80.0) },
             { 6, false, panel(80.0, 60.0, 50.0) },
             { 9, false, limit },
             { 12, false, off },
             { 14, false, bypass },
             { 16, false, dryWet },
             { 19, false, panel(25.0, 30.0, 0.0, std::numeric_limits<double>::quiet_NaN()) },
             { 21, false, panel(95.0, 8.0) },
             { 24, true, {} },
             { 26, false, panel(52.1, 30.0, 46.5) } };
}

struct Case
{
    std::string name;
    double sampleRate;
    int preparedChannels;
    int channels;
    Material material;
    std::vector<Event> events;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases()
{
    const std::vector<Event> none;
    return {
        { "StereoProgram", 48000.0, 2, 2, Material::Program, controlChanges() },
        { "MonoProgram", 48000.0, 1, 1, Material::Program, controlChanges() },
        { "StereoBadSamples", 48000.0, 2, 2, Material::BadSamples, controlChanges() },
        { "MonoBadSamples", 48000.0, 1, 1, Material::BadSamples, none },
        { "StereoHugeSamples", 48000.0, 2, 2, Material::Huge, none },
        { "MonoHugeSamples", 48000.0, 1, 1, Material::Huge, none },
        { "StereoFadingToZeros", 48000.0, 2, 2, Material::Fading, { { 0, false, panel(90.0, 30.0, 80.0) } } },
        { "MonoIntoStereoEngine", 48000.0, 2, 1, Material::Program, none },
        { "StereoIntoMonoEngine", 48000.0, 1, 2, Material::Program, none },
        { "NoChannels", 48000.0, 2, 0, Material::Program, none },
        { "ThreeChannels", 48000.0, 2, 3, Material::Program, none },
        { "OutsideTheModelDomain", 44100.0, 2, 2, Material::BadSamples, none },
    };
}

// Block lengths, used in turn: single frames, lengths across the 24-sample frame grid and the
// 128-sample analysis hop, empty blocks and long ones.
constexpr int blockLengths[] = { 512, 1, 0, 23, 24, 25, 100, 128, 7, 300, 1024, 2, 480 };

template <typename Sample>
using Channels = std::vector<std::vector<Sample>>;

// One block through both engines, in place for the block call as the processor calls it:
// the outputs of every frame, the peak as the processor has always metered it and the
// diagnostics afterwards must agree; channels the call does not take keep their samples.
template <typename Sample>
void expectSameBlock(OptoRealtimeDSP& bySample, OptoRealtimeDSP& byBlock, const Channels<Sample>& input, int channels,
                     const std::string& at)
{
    const int frames = static_cast<int>(input[0].size());
    Channels<Sample> expected = input;
    float expectedPeak = 0.0f;
    for (int i = 0; i < frames; ++i)
    {
        double in[3] = { 0.0, 0.0, 0.0 };
        double out[3] = { 0.0, 0.0, 0.0 };
        for (std::size_t ch = 0; ch < input.size(); ++ch)
            in[ch] = static_cast<double>(input[ch][static_cast<std::size_t>(i)]);
        bySample.processSample(in, out, channels);
        for (int ch = 0; ch < channels && ch < 2 && channels <= 2; ++ch)
        {
            expected[static_cast<std::size_t>(ch)][static_cast<std::size_t>(i)] = static_cast<Sample>(out[ch]);
            expectedPeak = std::max(expectedPeak, std::fabs(static_cast<float>(out[ch])));
        }
    }

    Channels<Sample> inPlace = input;
    std::vector<Sample*> pointers;
    for (auto& channel : inPlace)
        pointers.push_back(channel.data());
    const float peak = byBlock.process(pointers.data(), pointers.data(), channels, frames);

    for (std::size_t ch = 0; ch < input.size(); ++ch)
        for (std::size_t i = 0; i < input[ch].size(); ++i)
            ASSERT_EQ(bitsOf(static_cast<double>(inPlace[ch][i])), bitsOf(static_cast<double>(expected[ch][i])))
                << at << ", channel " << ch << ", frame " << i;
    ASSERT_EQ(bitsOf(peak), bitsOf(expectedPeak)) << at;
    ASSERT_EQ(byBlock.diagnostics(), bySample.diagnostics()) << at;
}

class BlockProcessing : public testing::TestWithParam<Case>
{};

TEST_P(BlockProcessing, EqualsProcessSampleFrameByFrame)
{
    const Case& c = GetParam();
    // Frame by frame and by blocks, on doubles and on floats widened as the processor widens them.
    std::vector<std::unique_ptr<OptoRealtimeDSP>> engines;
    for (int e = 0; e < 4; ++e)
    {
        engines.push_back(std::make_unique<OptoRealtimeDSP>());
        engines.back()->prepare(c.sampleRate, c.preparedChannels);
    }
    OptoRealtimeDSP& doublesBySample = *engines[0];
    OptoRealtimeDSP& doublesByBlock = *engines[1];
    OptoRealtimeDSP& floatsBySample = *engines[2];
    OptoRealtimeDSP& floatsByBlock = *engines[3];

    SeededRandom random(0x5DEECE66Dull);
    const std::size_t stored = c.channels > 0 ? static_cast<std::size_t>(c.channels) : 1;
    long n = 0;
    std::size_t nextEvent = 0;
    for (int block = 0; block < 30; ++block)
    {
        for (; nextEvent < c.events.size() && c.events[nextEvent].beforeBlock == block; ++nextEvent)
            for (auto& engine : engines)
            {
                if (c.events[nextEvent].reset)
                    engine->reset();
                else
                    engine->setControls(c.events[nextEvent].controls);
            }

        const auto frames =
            static_cast<std::size_t>(blockLengths[static_cast<std::size_t>(block) % std::size(blockLengths)]);
        Channels<double> doubles(stored, std::vector<double>(frames));
        Channels<float> floats(stored, std::vector<float>(frames));
        for (std::size_t i = 0; i < frames; ++i)
            for (std::size_t ch = 0; ch < stored; ++ch)
            {
                doubles[ch][i] = sampleOf(c.material, static_cast<int>(ch), n + static_cast<long>(i), random);
                floats[ch][i] = static_cast<float>(doubles[ch][i]);
            }
        n += static_cast<long>(frames);

        const std::string at = c.name + ", block " + std::to_string(block) + " of " + std::to_string(frames);
        ASSERT_NO_FATAL_FAILURE(
            expectSameBlock(doublesBySample, doublesByBlock, doubles, c.channels, at + ", doubles"));
        ASSERT_NO_FATAL_FAILURE(expectSameBlock(floatsBySample, floatsByBlock, floats, c.channels, at + ", floats"));
    }
}

INSTANTIATE_TEST_SUITE_P(Engine, BlockProcessing, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& row) { return row.param.name; });

} // namespace
