// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quillon::level::conversation
{

// A second-order section's coefficients, a0 being 1.
struct Section
{
    double b0, b1, b2, a1, a2;
};

// One track's level in every 10 ms frame, from its 48 kHz audio (interleaved float, mono or
// stereo) fed in chunks of any size, so that an hour never has to be held:
// - voice power: the mean square of the channels' average through a 150 Hz to 7 kHz band-pass,
//   where speech stands out from room rumble and hiss. The activity map reads it.
// - loudness energy: the K-weighted mean square of ITU-R BS.1770, summed over the channels, a
//   mono track counted twice (as dual mono, as the loudness meter counts it). The speech level
//   reads it.
// A last, shorter frame holds the mean over the samples it has; a frame with a NaN or infinite
// sample reads as silence. It runs on every sample of
// every track, so the band-pass and the K-weighting run side by side, in the lanes of one
// vector register, each lane exactly as the plain per-sample loop (direct form I).
class TrackLevels
{
public:
    explicit TrackLevels(int channels); // 1 or 2

    void add(const float* interleaved, std::int64_t frames);
    void finish(); // closes a last, partial frame

    const std::vector<float>& voicePower() const { return voice; }
    const std::vector<float>& loudnessEnergy() const { return loudness; }
    std::int64_t samples() const { return seen; }

    // The filters, in the order they run: a test holds the levels to the plain loop with them.
    static const std::array<Section, 2>& voiceBand();  // high-pass at 150 Hz, low-pass at 7 kHz
    static const std::array<Section, 2>& kWeighting(); // BS.1770's at 48 kHz

    // Each filter's memory, lane by lane: lane 0 the voice band on the channels' average,
    // lanes 1 and 2 the K-weighting on each channel.
    struct Memory
    {
        std::array<double, 4> x1 {}, x2 {}, y1 {}, y2 {};
    };

private:
    void closeFrame();

    int channels;
    std::array<Memory, 2> memory;  // the first section's, then the second's
    std::array<double, 4> sums {}; // each lane's sum of squares in this frame so far
    int inFrame = 0;
    std::int64_t seen = 0;
    std::vector<float> voice, loudness;
};

} // namespace quillon::level::conversation
