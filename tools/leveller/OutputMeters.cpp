// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/OutputMeters.h"

#include <cmath>
#include <limits>

namespace quillon::level
{
namespace
{
double powerDb(double meanSquare)
{
    // Turns a mean square into dB. Silence gives -inf rather than taking the log of zero.
    return meanSquare > 0.0 ? 10.0 * std::log10(meanSquare) : -std::numeric_limits<double>::infinity();
}
} // namespace

// The segment length is rate / 10 rounded to nearest, and at least one frame. 44100 Hz gives 4410
// frames, and 11025 Hz gives 1103.
LevelStatistics::LevelStatistics(int channelCount, int rate)
    : channels(channelCount), segment(std::max<std::int64_t>(1, (rate + 5) / 10))
{}

void LevelStatistics::add(const float* x, std::int64_t frames)
{
    for (std::int64_t f = 0; f < frames; ++f)
    {
        for (int c = 0; c < channels; ++c)
        {
            const float v = x[f * channels + c];
            segmentSum += static_cast<double>(v) * v;
            // One peak is kept for all channels together.
            peak = std::max(peak, std::fabs(v));
        }
        // A segment counts frames, not samples. A trailing part-segment stays in segmentSum and is
        // never windowed.
        if (++inSegment == segment)
            endSegment();
    }
    samples += frames * channels;
}

void LevelStatistics::endSegment()
{
    total += segmentSum;
    // The sums go round a ring of five, indexed by the segment count modulo 5.
    recent[static_cast<size_t>(segments % 5)] = segmentSum;
    ++segments;
    // From the fifth segment on, each new segment ends a 500 ms window, so windows are read every
    // 100 ms. Example: after segment 7, the window holds segments 3 to 7.
    if (segments >= 5)
    {
        double window = 0.0;
        for (double s : recent)
            window += s;
        // A negative `quietest` means no window yet, so the first window is taken as it stands.
        quietest = quietest < 0.0 ? window : std::min(quietest, window);
    }
    segmentSum = 0.0;
    inSegment = 0;
}

double LevelStatistics::rmsDb() const
{
    // The part-segment still open counts too, so every sample added is in the RMS.
    const double sum = total + segmentSum;
    return samples > 0 ? powerDb(sum / static_cast<double>(samples)) : -std::numeric_limits<double>::infinity();
}

double LevelStatistics::samplePeakDb() const
{
    return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -std::numeric_limits<double>::infinity();
}

double LevelStatistics::noiseFloorDb() const
{
    if (quietest < 0.0)
        return rmsDb();
    // The mean square over five segments of every channel: 5 * segment * channels samples.
    return powerDb(quietest / static_cast<double>(5 * segment * channels));
}

OutputMeters::OutputMeters(int channels, int rate, Readings readings, TargetKind kind, bool series, int peaksPerSecond)
{
    if (peaksPerSecond > 0)
        peaks = std::make_unique<WaveformPeaks>(channels, rate, peaksPerSecond);
    const bool everything = readings == Readings::everything;
    if (everything || kind == TargetKind::loudness)
        loudness = std::make_unique<LoudnessMeter>(channels, rate, series);
    if (everything)
        peak = std::make_unique<TruePeakMeter>(channels);
    if (kind == TargetKind::rms)
        levelStatistics = std::make_unique<LevelStatistics>(channels, rate);
}

void OutputMeters::add(const float* x, std::int64_t frames)
{
    if (loudness)
        loudness->add(x, frames);
    if (peak)
        peak->add(x, frames);
    if (levelStatistics)
        levelStatistics->add(x, frames);
    if (peaks)
        peaks->add(x, frames);
}

double OutputMeters::targetReading(TargetKind kind) const
{
    // The meter for `kind` must exist. levelStatistics is built only for an RMS target; loudness
    // is built for a loudness target or with Readings::everything.
    return kind == TargetKind::rms ? levelStatistics->rmsDb() : loudness->integratedLufs();
}

LoudnessFigures OutputMeters::figures() const
{
    // Dereferences the true-peak meter, which exists only with Readings::everything.
    return { loudness->integratedLufs(), loudness->rangeLu(), peak->peakDb(), loudness->maxMomentaryLufs(),
             loudness->maxShortTermLufs() };
}

std::optional<AudiobookCheck> OutputMeters::levels() const
{
    if (!levelStatistics)
        return std::nullopt;
    return AudiobookCheck { levelStatistics->rmsDb(), levelStatistics->samplePeakDb(), levelStatistics->noiseFloorDb(),
                            false };
}

} // namespace quillon::level
