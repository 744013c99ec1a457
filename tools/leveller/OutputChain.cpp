// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/OutputChain.h"

#include "dsp/Decibels.h"

#include <cmath>
#include <limits>

namespace quillon::level
{
namespace
{
// Frames taken from the spill per step. The buffer in run() holds this many frames of every
// channel, and the last chunk may be shorter.
constexpr std::int64_t chunkFrames = 4096;
// This is the mean square per sample, taken over all channels of a 10 ms window. A window below it
// adds nothing to the mean reduction.
constexpr double gateMeanSquare = 1e-5; // -50 dBFS
} // namespace

// The window is rate / 100 frames, but at least one, so very low rates still close windows. A
// second is `rate` frames; at 48000 Hz that gives a 480-frame window and a 48000-frame second.
LimiterReadings::LimiterReadings(int channelCount, int rate)
    : channels(channelCount), window(std::max(1, rate / 100)), second(rate)
{}

void LimiterReadings::add(const double* gains, const float* x, std::int64_t frames)
{
    // Each pass stops at the next window or second boundary, so each can close exactly. Example:
    // window 480 with inWindow 300, and 1000 frames left: the first pass takes 180 frames.
    while (frames > 0)
    {
        // Up to the end of the window or the second, whichever comes first.
        const std::int64_t n = std::min({ frames, window - inWindow, second - inSecond });
        // Frames are interleaved, so a pass of n frames covers n * channels samples.
        double squares = 0.0;
        for (std::int64_t i = 0; i < n * channels; ++i)
            squares += static_cast<double>(x[i]) * x[i];
        level += squares;
        // Gains are null when the chain has no limiter, because limiterGains is set only by the
        // limiter's callback. Only the level is then read, and every reduction stays 0 dB.
        if (gains != nullptr)
        {
            // The reductions in dB summed as the logarithm of the gains' product, sixteen at a
            // time, or sooner where the product grows small: a float sample's gain is at least
            // 1e-39, so the product never underflows.
            double lowest = 1.0, product = 1.0;
            int inProduct = 0;
            for (std::int64_t f = 0; f < n; ++f)
                if (gains[f] < 1.0)
                {
                    lowest = std::min(lowest, gains[f]);
                    product *= gains[f];
                    if (++inProduct == 16 || product < 1e-200)
                    {
                        // The logarithm of the product equals the sum of the gains' dB reductions.
                        // Example: gains 0.5 and 0.5 give a product of 0.25, and -20 * log10(0.25)
                        // = 12.04 dB, which is 6.02 + 6.02.
                        reduction -= 20.0 * std::log10(product);
                        product = 1.0;
                        inProduct = 0;
                    }
                }
            if (inProduct > 0)
                reduction -= 20.0 * std::log10(product);
            // Only the frame with the lowest gain can set the largest figures. Gains of 1 or more
            // leave `lowest` at 1, so nothing is recorded.
            if (lowest < 1.0)
            {
                const double db = -20.0 * std::log10(lowest);
                largest = std::max(largest, db);
                largestThisSecond = std::max(largestThisSecond, db);
            }
            gains += n;
        }
        x += n * channels;
        frames -= n;
        // An equality test is enough, because n never passes window - inWindow. A trailing
        // part-window is never closed, and a trailing part-second is never pushed.
        if ((inWindow += n) == window)
            closeWindow();
        if ((inSecond += n) == second)
        {
            // This is the second's deepest reduction in dB, or 0 when no gain fell below 1.
            seconds.push_back(largestThisSecond);
            largestThisSecond = 0.0;
            inSecond = 0;
        }
    }
}

void LimiterReadings::closeWindow()
{
    // The gate reads the output level of the window. reduction / window is the window's mean
    // reduction per frame, and meanDb() averages those means over the windows that pass.
    if (level / static_cast<double>(window * channels) >= gateMeanSquare)
    {
        sum += reduction / static_cast<double>(window);
        ++windows;
    }
    // Both sums restart whether or not the window passed the gate.
    level = reduction = 0.0;
    inWindow = 0;
}

double LimiterReadings::meanDb() const
{
    return windows > 0 ? sum / static_cast<double>(windows) : std::numeric_limits<double>::quiet_NaN();
}

// Hands back a copy of the per-second list.
std::vector<double> LimiterReadings::eachSecondDb() const { return seconds; }

OutputChain::OutputChain(int channelCount, int rate, const OutputPlan& plan, OutputMeters* m, LimiterReadings* l,
                         FrameSink s)
    : channels(channelCount), factor(dbToGain(plan.gainDb)), meters(m), limiterReadings(l), sink(std::move(s))
{
    // A limiter is built only when the plan has a ceiling. Its callback keeps the gains pointer,
    // which measured() hands to LimiterReadings together with the frames.
    if (plan.limiterCeiling)
        limiter =
            std::make_unique<TruePeakLimiter>(channels, rate, *plan.limiterCeiling, TruePeakLimiter::Settings {},
                                              [this](const double* gains, std::int64_t) { limiterGains = gains; });
}

OutputChain::~OutputChain() = default;

bool OutputChain::run(FloatSpill& spill, std::int64_t length, const std::atomic<bool>* cancel,
                      const std::function<void(double)>& progress, std::string& error)
{
    // Reading starts again from the spill's first frame.
    if (!spill.rewind(error))
        return false;
    std::vector<float> buffer(static_cast<size_t>(chunkFrames * channels));
    for (std::int64_t done = 0; done < length;)
    {
        if (cancel != nullptr && cancel->load())
        {
            error = "interrupted";
            return false;
        }
        const auto n = std::min(chunkFrames, length - done);
        const auto count = static_cast<size_t>(n * channels);
        // A short read stops the whole run. The frames already pushed have reached the sink by
        // then.
        if (spill.read(buffer.data(), count) != count)
        {
            error = "cannot read back the levelled audio";
            return false;
        }
        if (!push(buffer.data(), n))
            return false; // the sink names its failure
        done += n;
        if (progress)
            progress(static_cast<double>(done) / static_cast<double>(length));
    }
    // Sends the frames the limiter still holds through measured(). Without a limiter, nothing is
    // held.
    return finish();
}

bool OutputChain::push(float* x, std::int64_t frames)
{
    // Scaling is skipped at exactly 1, which 0 dB gives, so the samples pass bit for bit. Scaling
    // works in place, on the caller's buffer.
    if (factor != 1.0)
        for (std::int64_t i = 0, count = frames * channels; i < count; ++i)
            x[i] = static_cast<float>(x[i] * factor);
    if (!limiter)
        return measured(x, frames);
    // The limiter's output goes on to measured(), so the meters read limited audio.
    return limiter->push(x, frames, [this](const float* y, std::int64_t n) { return measured(y, n); });
}

bool OutputChain::finish()
{
    return !limiter || limiter->finish([this](const float* y, std::int64_t n) { return measured(y, n); });
}

bool OutputChain::measured(const float* x, std::int64_t frames)
{
    // The meters read each block before the sink sees it. The sink's answer becomes the chain's
    // answer.
    if (meters != nullptr)
        meters->add(x, frames);
    if (limiterReadings != nullptr)
        limiterReadings->add(limiterGains, x, frames);
    return sink(x, frames);
}

} // namespace quillon::level
