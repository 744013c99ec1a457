// SPDX-License-Identifier: AGPL-3.0-or-later
// The processor compressing a steady tone at 48 kHz settles where the model puts it.
#include "plugin/PluginProcessor.h"

#include "dsp/ControlMapping.h"
#include "dsp/OptoGainModelDSP.h"

#include "reference/EngineState.h"

#include "tests/support/ProcessorState.h"
#include "tools/signals/Signals.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{

namespace reference = quillon::reference;

using quillon::dbToGain;
using quillon::signals::sineSample;
using quillon::testsupport::rawValue;
using quillon::testsupport::setPlain;

// Output over input level of a steady 1 kHz tone after `seconds`, measured over the last 0.1 s.
double settledChangeDb(QuillonAudioProcessor& p, double amplitude, double seconds)
{
    p.prepareToPlay(48000.0, 480);
    juce::AudioBuffer<float> buffer(2, 480);
    juce::MidiBuffer midi;
    const int blocks = static_cast<int>(seconds * 100.0);
    double in = 0.0, out = 0.0;
    int n = 0;
    for (int b = 0; b < blocks; ++b)
    {
        for (int i = 0; i < 480; ++i)
        {
            const auto v = static_cast<float>(sineSample(amplitude, 1000.0, n + i));
            buffer.setSample(0, i, v);
            buffer.setSample(1, i, v);
        }
        p.processBlock(buffer, midi);
        if (b >= blocks - 10)
            for (int i = 0; i < 480; ++i)
            {
                in += sineSample(amplitude, 1000.0, n + i) * sineSample(amplitude, 1000.0, n + i);
                out += static_cast<double>(buffer.getSample(0, i)) * buffer.getSample(0, i);
            }
        n += 480;
    }
    return 10.0 * std::log10(out / in);
}

// The gain model's own settled frame gain for the same tone.
double settledFrameGainDb(double peakNorm, double amplitude, double seconds, double& baseLevelDb)
{
    quillon::OptoGainModelDSP model;
    model.prepare(48000.0, peakNorm, 1.0, false, quillon::TimelineMode::RebuiltRecord);
    double gain = 0.0;
    for (int n = 0; n < static_cast<int>(seconds * 48000.0); ++n)
    {
        quillon::GainModelFrame f {};
        if (model.processSample(static_cast<double>(static_cast<float>(sineSample(amplitude, 1000.0, n))), f))
            gain = f.gainDb, baseLevelDb = f.baseLevelDb;
    }
    return gain;
}
} // namespace

TEST(EndToEnd, SteadyToneSettlesAtTheModelGainWithMakeupAndHighPeakCorrection)
{
    struct Case
    {
        float peakReduction;
        double levelDb;
        bool corrected;
    };
    const Case cases[] = { { 95.0f, -25.5, true }, { 50.0f, -25.5, false }, { 95.0f, -12.0, false } };
    for (const auto& c : cases)
    {
        QuillonAudioProcessor p;
        setPlain(p, "peakReduction", c.peakReduction);
        const double amplitude = dbToGain(c.levelDb);
        const double k = quillon::normalisedPeakReduction(static_cast<double>(rawValue(p, "peakReduction")));

        double baseLevel = 0.0;
        double expectedDb = settledFrameGainDb(k, amplitude, 3.0, baseLevel)
            + 20.0 * std::log10(quillon::makeupGainFor(0.321868896484375));
        // The correction's target for the settled level, as the reference engine works it out
        // at the default Gain, Emphasis and Mix.
        quillon::RealtimeDiagnostics panel;
        panel.peakReductionNorm = k;
        panel.emphasisNorm = 1.0;
        panel.gainNorm = 0.321868896484375;
        panel.mixFraction = 1.0;
        double targetDb = 0.0;
        ASSERT_EQ(reference::highPeakFundamentalTargetDb(quillon::RealtimeControls {}, panel, baseLevel, targetDb),
                  c.corrected)
            << c.peakReduction << " at " << c.levelDb;
        expectedDb += targetDb;
        EXPECT_NEAR(settledChangeDb(p, amplitude, 3.0), expectedDb, 0.01) << c.peakReduction << " at " << c.levelDb;
    }
}
