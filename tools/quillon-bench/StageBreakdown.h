// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Where the engine's time goes: each stage of the model run alone over the bench's signal,
// through the same code the engine runs, in the same run as the engine itself.

#include <string>
#include <vector>

namespace quillonbench
{

struct StageTime
{
    std::string name;
    int depth;            // 0 for the engine, 1 for its parts, 2 for parts of those
    double nsPerFrame;    // CPU nanoseconds per stereo frame, the best of the rounds
    bool derived = false; // what the parent's time leaves after its measured parts
};

// The engine and its stages at the default settings, each timed `rounds` times (taking turns,
// so the machine's noise falls on all alike) and counted with its fastest round.
// The signal is stereo at 48 kHz.
std::vector<StageTime> stageBreakdown(const std::vector<float>& left, const std::vector<float>& right, int blockSize,
                                      int rounds);

void printStageBreakdown(const std::vector<StageTime>& stages);

} // namespace quillonbench
