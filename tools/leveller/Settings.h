// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// How files are levelled, whichever front end asked: the command line fills it from its
// options, the page from its form.

#include "tools/audiofile/AudioReader.h"
#include "tools/audiofile/OutputFormat.h"
#include "tools/leveller/Delivery.h"
#include "tools/leveller/conversation/EpisodePlan.h"
#include "tools/presets/FactoryPresets.h"

#include <string>
#include <vector>

namespace quillon::level
{

struct Settings
{
    // The plug-in pass: a factory preset (nullptr: the plug-in's defaults), then "ID=VALUE" each.
    const presets::FactoryPreset* preset = presets::find("Spoken Word");
    std::vector<std::string> pluginSettings;
    audio::ReadOptions read;
    Delivery delivery;
    audio::OutputRequest output;
    bool keepMetadata = true; // tags, cover art and chapters carry over
    bool overwrite = false;   // an output already there is written again rather than skipped
    bool analyzeOnly = false; // every figure, no file written
    bool series = false;      // the readings once a second, for the JSON report and the page
    int peaksPerSecond = 0;   // the waveform in and out, reduced for drawing (the page); 0: none
    bool evenVoices = true;   // each phrase brought to one speech level before the plug-in, the room held after it
    // A conversation recorded one track per person (an episode).
    conversation::PlanSettings conversation;
    bool align = false; // each track's offset against the first found from the bleed
    bool stems = false; // each processed track written too, lined up with the mix
};

} // namespace quillon::level
