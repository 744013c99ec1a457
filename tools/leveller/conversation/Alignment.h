// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillon::level::conversation
{

// Reads `frames` mono samples of a 48 kHz track from sample `start` into `mono`: zeros before
// its start and past its end.
using MonoReader = std::function<void(std::int64_t start, std::int64_t frames, float* mono)>;

// A reader of interleaved audio in memory, its channels averaged.
MonoReader monoReaderOf(const std::vector<float>& interleaved, int channels);

struct AlignmentSettings
{
    double largestOffsetSeconds = 3.0; // searched either way
    double windowSeconds = 20.0;
    int candidates = 12; // windows spread over the tracks, of which
    int correlated = 5;  // those where both people speak most are correlated
    double agreeMs = 1.0;
};

struct Offset
{
    bool found = false;
    std::int64_t samples = 0; // how late the other track started against the first; < 0: earlier
    int windows = 0;          // windows correlated
    int agreeing = 0;         // of them, within agreeMs of the offset
    std::string why;          // when not found
};

// How late `other` started against `first`, from the bleed of each person into the other's
// microphone: GCC-PHAT (the cross-spectrum's phase alone, 150 Hz to 6 kHz, FFTW) over a few
// windows where both people speak, which must agree. Bleed reaches each microphone a little
// late: the first person's voice puts a peak at the offset minus that delay, the second's at the
// offset plus it, so where both peaks show, the offset is halfway between them; where only one
// microphone hears the other, the offset found is late or early by that one delay (a few ms).
Offset estimateOffset(const MonoReader& first, std::int64_t firstFrames, const MonoReader& other,
                      std::int64_t otherFrames, const AlignmentSettings& settings = {});

} // namespace quillon::level::conversation
