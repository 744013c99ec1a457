// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The audio setup the live app starts with. JACK whenever a JACK server runs, because that is
// where a streamer's other programs (OBS, a recorder, a call) can take Quillon's output; ALSA
// otherwise. A saved setup of the chosen kind is kept whole: the user's devices and buffer size.

#include <juce_core/juce_core.h>

#include <memory>

namespace quillon::live
{

// JACK's "devices" are its clients: those with output ports Quillon can listen to, and those
// with input ports it can feed. Both lists are empty when no server runs.
struct JackClients
{
    juce::StringArray sources, destinations;
};

// The device setup to start from, in the framework's saved form (<DEVICESETUP>), or null to let
// the framework open the first kind of device that has any (ALSA's defaults).
std::unique_ptr<juce::XmlElement> chooseAudioSetup(const juce::XmlElement* saved, const JackClients& jack);

} // namespace quillon::live
