// SPDX-License-Identifier: AGPL-3.0-or-later
// Digital silence leaves the cell at rest. Hosts run stretches of exact zeros through a plug-in
// all the time (before playback, between regions, during an export's pre-roll): a quiet tone
// after them must get the same gain as after a noise floor far below hearing.
#include "dsp/ModelConstants.h"
#include "dsp/OptoRealtimeDSP.h"

#include "tests/support/EngineBlocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr int latency = 159;
using quillon::twoPi;

enum class Lead
{
    zeros,
    noiseFloor // uniform noise at -200 dBFS: nothing audible, but never exactly zero
};

struct SilenceCase
{
    double peakReduction;
    bool limitMode;
    double leadSeconds;
    double signalBeforeSeconds; // a loud tone before the lead, 0 for none
};

// Output level minus input level, in dB, over [from, to) seconds after the tone started.
double gainDb(const std::vector<double>& in, const std::vector<double>& out, std::size_t start, double from, double to)
{
    double inPower = 0.0, outPower = 0.0;
    const auto first = start + static_cast<std::size_t>(from * sampleRate);
    const auto last = start + static_cast<std::size_t>(to * sampleRate);
    for (auto n = first; n < last; ++n)
    {
        inPower += in[n] * in[n];
        outPower += out[n + latency] * out[n + latency];
    }
    return 10.0 * std::log10(outPower / inPower);
}

struct Render
{
    std::vector<double> in, out;
    std::size_t toneStart = 0;
};

// An optional loud tone, the lead, then a -40 dBFS 1 kHz tone for half a second.
Render render(const SilenceCase& c, Lead lead)
{
    Render r;
    const auto loud = static_cast<std::size_t>(c.signalBeforeSeconds * sampleRate);
    const auto quiet = static_cast<std::size_t>(c.leadSeconds * sampleRate);
    r.toneStart = loud + quiet;
    std::uint32_t seed = 1;
    for (std::size_t n = 0; n < r.toneStart + 24000 + latency; ++n)
    {
        double x = 0.0;
        if (n < loud)
            x = 0.3 * std::sin(twoPi * 300.0 * static_cast<double>(n) / sampleRate);
        else if (n < r.toneStart && lead == Lead::noiseFloor)
        {
            seed = seed * 1664525u + 1013904223u;
            x = 1e-10 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
        }
        else if (n >= r.toneStart)
            x = 0.01 * std::sin(twoPi * 1000.0 * static_cast<double>(n - r.toneStart) / sampleRate);
        r.in.push_back(x);
    }

    quillon::OptoRealtimeDSP engine;
    engine.prepare(sampleRate, 1);
    quillon::RealtimeControls controls;
    controls.peakReduction = c.peakReduction;
    controls.limitMode = c.limitMode;
    engine.setControls(controls);
    r.out = quillon::testsupport::processMono(engine, r.in);
    return r;
}

class DigitalSilence : public testing::TestWithParam<SilenceCase>
{};

TEST_P(DigitalSilence, LeavesTheCellWhereANoiseFloorLeavesIt)
{
    const SilenceCase c = GetParam();
    const Render afterZeros = render(c, Lead::zeros);
    const Render afterNoise = render(c, Lead::noiseFloor);
    for (const auto& [from, to] : { std::pair { 0.005, 0.02 }, { 0.02, 0.1 }, { 0.1, 0.5 } })
    {
        const double zeros = gainDb(afterZeros.in, afterZeros.out, afterZeros.toneStart, from, to);
        const double noise = gainDb(afterNoise.in, afterNoise.out, afterNoise.toneStart, from, to);
        EXPECT_NEAR(zeros, noise, 0.1) << "from " << from << " s to " << to << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(AfterAFreshStartAndAfterAQuietedSignal, DigitalSilence,
                         testing::Values(SilenceCase { 25.0, false, 0.1, 0.0 }, SilenceCase { 60.0, false, 0.1, 0.0 },
                                         SilenceCase { 100.0, false, 0.1, 0.0 }, SilenceCase { 60.0, true, 2.0, 0.0 },
                                         SilenceCase { 60.0, false, 20.0, 1.0 },
                                         SilenceCase { 100.0, true, 20.0, 1.0 }));
} // namespace
