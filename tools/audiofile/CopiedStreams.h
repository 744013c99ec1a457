// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// What an output takes over from its input file besides the levelled audio: tags, chapters,
// cover art and video, copied as packets (never decoded).
#include "tools/audiofile/AudioWriter.h"
#include "tools/audiofile/Av.h"

#include <functional>
#include <vector>

namespace quillon::audio
{

class CopiedStreams
{
public:
    // Opens the input again; false with a reason when it cannot be read.
    bool open(const Carry& carry, std::string& error);
    bool active() const { return source != nullptr; }

    // Adds the output's streams in the input's order, calling `addAudio` where the levelled
    // stream goes: the video when `video`, the cover art when `metadata` and the muxer holds it.
    bool addStreams(AVFormatContext& output, bool video, bool metadata, const std::function<bool()>& addAudio,
                    std::string& error);
    // The input's tags and chapters, on the output and (for Ogg, which keeps them per stream)
    // on its audio stream; an AVERROR code when one could not be copied. Chapters whose times
    // are not credible are left out.
    int copyMetadata(AVFormatContext& output, AVStream& audio) const;
    // Writes the copied streams' packets up to `seconds` (all of them for infinity); an
    // AVERROR code when one failed.
    int writeUpTo(AVFormatContext& output, double seconds);

private:
    av::Input source;
    int audioStream = -1;
    std::vector<int> target; // output stream for each input stream; -1: not copied
    av::Packet packet;
    bool pending = false, ended = false;
};

} // namespace quillon::audio
