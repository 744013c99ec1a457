#include "dsp/OptoRealtimeDSP.h"

#include "dsp/ControlMapping.h"
#include "dsp/HighPeakCorrection.h"
#include "dsp/ModelConstants.h"

#include <cmath>

namespace quillon
{
namespace
{
constexpr TimelineMode modelTimelineMode = TimelineMode::RebuiltRecord;
constexpr std::int32_t modelAlignmentDelay = 151;
constexpr std::uint32_t modelLatency = 159;

constexpr double variantPeakReduction = 0.51875;
constexpr double variantPeakTolerance = 0.0005;
constexpr double variantEmphasis = 0.535;
constexpr double variantEmphasisTolerance = 0.0051;
// 1 - e^(-1/40): the correction follows its target with a 40-frame (20 ms) time constant.
constexpr double correctionSmoothing = 0.024690087971667385;

bool isControlValueValid(double v) noexcept
{
    // -0.0 passes (it compares equal to 0); a negative subnormal does not.
    return std::isfinite(v) && !(v < 0.0) && v <= 100.0;
}

// The block peak with one more output sample: its magnitude as a float, unless that is NaN.
float meterPeak(float peak, double sample) noexcept
{
    const float magnitude = std::fabs(static_cast<float>(sample));
    return peak < magnitude ? magnitude : peak;
}

RealtimeDiagnostics defaultDiagnostics() noexcept
{
    RealtimeDiagnostics d;
    d.peakReductionNorm = referencePeakReductionNorm;
    d.emphasisNorm = 1.0;
    d.gainNorm = referenceGainNorm;
    d.mixFraction = 1.0;
    return d;
}
} // namespace

OptoRealtimeDSP::OptoRealtimeDSP() noexcept : diagnosticsRecord(defaultDiagnostics()) {}

void OptoRealtimeDSP::prepare(double newSampleRate, int channels) noexcept
{
    sampleRate = newSampleRate;
    timelineMode = modelTimelineMode;
    alignmentDelay = modelAlignmentDelay;
    reportedLatency = modelLatency;
    channelCount = channels;

    domainValid = std::isfinite(newSampleRate) && channels >= 1 && channels <= 2;
    const bool inModel = domainValid && std::fabs(newSampleRate - modelSampleRate) <= sampleRateTolerance;

    inputRing = {};
    dryHistory = {};
    wetHistory = {};
    gainFrames.clear();
    sampleCounter = 0;
    frameBase = 0;
    modelPrepared = false;
    modelActive = false;

    if (inModel)
    {
        wetAllpassActive = true;
        wetAllpassChannels = channels;
        wetAllpass.clear();
    }
    wetAllpassEnabled = inModel;
    modelDomain = inModel;

    auto& d = diagnosticsRecord;
    d.modelled = d.atReference = d.limitMemoryActive = d.fallback = false;
    d.outsideCalibration = d.limitMode = d.highPeakActive = false;
    d.calibrationVariant = 0;
    d.peakReductionNorm = referencePeakReductionNorm;
    d.emphasisNorm = 1.0;
    d.gainNorm = referenceGainNorm;
    d.mixFraction = 1.0;
    d.correctionDb = 0.0;
    d.fractionalDelayUsed = inModel;
    d.fallback = !inModel;

    limitMemory.reset();
    correctionDb = 0.0;

    setControls(RealtimeControls {});
}

void OptoRealtimeDSP::reset() noexcept
{
    inputRing = {};
    dryHistory = {};
    wetHistory = {};
    sampleCounter = 0;
    frameBase = 0;
    wetAllpass.clear();

    // An allpass that failed stays off until the next prepare.
    wetAllpassEnabled = wetAllpassActive;

    correctionDb = 0.0;
    diagnosticsRecord.highPeakActive = false;
    diagnosticsRecord.correctionDb = 0.0;

    gainFrames.clear();
    diagnosticsRecord.fractionalDelayUsed = wetAllpassActive;

    limitMemory.reset();
    diagnosticsRecord.limitMemoryActive = false;

    if (modelPrepared)
    {
        gainModel.reset();
        modelActive = gainModel.isValid();
    }
}

int OptoRealtimeDSP::latencySamples() const noexcept { return modelDomain ? static_cast<int>(reportedLatency) : 0; }

void OptoRealtimeDSP::switchModelPathOff() noexcept
{
    modelPrepared = false;
    modelActive = false;
    auto& d = diagnosticsRecord;
    d.modelled = false;
    d.highPeakActive = false;
    d.fractionalDelayUsed = false;
    d.correctionDb = 0.0;
    d.fallback = true;
}

void OptoRealtimeDSP::setControls(const RealtimeControls& newControls) noexcept
{
    controls = newControls;

    if (!isControlValueValid(controls.peakReduction) || !isControlValueValid(controls.gain)
        || !isControlValueValid(controls.emphasis) || !isControlValueValid(controls.mix))
    {
        switchModelPathOff();
        diagnosticsRecord.limitMemoryActive = false;
        return;
    }

    auto& d = diagnosticsRecord;
    const double k = normalisedPeakReduction(controls.peakReduction);
    const double m = normalisedGain(controls.gain);
    const double e = 1.0 - controls.emphasis / 100.0;
    const bool atReference =
        std::fabs(k - referencePeakReductionNorm) <= controlTolerance && std::fabs(e - 1.0) <= controlTolerance;
    const bool outsideCalibration =
        std::fabs(k - referencePeakReductionNorm) > controlTolerance && (k < 0.4 || k > 0.55);
    const bool variant = std::fabs(k - variantPeakReduction) <= variantPeakTolerance
        && (std::fabs(e - variantEmphasis) <= variantEmphasisTolerance || std::fabs(e - 1.0) <= controlTolerance);
    // Gain, mix and the switches never reach the model: only these three restart its controls.
    const bool changed = !modelPrepared || std::fabs(d.peakReductionNorm - k) > controlTolerance
        || std::fabs(d.emphasisNorm - e) > controlTolerance
        || d.calibrationVariant != static_cast<std::uint8_t>(variant);
    d.peakReductionNorm = k;
    d.emphasisNorm = e;
    d.gainNorm = m;
    d.atReference = atReference;
    d.calibrationVariant = static_cast<std::uint8_t>(variant);
    d.outsideCalibration = outsideCalibration;

    d.mixFraction = controls.mix / 100.0;
    d.limitMode = controls.limitMode;
    d.limitMemoryActive = controls.limitMode && limitMemory.outputReady();

    makeupGain = makeupGainFor(m);

    if (!modelDomain)
    {
        switchModelPathOff();
        return;
    }

    driveGainModel(k, e, variant, changed);

    d.modelled = modelPrepared && modelActive;
    d.fractionalDelayUsed = wetAllpassEnabled;
    d.fallback = !d.modelled;
}

void OptoRealtimeDSP::driveGainModel(double k, double e, bool variant, bool changed) noexcept
{
    if (modelPrepared)
    {
        if (changed)
            modelActive = gainModel.updateControls(k, e, variant);
        return;
    }

    try
    {
        gainModel.prepare(sampleRate, k, e, variant, timelineMode);
    }
    catch (...)
    {
        modelPrepared = false;
        modelActive = false;
        return;
    }
    modelPrepared = true;
    modelActive = gainModel.isValid();
    frameBase = sampleCounter;
    startFrames();
}

// A fresh time base for the model's frames: no stored frames, an empty limit memory and no
// correction carried over.
void OptoRealtimeDSP::startFrames() noexcept
{
    diagnosticsRecord.highPeakActive = false;
    diagnosticsRecord.correctionDb = 0.0;
    diagnosticsRecord.limitMemoryActive = false;
    limitMemory.reset();
    correctionDb = 0.0;
    gainFrames.clear();
}

bool OptoRealtimeDSP::processLimitMemoryFrame(std::uint64_t frameIndex, double gainDb, double& offsetDb,
                                              bool& offsetValid) noexcept
{
    return limitMemory.processFrame(frameIndex, gainDb, offsetDb, offsetValid);
}

// The model's sample; a frame, when it completes one, goes on to coupleFrame.
void OptoRealtimeDSP::frameStep(OptoGainModelDSP::SampleStep& model, double mono) noexcept
{
    GainModelFrame frame {};
    frame.position = 0;
    frame.baseLevelDb = -48.0;
    if (model(mono, frame))
        coupleFrame(frame);
    else if (!model.modelValid())
        modelActive = false;
}

void OptoRealtimeDSP::coupleFrame(const GainModelFrame& frame) noexcept
{
    double target = 0.0;
    const bool ok = highPeakFundamentalTargetDb(controls, diagnosticsRecord, frame.baseLevelDb, target);
    correctionDb = ((ok ? target : 0.0) - correctionDb) * correctionSmoothing + correctionDb;
    diagnosticsRecord.correctionDb = correctionDb;
    diagnosticsRecord.highPeakActive = ok;

    const double g = frame.gainDb + correctionDb;
    if (!std::isfinite(g) || !std::isfinite(correctionDb))
    {
        modelActive = false;
        return;
    }

    const std::uint64_t p = frameBase + frame.position;
    if (p % GainFrameStore::frameInterval != frameBase % GainFrameStore::frameInterval)
    {
        modelActive = false;
        return;
    }

    double offset = 0.0;
    bool offsetValid = false;
    if (!processLimitMemoryFrame(p, g, offset, offsetValid))
    {
        modelActive = false;
        return;
    }
    diagnosticsRecord.limitMemoryActive = controls.limitMode && offsetValid;

    const double v = controls.limitMode ? g + offset : g;
    if (!gainFrames.store(p, v))
        modelActive = false;
}

bool OptoRealtimeDSP::frameGain(std::uint64_t d, double& gain) const noexcept
{
    return modelPrepared && modelActive && gainFrames.linearGainAt(d, makeupGain, gain);
}

OptoRealtimeDSP::Slots OptoRealtimeDSP::slotsNow() const noexcept
{
    // The read slot is the write slot 151 samples back; it is used once that many are in.
    const auto write = static_cast<std::size_t>(sampleCounter % ringLength);
    return { write, (write + (ringLength - modelAlignmentDelay)) % ringLength,
             static_cast<std::size_t>(sampleCounter % historyLength) };
}

// The next frame's slots, without the divisions.
void OptoRealtimeDSP::Slots::advance() noexcept
{
    ringWrite = ringWrite + 1 == ringLength ? 0 : ringWrite + 1;
    ringRead = ringRead + 1 == ringLength ? 0 : ringRead + 1;
    history = (history + 1) % historyLength;
}

OptoRealtimeDSP::Routing OptoRealtimeDSP::routing() const noexcept
{
    const double mixFraction = diagnosticsRecord.mixFraction;
    // Power off or bypass on gives the delayed dry signal.
    const bool dryOnly = !controls.power || controls.bypass;
    return { !dryOnly && mixFraction > 0.0, controls.fractionalDelayWet, controls.limitMode, mixFraction,
             1.0 - mixFraction };
}

template <int Channels>
SamplePair OptoRealtimeDSP::modelFrame(SamplePair input, const Slots& slots, const Routing& routing,
                                       OptoGainModelDSP::SampleStep& model) noexcept
{
    const SamplePair x = zeroUnlessFinite(input);
    inputRing[slots.ringWrite] = x;
    const double mono = Channels == 1 ? (0.0 + x[0]) / 1.0 : ((0.0 + x[0]) + x[1]) / 2.0;

    // The model runs whatever power, bypass and mix say, so switching them never restarts it.
    if (modelPrepared && modelActive)
        frameStep(model, mono);

    SamplePair delayed {};
    double gain = 1.0;
    bool gainApplied = false;
    if (sampleCounter >= static_cast<std::uint64_t>(alignmentDelay))
    {
        delayed = inputRing[slots.ringRead];
        gainApplied = frameGain(sampleCounter - static_cast<std::uint64_t>(modelAlignmentDelay), gain);
    }

    const SamplePair wet = (gainApplied ? gain : 1.0) * delayed;
    const SamplePair dry8 = dryHistory[slots.history];
    const SamplePair wet8 = wetHistory[slots.history];
    dryHistory[slots.history] = delayed;
    wetHistory[slots.history] = wet;

    SamplePair filtered {};
    bool filterRan = false;
    if (wetAllpassEnabled && wetAllpassActive && Channels == wetAllpassChannels)
    {
        if (bothFinite(wet))
        {
            filtered = wetAllpass.process(wet);
            filterRan = bothFinite(filtered);
        }
        if (!filterRan)
        {
            // A filter that has once produced a non-finite value stays off until prepare.
            wetAllpassActive = false;
            wetAllpass.clear();
            wetAllpassEnabled = false;
        }
    }
    else
    {
        wetAllpassEnabled = false;
    }

    SamplePair output = dry8;
    if (routing.wetWanted && gainApplied)
    {
        const SamplePair w = (filterRan && routing.filteredWet) ? filtered : wet8;
        output = routing.dryShare * dry8 + routing.wetShare * w;
    }

    ++sampleCounter;

    auto& d = diagnosticsRecord;
    const bool modelled = modelPrepared && modelActive && filterRan;
    d.modelled = modelled;
    d.fractionalDelayUsed = filterRan && routing.filteredWet;
    if (!modelled)
        d.highPeakActive = false;
    if (!routing.limitMode)
        d.limitMemoryActive = false;
    d.fallback = !modelled || (routing.wetWanted && !gainApplied);
    return output;
}

void OptoRealtimeDSP::processSample(const double* input, double* output, int channels) noexcept
{
    if (channels != 1 && channels != 2)
        return;

    if (!domainValid || channels != channelCount || !modelDomain)
    {
        for (int c = 0; c < channels; ++c)
            output[c] = input[c];
        diagnosticsRecord.fallback = true;
        return;
    }

    OptoGainModelDSP::SampleStep model = gainModel.sampleStep();
    if (channels == 1)
    {
        output[0] = modelFrame<1>(SamplePair { input[0], 0.0 }, slotsNow(), routing(), model)[0];
        return;
    }
    const SamplePair y = modelFrame<2>(SamplePair { input[0], input[1] }, slotsNow(), routing(), model);
    output[0] = y[0];
    output[1] = y[1];
}

template <int Channels, typename Sample>
float OptoRealtimeDSP::modelBlock(const Sample* const* input, Sample* const* output, int frames) noexcept
{
    float peak = 0.0f;
    Slots slots = slotsNow();
    const Routing mix = routing();
    OptoGainModelDSP::SampleStep model = gainModel.sampleStep();
    for (int i = 0; i < frames; ++i)
    {
        const SamplePair x { static_cast<double>(input[0][i]), Channels == 2 ? static_cast<double>(input[1][i]) : 0.0 };
        const SamplePair y = modelFrame<Channels>(x, slots, mix, model);
        slots.advance();
        for (int c = 0; c < Channels; ++c)
        {
            output[c][i] = static_cast<Sample>(y[c]);
            peak = meterPeak(peak, y[c]);
        }
    }
    return peak;
}

template <typename Sample>
float OptoRealtimeDSP::process(const Sample* const* input, Sample* const* output, int channels, int frames) noexcept
{
    if ((channels != 1 && channels != 2) || frames <= 0)
        return 0.0f;

    if (!domainValid || channels != channelCount || !modelDomain)
    {
        float peak = 0.0f;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < frames; ++i)
            {
                output[c][i] = input[c][i];
                peak = meterPeak(peak, static_cast<double>(output[c][i]));
            }
        diagnosticsRecord.fallback = true;
        return peak;
    }

    return channels == 1 ? modelBlock<1>(input, output, frames) : modelBlock<2>(input, output, frames);
}

template float OptoRealtimeDSP::process(const float* const*, float* const*, int, int) noexcept;
template float OptoRealtimeDSP::process(const double* const*, double* const*, int, int) noexcept;

} // namespace quillon
