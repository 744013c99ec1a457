// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/SoxrConverter.h"

#include <soxr.h>

#include <algorithm>
#include <stdexcept>

namespace quillon::level
{

SoxrConverter::SoxrConverter(double inRate, double outRate, int channelCount, Use use) : channels(channelCount)
{
    // Both input and output are interleaved 32-bit floats.
    const auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // Audio that will be heard gets soxr's very-high-quality filter; audio that is only measured
    // gets the quick setting.
    const auto quality = soxr_quality_spec(use == Use::heard ? SOXR_VHQ : SOXR_QQ, SOXR_ROLLOFF_NONE);
    soxr_error_t error = nullptr;
    converter = soxr_create(inRate, outRate, static_cast<unsigned>(channels), &error, &io, &quality, nullptr);
    // If soxr cannot be set up, this throws with soxr's own message when it gives one.
    if (converter == nullptr || error != nullptr)
        throw std::runtime_error(std::string("soxr: ") + (error != nullptr ? error : "cannot convert"));
    // The output buffer holds 8192 frames of every channel and is reused on each call.
    out.resize(static_cast<size_t>(8192 * channels));
}

SoxrConverter::~SoxrConverter() { soxr_delete(converter); }

// Keeps calling soxr until the input is used up and a call leaves the buffer less than full. A
// full buffer means soxr may hold more output, so a last call that fills all 8192 frames loops
// once more. A null input (from finish) tells soxr the stream has ended, and the loop drains it
// until a call makes nothing. A sink that returns false stops everything with false.
bool SoxrConverter::run(const float* interleaved, std::int64_t frames, const FrameSink& sink)
{
    const size_t outFrames = out.size() / static_cast<size_t>(channels);
    for (;;)
    {
        size_t used = 0, made = 0;
        soxr_process(converter, interleaved, static_cast<size_t>(frames), &used, out.data(), outFrames, &made);
        if (made > 0 && !sink(out.data(), static_cast<std::int64_t>(made)))
            return false;
        if (interleaved != nullptr)
        {
            interleaved += used * static_cast<size_t>(channels);
            frames -= static_cast<std::int64_t>(used);
            if (frames <= 0 && made < outFrames)
                return true;
        }
        else if (made == 0)
            return true;
    }
}

bool SoxrConverter::push(const float* interleaved, std::int64_t frames, const FrameSink& sink)
{
    // A count of zero or less never reaches soxr, so only finish() ever passes the null input that
    // ends the stream.
    return frames <= 0 || run(interleaved, frames, sink);
}

bool SoxrConverter::finish(const FrameSink& sink) { return run(nullptr, 0, sink); }

bool LengthFitter::push(const float* interleaved, std::int64_t frames)
{
    // Frames are released only once more than twice holdFrames are held, and the last holdFrames
    // always stay back for finish() to trim or pad. For example, holding 20000 frames releases
    // 11808 and keeps 8192.
    held.insert(held.end(), interleaved, interleaved + frames * channels);
    const auto heldFrames = static_cast<std::int64_t>(held.size()) / channels;
    if (heldFrames <= 2 * holdFrames)
        return true;
    const auto release = heldFrames - holdFrames;
    if (!sink(held.data(), release))
        return false;
    passed += release;
    held.erase(held.begin(), held.begin() + release * channels);
    return true;
}

bool LengthFitter::finish(std::int64_t length)
{
    // The held frames are cut or padded with zeros to reach exactly `length` in total. With 11808
    // passed, a length of 19000 sends 7192 and drops 1000, while 21000 sends 9192 with 1000 frames
    // of silence. If more than `length` has already passed, nothing more is sent.
    const auto wanted = std::max<std::int64_t>(0, length - passed);
    held.resize(static_cast<size_t>(wanted * channels), 0.0f);
    return wanted == 0 || sink(held.data(), wanted);
}

} // namespace quillon::level
