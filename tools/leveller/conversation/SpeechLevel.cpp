// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/SpeechLevel.h"

#include "tools/leveller/Bs1770.h"
#include "tools/leveller/conversation/Frames.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon::level::conversation
{
namespace
{
constexpr int blockFrames = 40; // 400 ms
constexpr int stepFrames = 10;  // 100 ms
using namespace bs1770;

double lufs(double energy) { return -lufsOffset + powerToDb(energy); }
} // namespace

double speechLoudness(const std::vector<float>& loudnessEnergy, const std::vector<std::uint8_t>& active)
{
    // Only frames present in both series are used.
    const auto frames = static_cast<std::int64_t>(std::min(loudnessEnergy.size(), active.size()));
    std::vector<double> blocks;
    for (std::int64_t start = 0; start + blockFrames <= frames; start += stepFrames)
    {
        double energy = 0.0;
        bool whole = true;
        // The loop stops at the first inactive frame, and a block with one is discarded, so its
        // partial energy never counts.
        for (std::int64_t f = start; f < start + blockFrames && whole; ++f)
        {
            whole = active[static_cast<std::size_t>(f)] != 0;
            energy += loudnessEnergy[static_cast<std::size_t>(f)];
        }
        // The block's energy is the mean of its frames' energies, averaged as power before any
        // conversion to LUFS.
        energy /= blockFrames;
        if (whole && lufs(energy) > absoluteGateLufs)
            blocks.push_back(energy);
    }
    if (blocks.empty())
        return -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (double b : blocks)
        sum += b;
    // The relative gate is measured from the mean energy of the blocks past the absolute gate, not
    // from the mean of their LUFS values.
    const double relativeGate = lufs(sum / static_cast<double>(blocks.size())) + relativeGateLu;
    double gated = 0.0;
    std::size_t count = 0;
    for (double b : blocks)
        if (lufs(b) > relativeGate)
        {
            gated += b;
            ++count;
        }
    return lufs(gated / static_cast<double>(count));
}

// Each gain is the mean of the finite levels minus the track's own level. For example, -20 and -26
// LUFS average -23, giving -3 dB and +3 dB. A -inf track is left out of the mean and gets 0.
std::vector<double> commonLevelGains(const std::vector<double>& speechLufs)
{
    double sum = 0.0;
    int count = 0;
    for (double level : speechLufs)
        if (std::isfinite(level))
        {
            sum += level;
            ++count;
        }
    std::vector<double> gains(speechLufs.size(), 0.0);
    for (std::size_t t = 0; t < speechLufs.size(); ++t)
        if (std::isfinite(speechLufs[t]))
            gains[t] = sum / count - speechLufs[t];
    return gains;
}

} // namespace quillon::level::conversation
