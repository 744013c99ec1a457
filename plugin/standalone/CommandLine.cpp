// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/CommandLine.h"

#include <cstring>
#include <iostream>

namespace quillon::live
{
namespace
{
// The text --help prints as it stands; a raw string keeps its quotes and line breaks as written,
// so it is edited here exactly as users will read it.
constexpr const char* help = R"(Usage: quillon [--help] [--version]

Quillon, the opto compressor and limiter, on a live microphone: the plug-in's own
processor and editor in a window of their own, for streaming, calls and live
podcasts. Its output is a source that OBS, a recorder or a call can take.

Audio
  When a JACK server runs (on a PipeWire desktop: pipewire-jack, with pw-jack
  where the system's libjack is JACK's own), Quillon is a JACK client named
  Quillon, with the ports input_1 and input_2 (what it levels) and levelled_1
  and levelled_2 (the result). It connects them to nothing: connect them in a
  patchbay (qpwgraph, Helvum, QjackCtl) or with jack_connect or pw-link.
  Otherwise it plays through ALSA, on the devices chosen in Audio settings.
  If the JACK server stops or the device goes, the window says so and Quillon
  carries on when it is back.

Audio settings
  The devices, the buffer size, and "Mute audio input": on at first, so that
  a microphone never feeds its own speakers; while it is on, Quillon levels
  silence. Turn it off once the output goes where it cannot reach them (to OBS,
  a recorder, headphones). The window shows the latency: the plug-in's 159
  samples at 48 kHz plus the device's, in samples and ms.

Presets and settings
  The factory presets are those of the VST3 and LV2 builds. The settings
  (device, presets, every control) are kept in ~/.config/Quillon.settings,
  written after every change.

Options
  --help       shows this help and exits
  --version    shows the version and exits
)";
} // namespace

// An empty result means the app should go on and start; a value is the exit status to stop with at
// once: 0 after help or version, 2 for any other command line.
std::optional<int> answerCommandLine(int argc, const char* const* argv)
{
    // Only the program's own name: there is nothing to answer.
    if (argc < 2)
        return std::nullopt;
    // An option counts only on its own. "--help --version" has argc 3, so it falls through to the
    // error, which names only argv[1].
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
    {
        std::cout << help;
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    {
        std::cout << "quillon " << JucePlugin_VersionString << "\n";
        return 0;
    }
    // Any argument other than a lone --help or --version ends here, on standard error, with status
    // 2.
    std::cerr << "quillon: unknown argument \"" << argv[1] << "\": quillon takes only --help and --version\n";
    return 2;
}

} // namespace quillon::live
