// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/OutputChain.h"

#include <cmath>

namespace quillon::level
{
namespace
{
constexpr std::int64_t chunkFrames = 4096;
} // namespace

OutputChain::OutputChain(int channelCount, const OutputPlan& plan, OutputMeters* m, FrameSink s)
    : channels(channelCount), factor(std::pow(10.0, plan.gainDb / 20.0)), meters(m), sink(std::move(s))
{}

bool OutputChain::run(FloatSpill& spill, std::int64_t length, const std::atomic<bool>* cancel,
                      const std::function<void(double)>& progress, std::string& error)
{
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
    return true;
}

bool OutputChain::push(float* x, std::int64_t frames)
{
    if (factor != 1.0)
        for (std::int64_t i = 0, count = frames * channels; i < count; ++i)
            x[i] = static_cast<float>(x[i] * factor);
    return measured(x, frames);
}

bool OutputChain::measured(const float* x, std::int64_t frames)
{
    if (meters != nullptr)
        meters->add(x, frames);
    return sink(x, frames);
}

} // namespace quillon::level
