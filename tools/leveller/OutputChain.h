// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The levelled audio on its way out of the spill: the static gain, then the meters, which read
// exactly what goes on, then the sink (the writer, or nothing for a trial of a gain).

#include "tools/leveller/FloatSpill.h"
#include "tools/leveller/OutputMeters.h"
#include "tools/leveller/Stream.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace quillon::level
{

struct OutputPlan
{
    double gainDb = 0.0;
};

class OutputChain
{
public:
    // `meters` may be null: nothing measured.
    OutputChain(int channels, const OutputPlan& plan, OutputMeters* meters, FrameSink sink);

    // The spill's `length` frames from its start through the chain; `progress` takes the share
    // done. False with the reason when the sink refused, the spill fell short, or `cancel` rose.
    bool run(FloatSpill& spill, std::int64_t length, const std::atomic<bool>* cancel,
             const std::function<void(double)>& progress, std::string& error);

private:
    bool push(float* interleaved, std::int64_t frames);
    bool measured(const float* interleaved, std::int64_t frames);

    int channels;
    double factor; // the gain as a factor: exactly 1 for 0 dB
    OutputMeters* meters;
    FrameSink sink;
};

} // namespace quillon::level
