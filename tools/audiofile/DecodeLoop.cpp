// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/audiofile/DecodeLoop.h"

namespace quillon::audio
{

void DecodeLoop::damage(int code)
{
    if (damages++ == 0)
        firstReason = av::errorText(code);
}

bool DecodeLoop::next(AVFrame& frame, std::string& error)
{
    const auto fail = [&](int code)
    {
        error = av::errorText(code);
        return false;
    };
    for (;;)
    {
        const int received = codec.receive(frame);
        if (received == 0)
        {
            if ((frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame.decode_error_flags != 0)
                damage(AVERROR_INVALIDDATA);
            return true;
        }
        if (received == AVERROR_EOF)
            return false;
        if (received != AVERROR(EAGAIN))
        {
            // Two failures with no packet between them: the decoder is stuck on its own state.
            if (received == AVERROR(ENOMEM) || failedSinceSend)
                return fail(received);
            damage(received);
            failedSinceSend = true;
        }
        // A decoder that is drained gives frames, an error or the end, never a wish for more.
        if (draining)
            return false;
        if (!pending)
        {
            const int read = codec.read(packet);
            if (read == AVERROR_EOF)
            {
                draining = true;
                const int flushed = codec.send(nullptr);
                if (flushed < 0 && flushed != AVERROR_EOF)
                    return fail(flushed);
                continue;
            }
            if (read < 0)
                return fail(read);
            pending = true;
        }
        const int taken = codec.send(&packet);
        if (taken == AVERROR(EAGAIN))
        {
            // It holds frames still: they come first, then the packet is offered again.
            if (received == AVERROR(EAGAIN))
                return fail(taken); // it wants input and takes none
            continue;
        }
        av_packet_unref(&packet);
        pending = false;
        failedSinceSend = false;
        ++sent;
        if (taken == AVERROR(ENOMEM))
            return fail(taken);
        if (taken < 0)
            damage(taken);
    }
}

} // namespace quillon::audio
