// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Drives the engine through its block call, as the processor does: a whole signal in blocks,
// or one sample frame at a time where a test looks at the diagnostics after every frame.

#include "dsp/OptoRealtimeDSP.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace quillon::testsupport
{

// One channel, `blockSize` frames per call; returns the output.
inline std::vector<double> processMono(OptoRealtimeDSP& engine, const std::vector<double>& input, int blockSize = 512)
{
    std::vector<double> output(input.size());
    for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(blockSize))
    {
        const double* in = input.data() + at;
        double* out = output.data() + at;
        const auto frames = std::min(input.size() - at, static_cast<std::size_t>(blockSize));
        engine.process(&in, &out, 1, static_cast<int>(frames));
    }
    return output;
}

// One frame of one or two channels: in[c] and out[c] are channel c's sample.
inline void processFrame(OptoRealtimeDSP& engine, const double* in, double* out, int channels)
{
    const double* inputs[2] = { in, in + 1 };
    double* outputs[2] = { out, out + 1 };
    engine.process(inputs, outputs, channels, 1);
}

} // namespace quillon::testsupport
