// SPDX-License-Identifier: AGPL-3.0-or-later
#include "plugin/standalone/AudioSetupChoice.h"

namespace quillon::live
{
namespace
{
constexpr const char* jackType = "JACK";

// The JACK server's own ports when it has them (a plain JACK server's "system"), else the first
// client listed. Only the number of ports follows from it: nothing is connected until the user
// connects it.
juce::String pickClient(const juce::StringArray& clients)
{
    if (clients.contains("system"))
        return "system";
    return clients.isEmpty() ? juce::String() : clients[0];
}

bool listedOrEmpty(const juce::String& name, const juce::StringArray& clients)
{
    return name.isEmpty() || clients.contains(name);
}

bool isUsableJackSetup(const juce::XmlElement& saved, const JackClients& jack)
{
    const auto input = saved.getStringAttribute("audioInputDeviceName");
    const auto output = saved.getStringAttribute("audioOutputDeviceName");
    return saved.getStringAttribute("deviceType") == jackType && (input.isNotEmpty() || output.isNotEmpty())
        && listedOrEmpty(input, jack.sources) && listedOrEmpty(output, jack.destinations);
}
} // namespace

std::unique_ptr<juce::XmlElement> chooseAudioSetup(const juce::XmlElement* saved, const JackClients& jack)
{
    const bool jackRuns = !jack.sources.isEmpty() || !jack.destinations.isEmpty();
    if (!jackRuns)
    {
        if (saved != nullptr && saved->getStringAttribute("deviceType") != jackType)
            return std::make_unique<juce::XmlElement>(*saved);
        return nullptr;
    }
    if (saved != nullptr && isUsableJackSetup(*saved, jack))
        return std::make_unique<juce::XmlElement>(*saved);

    auto setup = std::make_unique<juce::XmlElement>("DEVICESETUP");
    setup->setAttribute("deviceType", jackType);
    setup->setAttribute("audioInputDeviceName", pickClient(jack.sources));
    setup->setAttribute("audioOutputDeviceName", pickClient(jack.destinations));
    return setup;
}

} // namespace quillon::live
