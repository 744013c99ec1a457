// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-render/RestGain.h"

#include "tools/hostkit/PluginHost.h"
#include "tools/hostkit/Render.h"
#include "tools/signals/Tones.h"

#include <cmath>
#include <limits>

namespace quillon::render
{
namespace
{
// Quiet enough to sit below the level at which the cell starts to work, loud enough to be far
// above single-precision noise.
constexpr double restProbeLevelDb = -60.0;
constexpr double restProbeSeconds = 0.5;
} // namespace

double measureRestGainDb(juce::AudioPluginInstance& plugin, double sampleRate, int blockSize, int channels)
{
    juce::String error;
    host::preparePlugin(plugin, sampleRate, blockSize, channels, error);
    const auto input = signals::makeTone({ { "rest", restProbeSeconds, restProbeLevelDb } }, sampleRate, channels);
    const auto output = host::renderBuffer(plugin, input, blockSize);
    host::preparePlugin(plugin, sampleRate, blockSize, channels, error);

    // The second half, once the plug-in has settled on the tone.
    const int half = input.getNumSamples() / 2;
    double in = 0.0;
    double out = 0.0;
    for (int ch = 0; ch < channels; ++ch)
        for (int i = half; i < input.getNumSamples(); ++i)
        {
            in += static_cast<double>(input.getSample(ch, i)) * input.getSample(ch, i);
            out += static_cast<double>(output.getSample(ch, i)) * output.getSample(ch, i);
        }
    return out > 0.0 ? 10.0 * std::log10(out / in) : -std::numeric_limits<double>::infinity();
}

} // namespace quillon::render
