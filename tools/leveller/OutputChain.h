// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The levelled audio on its way out of the spill: the static gain, then the true-peak limiter,
// then the meters, which read exactly what goes on, then the sink (the writer, or nothing for
// a trial of a gain).

#include "tools/leveller/FloatSpill.h"
#include "tools/leveller/OutputMeters.h"
#include "tools/leveller/Stream.h"
#include "tools/leveller/TruePeakLimiter.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillon::level
{

struct OutputPlan
{
    double gainDb = 0.0;
    std::optional<double> limiterCeiling; // dBTP; empty: no limiter in the chain
};

// The limiter's gain reduction as the report shows it: the largest, the mean over the 10 ms
// windows whose output is above -50 dBFS (as the plug-in's is read), and the largest in each
// second.
class LimiterReadings
{
public:
    LimiterReadings(int channels, int rate);
    void add(const double* gains, const float* interleaved, std::int64_t frames);

    double maxDb() const { return largest; }
    double meanDb() const; // NaN when no window passed the gate
    std::vector<double> eachSecondDb() const;

private:
    void closeWindow();

    int channels;
    std::int64_t window, second;
    double level = 0.0, reduction = 0.0; // the window's so far: sum of squares, sum of dB
    std::int64_t inWindow = 0, inSecond = 0;
    double sum = 0.0;
    std::int64_t windows = 0;
    double largest = 0.0, largestThisSecond = 0.0;
    std::vector<double> seconds;
};

class OutputChain
{
public:
    // `meters` and `limiter` may be null: nothing measured.
    OutputChain(int channels, int rate, const OutputPlan& plan, OutputMeters* meters, LimiterReadings* limiter,
                FrameSink sink);
    ~OutputChain();

    // The spill's `length` frames from its start through the chain; `progress` takes the share
    // done. False when the sink refused (it names why), or with the reason when the spill fell
    // short or `cancel` rose.
    bool run(FloatSpill& spill, std::int64_t length, const std::atomic<bool>* cancel,
             const std::function<void(double)>& progress, std::string& error);

private:
    bool push(float* interleaved, std::int64_t frames);
    bool finish();
    bool measured(const float* interleaved, std::int64_t frames);

    int channels;
    double factor; // the gain as a factor: exactly 1 for 0 dB
    std::unique_ptr<TruePeakLimiter> limiter;
    const double* limiterGains = nullptr; // for the frames the limiter hands on next
    OutputMeters* meters;
    LimiterReadings* limiterReadings;
    FrameSink sink;
};

} // namespace quillon::level
