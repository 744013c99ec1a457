// SPDX-License-Identifier: AGPL-3.0-or-later
// quillon-screenshot: builds the Quillon editor off-screen at chosen parameter values and
// meter level, and writes what it shows to a PNG.
#include "plugin/Parameters.h"
#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "tools/cli/CommandLine.h"
#include "tools/cli/ParameterSettings.h"
#include "tools/files/PublishedFile.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <optional>

namespace
{
struct Options
{
    juce::File output;
    juce::StringArray settings;
    float level = 0.0f;
    float scale = 1.0f;
    std::optional<double> sampleRate;
};

void printUsage()
{
    std::cout <<
        R"(Usage: quillon-screenshot [options] OUTPUT.png

Creates the Quillon editor (1000 x 360) without a window, sets the parameters and
the meter needle, and writes the rendered editor to OUTPUT.png.

Options:
  --set ID=VALUE   set a parameter before the editor opens (repeatable). ID is the
                   parameter's identifier (below) or its name ("Peak Reduct"; letter
                   case ignored). VALUE is the plain value (gain=45, meter=2,
                   compLimit=1) or the parameter's own text (compLimit=Limit,
                   meter="+4 dB", power=Off).
                   IDs:)";
    for (const auto& definition : quillon::parameters::all)
        std::cout << " " << definition.id;
    std::cout << R"(
  --level L        needle position from 0 (-60 dBFS or below) to 1 (0 dBFS); default 0
  --scale S        pixels per editor pixel, 1 to 4 (default 1)
  --rate HZ        the session's sample rate, 8000 to 384000 (default: none, as before a
                   host prepares the plug-in; the editor then names no rate). At a rate
                   other than 48000 the editor names it in front of the model's legend.
  --help           this text

Exit status: 0 when done, 1 when the image could not be written, 2 for a mistake on the
command line.
)";
}

[[noreturn]] void fail(const juce::String& message) { throw quillon::cli::Failure(message.toStdString()); }

Options parseOptions(int argc, char** argv)
{
    Options o;
    quillon::cli::Arguments args(argc, argv, printUsage);
    while (args.next())
    {
        if (args.is("--set"))
            o.settings.add(args.value());
        else if (args.is("--level"))
            o.level = static_cast<float>(args.number(0.0, 1.0));
        else if (args.is("--scale"))
            o.scale = static_cast<float>(args.number(1.0, 4.0));
        else if (args.is("--rate"))
            o.sampleRate = args.number(8000.0, 384000.0);
        else if (args.isOption())
            args.unknownOption();
        else if (o.output != juce::File())
            throw quillon::cli::UsageError("only one output file, please");
        else
            o.output = juce::File::getCurrentWorkingDirectory().getChildFile(args.current());
    }
    if (o.output == juce::File())
        throw quillon::cli::UsageError("no output file given");
    return o;
}

// The editor's needle follows the level the processor publishes after each block. With Master
// Bypass on the processor gives its input back unchanged, the latency later, so one block
// whose peak sits at the wanted level in dBFS, and that is longer than the latency, publishes
// exactly that reading. Master Bypass then goes back to what the settings made it.
void publishLevel(QuillonAudioProcessor& processor, float level)
{
    auto& bypass = quillon::parameterOf(processor.parameters, quillon::parameters::bypass);
    const float setting = bypass.getValue();
    bypass.setValueNotifyingHost(1.0f);
    juce::AudioBuffer<float> buffer(2, processor.getLatencySamples() + 64);
    buffer.clear();
    if (level > 0.0f)
    {
        const float peak = std::pow(10.0f, (60.0f * level - 60.0f) / 20.0f);
        buffer.setSample(0, 0, peak);
        buffer.setSample(1, 0, peak);
    }
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    bypass.setValueNotifyingHost(setting);
}

void writePng(const juce::Image& image, const juce::File& file)
{
    if (!file.getParentDirectory().isDirectory())
        fail("no such folder: " + file.getParentDirectory().getFullPathName());
    juce::MemoryOutputStream stream;
    juce::PNGImageFormat png;
    std::string error;
    if (!png.writeImageToStream(image, stream))
        fail("cannot encode " + file.getFullPathName());
    if (!quillon::files::publishBytes(file.getFullPathName().toStdString(), stream.getData(), stream.getDataSize(),
                                      error))
        fail("cannot write " + file.getFullPathName() + ": " + juce::String(error));
}
} // namespace

namespace
{
int run(int argc, char** argv)
{
    const auto options = parseOptions(argc, argv);
    juce::ScopedJuceInitialiser_GUI juce;

    QuillonAudioProcessor processor;
    for (const auto& setting : options.settings)
    {
        juce::String error;
        if (!quillon::cli::applySetting(processor, setting, error))
            throw quillon::cli::UsageError(error.toStdString());
    }
    if (options.sampleRate)
        processor.prepareToPlay(*options.sampleRate, 512);
    publishLevel(processor, options.level);

    std::unique_ptr<juce::AudioProcessorEditor> editor(processor.createEditor());
    // One timer tick brings the needle from the left stop up to the published level.
    dynamic_cast<QuillonAudioProcessorEditor&>(*editor).timerCallback();
    const auto image = editor->createComponentSnapshot(editor->getLocalBounds(), true, options.scale);
    editor.reset();

    writePng(image, options.output);
    std::cout << "wrote " << options.output.getFullPathName() << " (" << image.getWidth() << " x " << image.getHeight()
              << ")\n";
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    return quillon::cli::runProgram("quillon-screenshot", [&] { return run(argc, argv); });
}
