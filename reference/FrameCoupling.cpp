// SPDX-License-Identifier: AGPL-3.0-or-later
// The reference engine's side of the gain model's frames: the high-peak correction, the limit
// memory, the checks of a frame's position, the two-slot frame store, and the gain of every
// delayed sample interpolated between the stored frames in dB.

#include "reference/EngineState.h"
#include "reference/MonotoneCubic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace quillon::reference
{

const std::array<double, 5> highPeakNodes { 0.85, 0.8875, 0.9375, 0.975, 1.0 };
const std::array<double, 5> highPeakErrorAtReferenceOffsetDb { -0.9335029213501768, -0.72292711033791,
                                                               -0.6178415053144612, -0.855566138495615,
                                                               -0.9314681060419471 };

bool highPeakFundamentalTargetDb(const RealtimeControls& controls, const RealtimeDiagnostics& diagnostics,
                                 double levelDb, double& target)
{
    target = 0.0;
    const double k = diagnostics.peakReductionNorm;
    const bool correctionOn = !controls.limitMode && controls.highPeakCorrection;
    const bool defaultPanel = std::fabs(diagnostics.emphasisNorm - 1.0) <= 1e-12
        && std::fabs(diagnostics.gainNorm - 0.321868896484375) <= 1e-12
        && std::fabs(diagnostics.mixFraction - 1.0) <= 1e-12;
    const double x = levelDb + 12.000000253286988;
    const bool inWindow = std::isfinite(x) && !(x > -12.5) && !(x < -14.5);
    if (!correctionOn || !defaultPanel || k < 0.85 || k > 1.0 || !inWindow)
        return false;
    const double r = (x + 13.5) * -0.1522454111839181 + pchip(highPeakNodes, highPeakErrorAtReferenceOffsetDb, k);
    target = -r;
    return std::isfinite(r);
}

namespace
{

// The middle of the values sorted ascending; for an even count, the mean of the two middle ones.
double medianOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) * 0.5;
}

// Takes the gain of frame p, which must follow the last one by exactly 24 samples. False when
// the memory has failed; it then refuses every frame until it is cleared.
bool processLimitMemoryFrame(LimitMemory& lm, std::uint64_t p, double g, double& offset, bool& offsetValid)
{
    offset = 0.0;
    offsetValid = false;
    const auto fail = [&lm]
    {
        lm.memoryEnabled = false;
        return false;
    };
    if (!std::isfinite(g))
        return fail();
    if (!lm.memoryEnabled)
        return false;
    if (lm.hasLastFrame && p != lm.lastFrameIndex + frameInterval)
        return fail();
    lm.hasLastFrame = true;
    lm.lastFrameIndex = p;

    const double w = std::pow(10.0, g / 10.0);
    if (w == std::numeric_limits<double>::infinity())
        return fail();

    // The sum over the last 40 powers: once the ring is full, the power leaving it comes off.
    const std::uint64_t n = lm.frameCount;
    const double base = n > 39 ? lm.powerSum - lm.powerRing[n % 40] : lm.powerSum;
    lm.powerRing[n % 40] = w;
    lm.powerSum = w + base;

    lm.memoryDb = lm.memoryDb * 0.9993136353165099;

    // Frames 39, 59, 79, ...: the mean power of the window joins the median window, and each
    // fall of the median adds to the memory.
    if (n >= 39 && (n - 39) % 20 == 0)
    {
        const double mean = 10.0 * std::log10(std::max(1e-30, lm.powerSum / 40.0));
        if (!std::isfinite(mean))
            return fail();
        lm.medianRing[lm.medianCount % 5] = mean;
        lm.medianCount += 1;
        const std::uint64_t c = std::min<std::uint64_t>(lm.medianCount, 5);
        const double median = medianOf(std::vector<double>(lm.medianRing.begin(), lm.medianRing.begin() + c));
        if (lm.hasPreviousMedian)
            lm.memoryDb += std::max(lm.previousMedianDb - median, 0.0);
        lm.previousMedianDb = median;
        lm.hasPreviousMedian = lm.outputReady = true;
        offset = lm.memoryDb * -0.16004542955098108;
        offsetValid = true;
    }
    else if (lm.outputReady)
    {
        offset = lm.memoryDb * -0.16004542955098108;
        offsetValid = true;
    }

    lm.frameCount = n + 1;

    if (std::isfinite(offset) && std::isfinite(lm.memoryDb))
        return true;
    offset = 0.0;
    offsetValid = false;
    return fail();
}

