// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The bench's timings: realtime factors in this process (reference engine, engine, processBlock),
// of the built VST3 and LV2 bundles through quillon-bench-host and of LSP Compressor Stereo
// through lv2bench, and the block times of a Peak Reduction sweep.

#include "tools/quillon-bench/BenchSupport.h"

#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace quillonbench
{

// The host rates processBlock is timed at beside 48 kHz, where the model runs behind the rate
// stage, still at 48 kHz; and the most CPU time per second of audio it may take there, against
// its time at 48 kHz.
struct ConvertedRate
{
    double sampleRate;
    double targetCostOver48k;
};
constexpr ConvertedRate convertedRates[] = { { 44100.0, 1.5 }, { 96000.0, 2.0 } };

struct InProcessFactors
{
    double reference = 0.0;
    double engine = 0.0;
    double processBlock = 0.0;
    // Seconds of audio at each of convertedRates per CPU second: the same samples, taken as
    // audio at that rate.
    double processBlockConverted[std::size(convertedRates)] = {};
};

// They take turns every 0.2 s of audio, so the machine's slower and faster moments fall on all
// alike and their ratios hold.
InProcessFactors inProcessRealtimeFactors(const Signal& s, int blockSize);

// A realtime factor from another program, or why there is none.
struct Measurement
{
    std::optional<double> value;
    std::string unavailable;
};

// `format`: "vst3" or "lv2", the built bundle of that format.
Measurement hostRealtimeFactor(const std::string& format, double seconds, int blockSize, std::uint64_t seed);

// The URI of LSP Compressor Stereo as lv2ls lists it; empty when it is not installed.
std::string lspUri();
Measurement lspRealtimeFactor(double seconds, int blockSize, const std::string& uri);

struct BlockTimes
{
    std::vector<double> cpu;
    std::vector<double> wall;
    std::vector<long> pageFaults;  // taken while the block ran
    std::vector<long> preemptions; // involuntary context switches while it ran
};

// processBlock with Peak Reduction one 0.1 step further every block, up and down, so that
// every block rebuilds the followers' tables; the first second runs untimed at the defaults.
BlockTimes peakReductionSweep(const Signal& s, int blockSize, float emphasis);

} // namespace quillonbench
