// SPDX-License-Identifier: AGPL-3.0-or-later
// The reference engine frame: model domain, sanitising, the delay ring and histories, the
// control mapping with its make-up gain, the gain model's preparation, the wet allpass and the
// dry/wet mix, each written out step by step.

#include "reference/ReferenceEngine.h"

#include "reference/EngineState.h"
#include "reference/MonotoneCubic.h"

#include <algorithm>
#include <cmath>

namespace quillon::reference
{
namespace
{

// A control as displayed (0 to 100) against the normalised scale the model was measured on,
// piecewise linear between six nodes.
struct DisplayMapping
{
    std::array<double, 6> displayNodes, normalisedNodes;
};

const DisplayMapping peakReductionMapping { { 0.0, 22.0, 25.0, 50.0, 78.0, 100.0 },
                                            { 0.0, 0.25, 0.2774658203125, 0.5, 0.75, 1.0 } };
const DisplayMapping gainMapping { { 0.0, 22.0, 30.0, 50.0, 78.0, 100.0 },
                                   { 0.0, 0.25, 0.321868896484375, 0.5, 0.75, 1.0 } };

// The measured make-up curve of the Gain control: dB at each normalised Gain node.
struct CurvePoint
{
    double node, db;
};

const std::array<CurvePoint, 18> gainCurve { { { 0.0925, -81.66025920317391 },
                                               { 0.095, -59.58857550325115 },
                                               { 0.0975, -34.90197690072161 },
                                               { 0.099, -22.227427957519254 },
                                               { 0.1, -21.949628687953606 },
                                               { 0.14, -10.552744582310261 },
                                               { 0.21, -2.118172469061598 },
                                               { 0.25, 1.0003405260812528 },
                                               { 0.3219, 5.6169951122391595 },
                                               { 0.38, 9.716827387642844 },
                                               { 0.46, 12.885920044761065 },
                                               { 0.5, 14.501210932852565 },
                                               { 0.62, 19.576921920208186 },
                                               { 0.72, 28.351765914946867 },
                                               { 0.75, 30.24373903134629 },
                                               { 0.84, 35.38332193179595 },
                                               { 0.96, 37.70711910575897 },
                                               { 1.0, 37.70711910575897 } } };

// One row of the wet allpass: the input tap b[k] and the output feedback tap c[k] (no c[0]).
struct AllpassRow
{
    double input, feedback;
};

const std::array<AllpassRow, 9> wetAllpassRows { { { 2.795593144235027e-06, 0.0 },
                                                   { -5.031813040043813e-05, 0.17447089133203703 },
                                                   { 0.0004317349828349389, -0.07187559663159805 },
                                                   { -0.002357748754385584, 0.02824360520329949 },
                                                   { 0.009261598399894011, -0.009261598399894011 },
                                                   { -0.02824360520329949, 0.002357748754385584 },
                                                   { 0.07187559663159805, -0.0004317349828349389 },
                                                   { -0.17447089133203703, 5.031813040043813e-05 },
                                                   { 1.0, -2.795593144235027e-06 } } };

// The ring is read a frame behind the position frames describe, so that a delayed sample
// always lies between the last two frames.
constexpr std::uint64_t alignmentDelay = frameDelay + frameInterval;

// The panel as the processor fills it when nothing has been touched.
RealtimeControls defaultPanel() { return { 25.0, 30.0, 0.0, 100.0, false, true, false, true, true }; }

// Every flag and the correction cleared; the normalised values of the default panel.
RealtimeDiagnostics restingDiagnostics()
{
    // modelled, atReference, variant, limitMemoryActive, fallback, outsideCalibration, limitMode,
    // highPeakActive, fractionalDelayUsed; Peak Reduction, Emphasis, Gain, mix, correction.
    // clang-format off
    return { false, false, 0, false, false, false, false, false, false,
             0.2774658203125, 1.0, 0.321868896484375, 1.0, 0.0 };
    // clang-format on
}

double displayToNormalised(double value, const DisplayMapping& mapping)
{
    const std::array<double, 6>& display = mapping.displayNodes;
    const std::array<double, 6>& normalised = mapping.normalisedNodes;
    const double v = atMost(100.0, value);
    std::size_t k = 5;
    if (v <= 22.0)
        k = 1;
    else if (v <= display[2])
        k = 2;
    else if (v <= 50.0)
        k = 3;
    else if (v <= 78.0)
        k = 4;
    const double t = (v - display[k - 1]) / (display[k] - display[k - 1]);
    return (normalised[k] - normalised[k - 1]) * t + normalised[k - 1];
}

// The panel on the scales the model was measured on, and where it sits in the calibration.
struct PanelReading
{
    double peakReductionNorm, emphasisNorm, gainNorm;
    bool atReference, outsideCalibration, variant;
};

PanelReading readPanel(const RealtimeControls& c)
{
    const double k = displayToNormalised(c.peakReduction, peakReductionMapping);
    const double m = displayToNormalised(c.gain, gainMapping);
    const double e = 1.0 - c.emphasis / 100.0;
    const bool kAtReference = std::fabs(k - 0.2774658203125) <= 1e-12;
    const bool noEmphasis = std::fabs(e - 1.0) <= 1e-12;
    const bool variant = std::fabs(k - 0.51875) <= 0.0005 && (std::fabs(e - 0.535) <= 0.0051 || noEmphasis);
    return { k, e, m, kAtReference && noEmphasis, !kAtReference && (k < 0.4 || k > 0.55), variant };
}

// The Gain control's curve relative to its value at the reference node; muted below the curve.
double makeupGainAt(double m)
{
    if (m < 0.0925)
        return 0.0;
    std::array<double, 18> nodes {};
    std::array<double, 18> db {};
    for (std::size_t k = 0; k < 18; ++k)
    {
        nodes[k] = gainCurve[k].node;
        db[k] = gainCurve[k].db;
    }
    return std::pow(10.0, (pchip(nodes, db, m) - pchip(nodes, db, 0.3219)) / 20.0);
}

// The model path off, for an invalid control record or a sample rate outside the model.
void stopModelPath(EngineState& s)
{
    s.modelPrepared = s.modelActive = false;
    s.diagnostics.modelled = s.diagnostics.highPeakActive = s.diagnostics.fractionalDelayUsed = false;
    s.diagnostics.correctionDb = 0.0;
    s.diagnostics.fallback = true;
}

void prepareGainModel(EngineState& s, const PanelReading& r)
{
    try
    {
        s.gainModel.prepare(s.sampleRate, r.peakReductionNorm, r.emphasisNorm, r.variant, s.timelineMode);
        s.modelPrepared = true;
        s.modelActive = s.gainModel.valid;
        // A fresh time base for the frames: none stored, an empty limit memory, no correction.
        s.frameBase = s.sampleCounter;
        s.diagnostics.highPeakActive = s.diagnostics.limitMemoryActive = false;
        s.diagnostics.correctionDb = s.correctionDb = 0.0;
        clearLimitMemory(s.limitMemory);
        s.olderFrame = s.newerFrame = StoredFrame {};
    }
    catch (...)
    {
        s.modelPrepared = s.modelActive = false;
    }
}

// In the model domain: prepares the gain model on the first valid call, updates it when what it
// hears has changed, and leaves a failed model path off until then.
void driveGainModel(EngineState& s, const PanelReading& r, bool changed)
{
    if (!s.modelPrepared)
        prepareGainModel(s, r);
    else if (changed)
        s.modelActive = s.gainModel.updateControls(r.peakReductionNorm, r.emphasisNorm, r.variant, true);
    s.diagnostics.modelled = s.modelPrepared && s.modelActive;
    s.diagnostics.fractionalDelayUsed = s.wetAllpassEnabled;
    s.diagnostics.fallback = !s.diagnostics.modelled;
}

// Subnormal values become zero; the filter never needs them.
double flush(double v) { return v != 0.0 && std::fabs(v) < 2.2250738585072014e-308 ? 0.0 : v; }

// One sample of one channel through the eighth-order allpass; every register takes the next
// one's value from before this sample.
double wetAllpassStep(std::array<double, 8>& s, double w)
{
    const double x = flush(w);
    const double y = wetAllpassRows[0].input * x + s[0];
    for (std::size_t k = 0; k <= 6; ++k)
        s[k] = flush((wetAllpassRows[k + 1].input * x + wetAllpassRows[k + 1].feedback * y) + s[k + 1]);
    s[7] = flush(x + wetAllpassRows[8].feedback * y);
    return flush(y);
}

} // namespace

// Value-initialised: every array, counter, frame and flag starts at zero or false.
ReferenceEngine::ReferenceEngine() : state(std::make_unique<EngineState>())
{
    EngineState& s = *state;
    s.makeupGain = 1.0;
    s.limitMemory.memoryEnabled = true;
    // Until prepare, the widest delay the ring holds.
    s.alignmentDelay = 280;
    s.reportedLatency = 288;
    s.controls = defaultPanel();
    s.diagnostics = restingDiagnostics();
}

ReferenceEngine::~ReferenceEngine() = default;

const RealtimeDiagnostics& ReferenceEngine::diagnostics() const { return state->diagnostics; }

int ReferenceEngine::latencySamples() const
{
    return state->modelDomain ? static_cast<int>(state->reportedLatency) : 0;
}

void ReferenceEngine::prepare(double sampleRate, int channels)
{
    EngineState& s = *state;
    s.sampleRate = sampleRate;
    s.timelineMode = 2;
    s.alignmentDelay = static_cast<int>(alignmentDelay);
    s.reportedLatency = 159;
    s.channelCount = channels;

    s.domainValid = std::isfinite(sampleRate) && channels >= 1 && channels <= 2;
    const bool inModel = s.domainValid && std::fabs(sampleRate - 48000.0) <= 1e-9;

    s.inputRing = {};
    s.dryHistory = s.wetHistory = {};
    s.olderFrame = s.newerFrame = StoredFrame {};
    s.sampleCounter = s.frameBase = 0;
    s.modelPrepared = s.modelActive = false;

    if (inModel)
    {
        s.wetAllpassActive = true;
        s.wetAllpassChannels = channels;
        s.wetAllpassState = {};
    }
    s.wetAllpassEnabled = s.modelDomain = inModel;

    s.diagnostics = restingDiagnostics();
    s.diagnostics.fractionalDelayUsed = inModel;
    s.diagnostics.fallback = !inModel;

    clearLimitMemory(s.limitMemory);
    s.correctionDb = 0.0;

    setControls(defaultPanel());
}

void ReferenceEngine::reset()
{
    EngineState& s = *state;
    s.inputRing = {};
    s.dryHistory = s.wetHistory = {};
    s.sampleCounter = s.frameBase = 0;
    s.wetAllpassState = {};
    // An allpass that failed stays off until the next prepare.
    s.wetAllpassEnabled = s.wetAllpassActive;
    s.correctionDb = s.diagnostics.correctionDb = 0.0;
    s.diagnostics.highPeakActive = false;
    s.olderFrame = s.newerFrame = StoredFrame {};
    s.diagnostics.fractionalDelayUsed = s.wetAllpassActive;
    clearLimitMemory(s.limitMemory);
    s.diagnostics.limitMemoryActive = false;
    if (s.modelPrepared)
    {
        s.gainModel.reset();
        s.modelActive = s.gainModel.valid;
    }
}

void ReferenceEngine::setControls(const RealtimeControls& controls)
{
    EngineState& s = *state;
    RealtimeDiagnostics& d = s.diagnostics;
    s.controls = controls;

    // Finite, not negative (-0.0 passes, a negative subnormal does not) and at most 100, in this
    // order; the first failure stops the model path, and the next valid call starts it afresh.
    for (const double value : { controls.peakReduction, controls.gain, controls.emphasis, controls.mix })
    {
        if (std::isfinite(value) && !(value < 0.0) && value <= 100.0)
            continue;
        stopModelPath(s);
        d.limitMemoryActive = false;
        return;
    }

    const PanelReading r = readPanel(controls);
    // Only what the model hears counts: Peak Reduction, Emphasis and the variant.
    const bool changed = !s.modelPrepared || std::fabs(d.peakReductionNorm - r.peakReductionNorm) > 1e-12
        || std::fabs(d.emphasisNorm - r.emphasisNorm) > 1e-12 || (d.calibrationVariant != 0) != r.variant;
    d.peakReductionNorm = r.peakReductionNorm;
    d.emphasisNorm = r.emphasisNorm;
    d.gainNorm = r.gainNorm;
    d.atReference = r.atReference;
    d.calibrationVariant = r.variant ? 1 : 0;
    d.outsideCalibration = r.outsideCalibration;

    d.mixFraction = controls.mix / 100.0;
    d.limitMode = controls.limitMode;
    d.limitMemoryActive = controls.limitMode && s.limitMemory.outputReady;
    s.makeupGain = makeupGainAt(r.gainNorm);

    if (s.modelDomain)
        driveGainModel(s, r, changed);
    else
        stopModelPath(s);
}

void ReferenceEngine::processSample(const double* input, double* output, int channels)
{
    EngineState& s = *state;
    if (channels != 1 && channels != 2)
        return;
    if (!s.domainValid || channels != s.channelCount || !s.modelDomain)
    {
        std::copy(input, input + channels, output);
        s.diagnostics.fallback = true;
        return;
    }

    // Non-finite input becomes +0.0 before it reaches the ring or the model.
    double x[2] = { 0.0, 0.0 };
    for (int c = 0; c < channels; ++c)
    {
        x[c] = std::isfinite(input[c]) ? input[c] : 0.0;
        s.inputRing[c][s.sampleCounter % 281] = x[c];
    }
    double mono = 0.0 + x[0];
    if (channels == 2)
        mono = mono + x[1];
    mono = mono / channels;

    // The model runs whatever power, bypass and mix say, so switching them never restarts it.
    if (s.modelPrepared && s.modelActive)
        frameStep(s, mono);

    // The ring read 151 samples back, where the newest frame pair lies around the sample.
    double delayed[2] = { 0.0, 0.0 };
    double g = 1.0;
    bool gainApplied = false;
    if (s.sampleCounter >= static_cast<std::uint64_t>(s.alignmentDelay))
    {
        const std::uint64_t d = s.sampleCounter - alignmentDelay;
        for (int c = 0; c < channels; ++c)
            delayed[c] = s.inputRing[c][d % 281];
        gainApplied = frameGain(s, d, g);
    }

    // The histories give each path the eight samples more that make up the latency of 159.
    double wet[2] = { 0.0, 0.0 };
    double dry8[2] = { 0.0, 0.0 };
    double wet8[2] = { 0.0, 0.0 };
    const std::uint64_t slot = s.sampleCounter % 8;
    for (int c = 0; c < channels; ++c)
    {
        wet[c] = (gainApplied ? g : 1.0) * delayed[c];
        dry8[c] = s.dryHistory[c][slot];
        wet8[c] = s.wetHistory[c][slot];
        s.dryHistory[c][slot] = delayed[c];
        s.wetHistory[c][slot] = wet[c];
    }

    // A wet sample or allpass output that is not finite switches the allpass off until prepare.
    double filtered[2] = { 0.0, 0.0 };
    bool filterRan = false;
    if (s.wetAllpassEnabled && s.wetAllpassActive && channels == s.wetAllpassChannels)
    {
        bool failed = false;
        for (int c = 0; c < channels; ++c)
            failed = failed || !std::isfinite(wet[c]);
        for (int c = 0; c < channels && !failed; ++c)
        {
            filtered[c] = wetAllpassStep(s.wetAllpassState[c], wet[c]);
            failed = !std::isfinite(filtered[c]);
        }
        filterRan = !failed;
        if (failed)
        {
            s.wetAllpassActive = s.wetAllpassEnabled = false;
            s.wetAllpassState = {};
        }
    }
    else
    {
        s.wetAllpassEnabled = false;
    }

    const double mix = s.diagnostics.mixFraction;
    for (int c = 0; c < channels; ++c)
    {
        const double wetShare = filterRan && s.controls.fractionalDelayWet ? filtered[c] : wet8[c];
        if (!s.controls.power || s.controls.bypass)
            output[c] = dry8[c];
        else if (mix > 0.0 && gainApplied)
            output[c] = (1.0 - mix) * dry8[c] + mix * wetShare;
        else
            output[c] = dry8[c];
    }

    s.sampleCounter += 1;

    const bool fullPath = s.modelPrepared && s.modelActive && filterRan;
    const bool gainMissing = s.controls.power && !s.controls.bypass && mix > 0.0 && !gainApplied;
    RealtimeDiagnostics& d = s.diagnostics;
    d.modelled = fullPath;
    d.fractionalDelayUsed = filterRan && s.controls.fractionalDelayWet;
    d.highPeakActive = d.highPeakActive && fullPath;
    d.limitMemoryActive = d.limitMemoryActive && s.controls.limitMode;
    d.fallback = !fullPath || gainMissing;
}

} // namespace quillon::reference