// The first frame fills the older slot and the second the newer one; from then on each frame
// shifts the pair. False for a frame that does not come after the newest one stored.
bool storeFrame(EngineState& s, std::uint64_t p, double v)
{
    const StoredFrame frame { p, v, true };
    if (!s.olderFrame.valid)
    {
        s.olderFrame = frame;
    }
    else if (!s.newerFrame.valid && p > s.olderFrame.index)
    {
        s.newerFrame = frame;
    }
    else if (s.newerFrame.valid && p > s.newerFrame.index)
    {
        s.olderFrame = s.newerFrame;
        s.newerFrame = frame;
    }
    else
    {
        return false;
    }
    return true;
}

// A completed frame: correction, checks, limit memory and store; false when the model path must
// stop.
bool acceptFrame(EngineState& s, const GainModelFrame& frame)
{
    RealtimeDiagnostics& d = s.diagnostics;
    double target = 0.0;
    const bool ok = highPeakFundamentalTargetDb(s.controls, d, frame.baseLevelDb, target);
    // Without a target the correction decays toward 0, over 40 frames (20 ms).
    s.correctionDb = ((ok ? target : 0.0) - s.correctionDb) * 0.024690087971667385 + s.correctionDb;
    d.correctionDb = s.correctionDb;
    d.highPeakActive = ok;

    const double g = frame.gainDb + s.correctionDb;
    const std::uint64_t p = s.frameBase + frame.position;
    if (!std::isfinite(g) || !std::isfinite(s.correctionDb) || p % frameInterval != s.frameBase % frameInterval)
        return false;
    double offset = 0.0;
    bool offsetValid = false;
    if (!processLimitMemoryFrame(s.limitMemory, p, g, offset, offsetValid))
        return false;
    // The memory runs in both modes; only Limit mode takes its offset off the gain.
    d.limitMemoryActive = s.controls.limitMode && offsetValid;
    return storeFrame(s, p, s.controls.limitMode ? g + offset : g);
}

} // namespace

void clearLimitMemory(LimitMemory& memory)
{
    memory = LimitMemory {};
    memory.memoryEnabled = true;
}

void frameStep(EngineState& s, double mono)
{
    GainModelFrame frame { 0, -48.0, 0.0, 0.0, 0.0, false, {} };
    if (s.gainModel.processSample(mono, frame))
    {
        if (!acceptFrame(s, frame))
            s.modelActive = false;
    }
    else if (!s.gainModel.valid)
    {
        s.modelActive = false;
    }
}

bool frameGain(const EngineState& s, std::uint64_t d, double& gain)
{
    const StoredFrame& older = s.olderFrame;
    const StoredFrame& newer = s.newerFrame;
    const bool pairAround = older.valid && newer.valid && older.index <= d && d <= newer.index
        && newer.index - older.index == frameInterval;
    if (!s.modelPrepared || !s.modelActive || !pairAround)
        return false;
    const double t = static_cast<double>(d - older.index) / static_cast<double>(frameInterval);
    const double gDb = (newer.gainDb - older.gainDb) * t + older.gainDb;
    gain = std::pow(10.0, gDb / 20.0) * s.makeupGain;
    return std::isfinite(gDb) && std::isfinite(s.makeupGain) && std::isfinite(gain);
}

} // namespace quillon::reference
