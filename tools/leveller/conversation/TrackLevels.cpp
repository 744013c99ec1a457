// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/TrackLevels.h"

#include "dsp/ModelConstants.h"
#include "tools/leveller/Bs1770.h"
#include "tools/leveller/FlushToZero.h"
#include "tools/leveller/conversation/Frames.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace quillon::level::conversation
{
namespace
{
// A second-order Butterworth section (Q = 1/sqrt 2) by the bilinear transform.
Section butterworth(double cornerHz, bool highPass)
{
    const double w = twoPi * cornerHz / engineRate;
    const double c = std::cos(w);
    const double alpha = std::sin(w) / std::sqrt(2.0);
    const double a0 = 1.0 + alpha;
    const double b0 = (highPass ? 1.0 + c : 1.0 - c) / 2.0;
    const double b1 = highPass ? -(1.0 + c) : 1.0 - c;
    return { b0 / a0, b1 / a0, b0 / a0, -2.0 * c / a0, (1.0 - alpha) / a0 };
}

using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));

// A section's coefficient in every lane: the voice band, then the K-weighting on each channel;
// the last lane idle. Values of several lanes are handed back through a reference, which
// keeps them off the function-call interface that SSE2 and AVX pass differently.
template <typename Lanes>
[[gnu::always_inline]] inline void coefficientLanes(Lanes& lanes, int section, double Section::*coefficient)
{
    const double voiceLane = TrackLevels::voiceBand()[static_cast<std::size_t>(section)].*coefficient;
    const double kLane = TrackLevels::kWeighting()[static_cast<std::size_t>(section)].*coefficient;
    if constexpr (std::is_same_v<Lanes, Pair>)
        lanes = Pair { voiceLane, kLane };
    else
        lanes = Quad { voiceLane, kLane, kLane, 0.0 };
}

template <typename Lanes>
[[gnu::always_inline]] inline void load(Lanes& lanes, const std::array<double, 4>& a)
{
    if constexpr (std::is_same_v<Lanes, Pair>)
        lanes = Pair { a[0], a[1] };
    else
        lanes = Quad { a[0], a[1], a[2], a[3] };
}

template <typename Lanes>
[[gnu::always_inline]] inline void store(const Lanes& lanes, std::array<double, 4>& a)
{
    for (std::size_t i = 0; i < sizeof(Lanes) / sizeof(double); ++i)
        a[i] = lanes[i];
}

// A run of frames through both sections in every lane, and each lane's squares summed. The
// filters' memory and the sums stay in registers throughout.
template <typename Lanes, int channels>
[[gnu::always_inline]] inline void measureLanes(const float* interleaved, int frames,
                                                std::array<TrackLevels::Memory, 2>& memory, std::array<double, 4>& sums)
{
    Lanes b0[2], b1[2], b2[2], a1[2], a2[2], x1[2], x2[2], y1[2], y2[2];
    for (int s = 0; s < 2; ++s)
    {
        const auto& m = memory[static_cast<std::size_t>(s)];
        coefficientLanes(b0[s], s, &Section::b0);
        coefficientLanes(b1[s], s, &Section::b1);
        coefficientLanes(b2[s], s, &Section::b2);
        coefficientLanes(a1[s], s, &Section::a1);
        coefficientLanes(a2[s], s, &Section::a2);
        load(x1[s], m.x1);
        load(x2[s], m.x2);
        load(y1[s], m.y1);
        load(y2[s], m.y2);
    }
    Lanes sum;
    load(sum, sums);
    for (int i = 0; i < frames; ++i)
    {
        const float* x = interleaved + i * channels;
        Lanes v;
        if constexpr (channels == 1)
            v = Pair { x[0], x[0] };
        else
            v = Quad { 0.5 * (static_cast<double>(x[0]) + static_cast<double>(x[1])), x[0], x[1], 0.0 };
        for (int s = 0; s < 2; ++s)
        {
            // Direct form I: the output waits on the last output through one multiply and one
            // subtraction; the rest is summed off that chain.
            const Lanes ahead = b0[s] * v + b1[s] * x1[s] + b2[s] * x2[s] - a2[s] * y2[s];
            const Lanes y = ahead - a1[s] * y1[s];
            x2[s] = x1[s];
            x1[s] = v;
            y2[s] = y1[s];
            y1[s] = y;
            v = y;
        }
        sum += v * v;
    }
    for (int s = 0; s < 2; ++s)
    {
        auto& m = memory[static_cast<std::size_t>(s)];
        store(x1[s], m.x1);
        store(x2[s], m.x2);
        store(y1[s], m.y1);
        store(y2[s], m.y2);
    }
    store(sum, sums);
}

// Built twice, the one for the processor chosen when the program loads: AVX holds a stereo
// track's lanes in one register, SSE2 in two.
__attribute__((target_clones("avx", "default"))) void
measureMono(const float* x, int frames, std::array<TrackLevels::Memory, 2>& memory, std::array<double, 4>& sums)
{
    measureLanes<Pair, 1>(x, frames, memory, sums);
}

__attribute__((target_clones("avx", "default"))) void
measureStereo(const float* x, int frames, std::array<TrackLevels::Memory, 2>& memory, std::array<double, 4>& sums)
{
    measureLanes<Quad, 2>(x, frames, memory, sums);
}
} // namespace

const std::array<Section, 2>& TrackLevels::voiceBand()
{
    static const std::array<Section, 2> sections { butterworth(150.0, true), butterworth(7000.0, false) };
    return sections;
}

const std::array<Section, 2>& TrackLevels::kWeighting()
{
    using namespace bs1770;
    static const std::array<Section, 2> sections {
        Section { shelfAt48k[0], shelfAt48k[1], shelfAt48k[2], shelfAt48k[3], shelfAt48k[4] },
        Section { highPassAt48k[0], highPassAt48k[1], highPassAt48k[2], highPassAt48k[3], highPassAt48k[4] }
    };
    return sections;
}

TrackLevels::TrackLevels(int channelCount) : channels(channelCount)
{
    if (channels != 1 && channels != 2)
        throw std::invalid_argument("a conversation's track is mono or stereo");
}

void TrackLevels::add(const float* interleaved, std::int64_t frames)
{
    const FlushToZero flush; // the band filters ring into digital silence
    seen += frames;
    while (frames > 0)
    {
        const auto run = static_cast<int>(std::min<std::int64_t>(frames, frameLength - inFrame));
        if (channels == 1)
            measureMono(interleaved, run, memory, sums);
        else
            measureStereo(interleaved, run, memory, sums);
        interleaved += run * channels;
        frames -= run;
        if ((inFrame += run) == frameLength)
            closeFrame();
    }
}

void TrackLevels::finish()
{
    if (inFrame > 0)
        closeFrame();
}

void TrackLevels::closeFrame()
{
    // Mono counts twice in the loudness, as a dual-mono pair would.
    const double loudnessSum = channels == 1 ? 2.0 * sums[1] : sums[1] + sums[2];
    if (std::isfinite(sums[0]) && std::isfinite(loudnessSum))
    {
        voice.push_back(static_cast<float>(sums[0] / inFrame));
        loudness.push_back(static_cast<float>(loudnessSum / inFrame));
    }
    else
    {
        // A NaN or infinite sample would stay in the filters' memory for good: its frame counts
        // as silence, and the filters start afresh after it.
        voice.push_back(0.0f);
        loudness.push_back(0.0f);
        memory = {};
    }
    sums = {};
    inFrame = 0;
}

} // namespace quillon::level::conversation
