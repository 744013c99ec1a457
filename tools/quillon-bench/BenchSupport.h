// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// Small pieces the bench's measurements share: the test signal in memory, blocks copied
// into the host's buffer, a processor timed block by block, parameters set as a host sets
// them, progress and statistics.

#include "tools/quillon-bench/CpuClock.h"
#include "tools/quillon-bench/MusicSignal.h"

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace quillonbench
{

constexpr double rate = MusicSignal::sampleRate;

struct Signal
{
    std::vector<float> left, right;
    int frames() const { return static_cast<int>(left.size()); }
    double seconds() const { return static_cast<double>(left.size()) / rate; }
};

inline Signal makeSignal(double seconds, std::uint64_t seed)
{
    Signal s;
    const auto n = static_cast<std::size_t>(seconds * rate);
    s.left.resize(n);
    s.right.resize(n);
    MusicSignal(seed).render(s.left.data(), s.right.data(), static_cast<int>(n));
    return s;
}

inline void copyBlock(const Signal& s, int at, juce::AudioBuffer<float>& block, int blockSize)
{
    const int n = std::min(blockSize, s.frames() - at);
    block.setSize(2, n, false, false, true);
    block.copyFrom(0, 0, s.left.data() + at, n);
    block.copyFrom(1, 0, s.right.data() + at, n);
}

// A stereo processor prepared at a rate, timed over stretches of the signal in blocks.
struct ProcessorRun
{
    std::unique_ptr<QuillonAudioProcessor> processor = std::make_unique<QuillonAudioProcessor>();
    juce::AudioBuffer<float> block;
    juce::MidiBuffer midi;

    ProcessorRun(int blockSize, double sampleRate) : block(2, blockSize)
    {
        processor->prepareToPlay(sampleRate, blockSize);
    }

    // CPU seconds for the blocks of [from, to). The copy into the host's buffer is left out of
    // the time, as it is the host's work.
    double blocks(const Signal& s, int from, int to, int blockSize)
    {
        double cpu = 0.0;
        for (int at = from; at < to; at += blockSize)
        {
            copyBlock(s, at, block, blockSize);
            const double start = threadCpuSeconds();
            processor->processBlock(block, midi);
            cpu += threadCpuSeconds() - start;
        }
        return cpu;
    }
};

// The processor's parameters, set as a host's automation sets them.
inline quillon::TypedParameters parametersOf(QuillonAudioProcessor& p)
{
    return quillon::TypedParameters::of(p.parameters);
}

// Progress on stderr, rewritten in place when it is a terminal.
inline void progress(const std::string& text)
{
    if (isatty(STDERR_FILENO))
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
}

inline void progressDone()
{
    if (isatty(STDERR_FILENO))
        std::fprintf(stderr, "\r\033[K");
}

inline double largest(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); }

inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline std::string figure(double v, int decimals = 1)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

} // namespace quillonbench
