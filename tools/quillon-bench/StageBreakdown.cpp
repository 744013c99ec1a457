// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-bench/StageBreakdown.h"

#include "tools/quillon-bench/CpuClock.h"

#include "dsp/AnalysisTransform.h"
#include "dsp/GainFrameStore.h"
#include "dsp/ModelConstants.h"
#include "dsp/OptoBaseLevelDSP.h"
#include "dsp/OptoDetectorDSP.h"
#include "dsp/OptoEnvelopeDSP.h"
#include "dsp/OptoGainModelDSP.h"
#include "dsp/OptoRealtimeDSP.h"
#include "dsp/WetAllpass.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

namespace quillonbench
{
namespace
{

constexpr double rate = quillon::modelSampleRate;

// What the stages are fed: the stereo signal, the engine's mono input, and the model's frames,
// recorded once from the gain model itself.
struct Inputs
{
    const std::vector<float>& left;
    const std::vector<float>& right;
    std::vector<double> mono;
    std::vector<quillon::GainModelFrame> frames;
    int frameCount() const { return static_cast<int>(left.size()); }
};

constexpr double defaultPeak = quillon::referencePeakReductionNorm;
constexpr auto alignmentDelay = static_cast<std::uint64_t>(quillon::OptoRealtimeDSP::modelAlignmentDelay);
constexpr auto frameDelay =
    static_cast<std::uint64_t>(quillon::frameDelayOf(quillon::OptoRealtimeDSP::modelTimelineMode));

Inputs recordInputs(const std::vector<float>& left, const std::vector<float>& right)
{
    Inputs in { left, right, std::vector<double>(left.size()), {} };
    for (std::size_t n = 0; n < left.size(); ++n)
        in.mono[n] = ((0.0 + static_cast<double>(left[n])) + static_cast<double>(right[n])) / 2.0;
    auto model = std::make_unique<quillon::OptoGainModelDSP>();
    model->prepare(rate, defaultPeak, 1.0, false, quillon::OptoRealtimeDSP::modelTimelineMode);
    quillon::GainModelFrame frame {};
    for (double x : in.mono)
        if (model->processSample(x, frame))
            in.frames.push_back(frame);
    return in;
}

// Every stage's results end up here, so that none of its work can be left out.
volatile double kept = 0.0;
void keep(double v) { kept = kept + v; }

double engineAlone(const Inputs& s, int blockSize)
{
    auto engine = std::make_unique<quillon::OptoRealtimeDSP>();
    engine->prepare(rate, 2);
    std::vector<float> left(static_cast<std::size_t>(blockSize)), right(left.size());
    const quillon::RealtimeControls controls;
    double sum = 0.0;
    const double start = threadCpuSeconds();
    for (int at = 0; at < s.frameCount(); at += blockSize)
    {
        const int n = std::min(blockSize, s.frameCount() - at);
        engine->setControls(controls);
        const float* in[2] = { s.left.data() + at, s.right.data() + at };
        float* out[2] = { left.data(), right.data() };
        sum += engine->process(in, out, 2, n);
    }
    const double cpu = threadCpuSeconds() - start;
    keep(sum);
    return cpu;
}

double gainModel(const Inputs& in, int)
{
    auto model = std::make_unique<quillon::OptoGainModelDSP>();
    model->prepare(rate, defaultPeak, 1.0, false, quillon::OptoRealtimeDSP::modelTimelineMode);
    quillon::GainModelFrame frame {};
    double sum = 0.0;
    const double start = threadCpuSeconds();
    for (double x : in.mono)
        if (model->processSample(x, frame))
            sum += frame.gainDb;
    const double cpu = threadCpuSeconds() - start;
    keep(sum);
    return cpu;
}

// Every sample in, and the level at every position a frame reads (one in 24), as the model asks.
double baseLevel(const Inputs& in, int)
{
    auto meter = std::make_unique<quillon::OptoBaseLevelDSP>();
    meter->prepare();
    double sum = 0.0;
    const double start = threadCpuSeconds();
    for (std::uint64_t n = 0; n < in.mono.size(); ++n)
    {
        meter->push(in.mono[n]);
        constexpr std::uint64_t levelDelay = quillon::OptoBaseLevelDSP::centreDelay;
        if (n >= levelDelay && (n - levelDelay) % quillon::gainFrameInterval == 0)
            sum += meter->centredLevel(n);
    }
    const double cpu = threadCpuSeconds() - start;
    keep(sum);
    return cpu;
}

double detector(const Inputs& in, int)
{
    auto d = std::make_unique<quillon::OptoDetectorDSP>();
    d->prepare(rate, 1.0);
    quillon::DetectorFeatureFrame record {};
    double sum = 0.0;
    const double start = threadCpuSeconds();
    for (double x : in.mono)
        if (d->analyseSample(x, record))
            sum += record.spectralSpread;
    const double cpu = threadCpuSeconds() - start;
    keep(sum);
    return cpu;
}

// One transform per analysis (every 128 samples once 256 are in), on the plain input; the copy
// into place is a hundredth of the transform.
double transform(const Inputs& in, int)
{
    std::array<double, quillon::transformLength> input {}, re {}, im {};
    double sum = 0.0;
    const double start = threadCpuSeconds();
    for (std::size_t end = 256; end <= in.mono.size(); end += 128)
    {
        std::copy(in.mono.begin() + static_cast<std::ptrdiff_t>(end - 256),
                  in.mono.begin() + static_cast<std::ptrdiff_t>(end), input.begin());
        quillon::forwardTransformOfReal(input, re, im, 106);
        sum += re[1];
    }
    const double cpu = threadCpuSeconds() - start;
    keep(sum);
    return cpu;
}

double envelope(const Inputs& in, int)
{
    auto stage = std::make_unique<quillon::OptoEnvelopeDSP>();
    stage->prepare();
    const quillon::EnvelopeControls controls { defaultPeak, 1.0 };
    double sum = 0.0;
    const double start = threadCpuSeconds();
    stage->reset(in.frames.front().levelFrame, controls);
    for (const auto& frame : in.frames)
        sum += stage->tick(frame.levelFrame, controls);
    const double cpu = threadCpuSeconds() - start;
    keep(sum);
    return cpu;
}

// The delayed sample's gain between the last two frames, as the engine works it out.
double gainPerSample(const Inputs& in, int)
{
    quillon::GainFrameStore store;
    std::size_t next = 0;
    double sum = 0.0;
    const double start = threadCpuSeconds();
    for (std::uint64_t n = 0; n < in.mono.size(); ++n)
    {
        // Frames arrive a frame delay after their position, as in the engine.
        if (next < in.frames.size() && in.frames[next].position + frameDelay == n)
        {
            store.store(in.frames[next].position, in.frames[next].gainDb);
            ++next;
        }
        double gain = 1.0;
        if (n >= alignmentDelay && store.linearGainAt(n - alignmentDelay, 1.0, gain))
            sum += gain;
    }
    const double cpu = threadCpuSeconds() - start;
    keep(sum);
    return cpu;
}

double wetAllpass(const Inputs& s, int)
{
    quillon::WetAllpassPair filter;
    double sum = 0.0;
    const double start = threadCpuSeconds();
    for (std::size_t n = 0; n < s.left.size(); ++n)
    {
        const quillon::SamplePair y = filter.process(quillon::SamplePair { s.left[n], s.right[n] });
        sum += y[0] + y[1];
    }
    const double cpu = threadCpuSeconds() - start;
    keep(sum);
    return cpu;
}

struct Stage
{
    const char* name;
    int depth;
    std::function<double(const Inputs&, int)> run;
};

} // namespace

std::vector<StageTime> stageBreakdown(const std::vector<float>& left, const std::vector<float>& right, int blockSize,
                                      int rounds)
{
    const Inputs inputs = recordInputs(left, right);
    const std::vector<Stage> stages {
        { "engine (OptoRealtimeDSP::process)", 0, engineAlone },
        { "gain model per sample (OptoGainModelDSP)", 1, gainModel },
        { "base level meter", 2, baseLevel },
        { "detector: statistics, analysis every 128", 2, detector },
        { "envelope followers, every 24", 2, envelope },
        { "gain of each delayed sample (dB, pow)", 1, gainPerSample },
        { "wet allpass, both channels", 1, wetAllpass },
        { "of which the 256-point transform", 3, transform },
    };
    std::vector<double> best(stages.size(), 1e300);
    for (int r = 0; r < rounds; ++r)
        for (std::size_t i = 0; i < stages.size(); ++i)
            best[i] = std::min(best[i], stages[i].run(inputs, blockSize));

    const double perFrame = 1e9 / static_cast<double>(inputs.frameCount());
    auto time = [&](std::size_t i) { return StageTime { stages[i].name, stages[i].depth, best[i] * perFrame }; };
    auto rest = [](const char* name, int depth, double ns) { return StageTime { name, depth, ns, true }; };
    const double model = best[1] * perFrame;
    const double modelParts = (best[2] + best[3] + best[4]) * perFrame;
    const double engine = best[0] * perFrame;
    const double engineParts = (best[1] + best[5] + best[6]) * perFrame;
    return { time(0),
             time(1),
             time(2),
             time(3),
             time(7),
             time(4),
             rest("timeline, level frames, rest of the model", 2, model - modelParts),
             time(5),
             time(6),
             rest("rest of the engine frame", 1, engine - engineParts) };
}

void printStageBreakdown(const std::vector<StageTime>& stages)
{
    std::printf("\nWhere the engine's time goes (each stage alone over the same signal, default settings;\n"
                "CPU ns per stereo frame, fastest of the rounds, and share of the engine's time)\n");
    const double engine = stages.front().nsPerFrame;
    for (const StageTime& st : stages)
        std::printf("  %*s%-*s %8.1f ns  %5.1f%%%s\n", 2 * st.depth, "", 50 - 2 * st.depth, st.name.c_str(),
                    st.nsPerFrame, 100.0 * st.nsPerFrame / engine, st.derived ? "  (what is left)" : "");
}

} // namespace quillonbench
