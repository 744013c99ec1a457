// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// A decoder fed packet by packet and drained of frames, as FFmpeg's own tools feed theirs:
// receive first; a packet the decoder cannot take yet is offered again; a packet it refuses is
// passed over and counted, and so is a frame it decoded with damage concealed; the end of the
// input drains it. Only a failed read, running out of memory, or a decoder that stops taking
// packets ends the stream early.
#include "tools/audiofile/Av.h"

#include <cstdint>
#include <string>

namespace quillon::audio
{

class DecodeLoop
{
public:
    // The three calls the loop makes: FFmpeg's, or a test's.
    struct Codec
    {
        virtual ~Codec() = default;
        virtual int read(AVPacket& packet) = 0;       // the stream's next packet; AVERROR_EOF at the end
        virtual int send(const AVPacket* packet) = 0; // nullptr: the input has ended
        virtual int receive(AVFrame& frame) = 0;
    };

    // `packet` is the loop's to fill and empty.
    DecodeLoop(Codec& decoder, AVPacket& slot) : codec(decoder), packet(slot) {}

    // The next decoded frame into `frame`: true. False at the end, and false with `error` set
    // when decoding cannot go on.
    bool next(AVFrame& frame, std::string& error);

    std::int64_t packets() const { return sent; }                  // handed to the decoder
    std::int64_t damaged() const { return damages; }               // refused, or decoded with damage concealed
    const std::string& firstDamage() const { return firstReason; } // what the decoder said of the first

private:
    void damage(int code);

    Codec& codec;
    AVPacket& packet;
    bool pending = false;  // `packet` waits to be offered again
    bool draining = false; // the input has ended
    bool failedSinceSend = false;
    std::int64_t sent = 0, damages = 0;
    std::string firstReason;
};

} // namespace quillon::audio
