// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/Loudness.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillon::level
{

LoudnessMeter::LoudnessMeter(int channelCount, int sampleRate, bool series)
    : channels(channelCount), rate(sampleRate), eachSecond(series)
{
    state = ebur128_init(static_cast<unsigned>(channels), static_cast<unsigned long>(rate),
                         EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S);
    if (state == nullptr)
        throw std::runtime_error("libebur128 cannot measure " + std::to_string(channels) + " channels at "
                                 + std::to_string(rate) + " Hz");
    if (channels == 1)
        ebur128_set_channel(state, 0, EBUR128_DUAL_MONO);
}

LoudnessMeter::~LoudnessMeter() { ebur128_destroy(&state); }

void LoudnessMeter::add(const float* interleaved, std::int64_t frames)
{
    if (!eachSecond)
    {
        ebur128_add_frames_float(state, interleaved, static_cast<size_t>(frames));
        return;
    }
    while (frames > 0)
    {
        // Stop at each second's end, to read the short-term loudness there.
        const std::int64_t n = std::min<std::int64_t>(frames, rate - intoSecond);
        ebur128_add_frames_float(state, interleaved, static_cast<size_t>(n));
        interleaved += n * channels;
        frames -= n;
        intoSecond += n;
        if (intoSecond == rate)
        {
            double lufs = 0.0;
            const bool valid = ebur128_loudness_shortterm(state, &lufs) == EBUR128_SUCCESS && std::isfinite(lufs);
            shortTerm.push_back(valid ? lufs : std::numeric_limits<double>::quiet_NaN());
            intoSecond = 0;
        }
    }
}

double LoudnessMeter::integratedLufs() const
{
    double lufs = 0.0;
    if (ebur128_loudness_global(state, &lufs) != EBUR128_SUCCESS || !std::isfinite(lufs))
        return -std::numeric_limits<double>::infinity();
    return lufs;
}

double LoudnessMeter::rangeLu() const
{
    double lu = 0.0;
    return ebur128_loudness_range(state, &lu) == EBUR128_SUCCESS && std::isfinite(lu) ? lu : 0.0;
}

} // namespace quillon::level
