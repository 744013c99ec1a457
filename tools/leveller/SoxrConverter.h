// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/Stream.h"

#include <string>
#include <vector>

struct soxr;

namespace quillon::level
{

// Streaming sample-rate conversion with soxr at its very-high-quality setting (linear phase,
// so the output is not shifted in time). soxr takes its own filter delay off: output frame j
// lines up with input time j / outRate, and after finish() the stream holds about
// inputFrames * outRate / inRate frames.
class SoxrConverter
{
public:
    // `measuring`: audio that is only measured, never heard (where a voice is, how loud it is),
    // needs no more than soxr's quick cubic interpolation, at a fraction of the very-high filter's cost.
    enum class Use
    {
        heard,
        measuring
    };
    SoxrConverter(double inRate, double outRate, int channels, Use use = Use::heard);
    SoxrConverter(const SoxrConverter&) = delete;
    SoxrConverter& operator=(const SoxrConverter&) = delete;
    ~SoxrConverter();

    bool push(const float* interleaved, std::int64_t frames, const FrameSink& sink);
    bool finish(const FrameSink& sink); // drains the filter

private:
    bool run(const float* interleaved, std::int64_t frames, const FrameSink& sink);

    soxr* converter = nullptr;
    int channels;
    std::vector<float> out;
};

// Holds back the last frames of a stream so that it can end at an exact length: the frames
// past `length` are dropped and a short stream is padded with silence.
class LengthFitter
{
public:
    LengthFitter(int channelCount, const FrameSink& next) : channels(channelCount), sink(next) {}

    bool push(const float* interleaved, std::int64_t frames);
    bool finish(std::int64_t length);

    static constexpr std::int64_t holdFrames = 8192;

private:
    int channels;
    FrameSink sink;
    std::vector<float> held;
    std::int64_t passed = 0;
};

} // namespace quillon::level
