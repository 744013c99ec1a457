// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/PluginProcessor.h"
#include "plugin/Parameters.h"
#include "plugin/PluginEditor.h"
#include "plugin/SavedState.h"

#include <cmath>

namespace
{
float blockLevel(float peak) noexcept
{
    const float level = peak > 0.0f ? std::max(20.0f * std::log10(peak), -60.0f) + 60.0f : 0.0f;
    return juce::jlimit(0.0f, 1.0f, level / 60.0f);
}
} // namespace

QuillonAudioProcessor::QuillonAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "QuillonState", quillon::createParameterLayout()),
      peakReductionValue(&quillon::rawValueOf(parameters, quillon::parameters::peakReduction)),
      gainValue(&quillon::rawValueOf(parameters, quillon::parameters::gain)),
      compLimitValue(&quillon::rawValueOf(parameters, quillon::parameters::compLimit)),
      emphasisValue(&quillon::rawValueOf(parameters, quillon::parameters::emphasis)),
      mixValue(&quillon::rawValueOf(parameters, quillon::parameters::mix)),
      powerValue(&quillon::rawValueOf(parameters, quillon::parameters::power)),
      bypassValue(&quillon::rawValueOf(parameters, quillon::parameters::bypass))
{
    settleRawDefaults();
}

// The value tree seeds each raw value from the normalised default without snapping it to the
// interval, so Gain would start at 30.000002 rather than 30, run a hair off its calibrated
// default and save a different number than a restored project does. Moving each parameter
// away and back sends it through the snapping path; the tree, which ignores changes that
// small, is then told the settled value directly.
void QuillonAudioProcessor::settleRawDefaults()
{
    for (auto* parameter : getParameters())
    {
        const float value = parameter->getValue();
        parameter->setValueNotifyingHost(value < 0.5f ? 1.0f : 0.0f);
        parameter->setValueNotifyingHost(value);
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*>(parameter))
            parameters.state.getChildWithProperty("id", withId->paramID)
                .setProperty("value", parameters.getRawParameterValue(withId->paramID)->load(), nullptr);
    }
}

QuillonAudioProcessor::~QuillonAudioProcessor() = default;

const juce::String QuillonAudioProcessor::getName() const { return "Quillon"; }

// At 48 kHz the engine runs on the host's samples as it always has. At any other rate it runs
// at 48 kHz behind the rate stage, which reports the latency of the whole path; a rate the
// converters cannot take is passed through untouched.
void QuillonAudioProcessor::prepareToPlay(double sampleRate, int)
{
    outputMeterLevel.store(0.0f, std::memory_order_relaxed);
    const int channels = getTotalNumInputChannels();
    const quillon::RatePlan plan = quillon::planFor(sampleRate);
    engine.prepare(plan.engineRate, channels);
    bool converted = false;
    if (plan.converted)
    {
        converted = rateStage.prepare(plan.ratio, channels, engine.latencySamples());
        if (!converted)
            engine.prepare(sampleRate, channels);
    }
    else
        rateStage.release();
    convertedSampleRate.store(converted ? sampleRate : 0.0, std::memory_order_relaxed);
    setLatencySamples(converted ? rateStage.latencySamples() : engine.latencySamples());
}

void QuillonAudioProcessor::releaseResources()
{
    engine.reset();
    rateStage.reset();
}

quillon::RealtimeControls QuillonAudioProcessor::readControls() const noexcept
{
    quillon::RealtimeControls c;
    c.peakReduction = static_cast<double>(peakReductionValue->load(std::memory_order_relaxed));
    c.gain = static_cast<double>(gainValue->load(std::memory_order_relaxed));
    c.limitMode = compLimitValue->load(std::memory_order_relaxed) >= 0.5f;
    c.emphasis = static_cast<double>(emphasisValue->load(std::memory_order_relaxed));
    c.mix = static_cast<double>(mixValue->load(std::memory_order_relaxed));
    c.power = powerValue->load(std::memory_order_relaxed) >= 0.5f;
    c.bypass = bypassValue->load(std::memory_order_relaxed) >= 0.5f;
    c.highPeakCorrection = true;
    c.fractionalDelayWet = true;
    return c;
}

void QuillonAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    for (int ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear(ch, 0, buffer.getNumSamples());

    const quillon::RealtimeControls controls = readControls();
    engine.setControls(controls);

    // The engine takes the first two channels; without any, there is nothing for it to do. A
    // block with another channel count than prepared: the engine passes it through, the rate
    // stage gives it back dry, delayed by the latency it reported.
    const int channels = std::min(buffer.getNumChannels(), 2);
    const int n = buffer.getNumSamples();
    const auto* const* in = buffer.getArrayOfReadPointers();
    auto* const* out = buffer.getArrayOfWritePointers();
    float peak = 0.0f;
    if (n > 0 && channels > 0)
        peak = rateStage.isActive() ? rateStage.process(engine, in, out, channels, n)
                                    : engine.process(in, out, channels, n);

    outputMeterLevel.store(blockLevel(peak), std::memory_order_relaxed);
}

double QuillonAudioProcessor::getTailLengthSeconds() const { return 0.0; }
bool QuillonAudioProcessor::acceptsMidi() const { return false; }
bool QuillonAudioProcessor::producesMidi() const { return false; }
bool QuillonAudioProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorParameter* QuillonAudioProcessor::getBypassParameter() const
{
    return &quillon::parameterOf(parameters, quillon::parameters::bypass);
}

juce::AudioProcessorEditor* QuillonAudioProcessor::createEditor() { return new QuillonAudioProcessorEditor(*this); }
bool QuillonAudioProcessor::hasEditor() const { return true; }

int QuillonAudioProcessor::getNumPrograms() { return 1; }
int QuillonAudioProcessor::getCurrentProgram() { return 0; }
void QuillonAudioProcessor::setCurrentProgram(int) {}
const juce::String QuillonAudioProcessor::getProgramName(int) { return {}; }
void QuillonAudioProcessor::changeProgramName(int, const juce::String&) {}

void QuillonAudioProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    savedstate::saveState(parameters, destination);
}

void QuillonAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    savedstate::restoreState(parameters, data, sizeInBytes);
}

bool QuillonAudioProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == out;
}

float QuillonAudioProcessor::getOutputMeterLevel() const noexcept
{
    return outputMeterLevel.load(std::memory_order_relaxed);
}

double QuillonAudioProcessor::getConvertedSampleRate() const noexcept
{
    return convertedSampleRate.load(std::memory_order_relaxed);
}

const quillon::RealtimeDiagnostics& QuillonAudioProcessor::getEngineDiagnostics() const noexcept
{
    return engine.diagnostics();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QuillonAudioProcessor(); }
