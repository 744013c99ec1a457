// SPDX-License-Identifier: AGPL-3.0-or-later
// The decode loop against a scripted decoder: every packet reaches it once and in order, even
// when it asks for one again later; what it refuses or flags is counted and passed over; a
// decoder that is stuck, or out of memory, ends the stream with its reason instead of a loop.
#include "tools/audiofile/DecodeLoop.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace
{
using quillon::audio::DecodeLoop;

// A decoder whose answers a test case writes: packets 1 to `packets`, one frame each (stamped
// with its packet's number), given out a packet late when `delay`.
struct Script
{
    int packets = 5;
    std::map<int, std::vector<int>> offers; // a packet's answers to its first offers, then 0
    std::set<int> lostAfter;                // its frame lost: the next receive fails
    std::set<int> flagged;                  // its frame decoded with damage concealed
    bool delay = false;
    bool stuck = false; // once the first packet is in, every receive fails and every send waits
};

class ScriptedCodec : public DecodeLoop::Codec
{
public:
    explicit ScriptedCodec(const Script& s) : script(s) {}

    int read(AVPacket& packet) override
    {
        if (next > script.packets)
            return AVERROR_EOF;
        packet.pts = next++;
        return 0;
    }

    int send(const AVPacket* packet) override
    {
        if (packet == nullptr)
        {
            draining = true;
            return 0;
        }
        if (script.stuck && !reached.empty())
            return AVERROR(EAGAIN);
        const int id = static_cast<int>(packet->pts);
        const auto& answers = script.offers.count(id) != 0 ? script.offers.at(id) : std::vector<int> {};
        const size_t offer = offered[id]++;
        const int answer = offer < answers.size() ? answers[offer] : 0;
        if (answer != AVERROR(EAGAIN))
            reached.push_back(id);
        if (answer != 0)
            return answer;
        if (script.lostAfter.count(id) != 0)
            lost = true;
        else
            held.push_back(id);
        return 0;
    }

    int receive(AVFrame& frame) override
    {
        if (script.stuck && !reached.empty())
            return AVERROR_INVALIDDATA;
        if (std::exchange(lost, false))
            return AVERROR_INVALIDDATA;
        if (!held.empty() && (!script.delay || held.size() > 1 || draining))
        {
            frame.pts = held.front();
            frame.flags = script.flagged.count(held.front()) != 0 ? AV_FRAME_FLAG_CORRUPT : 0;
            held.pop_front();
            return 0;
        }
        return draining ? AVERROR_EOF : AVERROR(EAGAIN);
    }

    std::vector<int> reached; // the packets the decoder answered, in the order it did

private:
    const Script& script;
    int next = 1;
    std::map<int, size_t> offered;
    std::deque<int> held;
    bool lost = false, draining = false;
};

struct DecodeCase
{
    const char* name;
    Script script;
    std::vector<int> frames; // the frames given out, by their packets' numbers
    std::int64_t damaged;
    const char* error; // nullptr: the stream ends normally
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class DecodeLoopCases : public testing::TestWithParam<DecodeCase>
{};

TEST_P(DecodeLoopCases, GivesEveryFrameAndCountsTheDamage)
{
    const DecodeCase& c = GetParam();
    ScriptedCodec codec(c.script);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    ASSERT_TRUE(packet != nullptr && frame != nullptr);
    DecodeLoop loop(codec, *packet);
    std::vector<int> frames;
    std::string error;
    for (int guard = 0; guard < 100 && loop.next(*frame, error); ++guard)
        frames.push_back(static_cast<int>(frame->pts));
    av_packet_free(&packet);
    av_frame_free(&frame);

    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(loop.damaged(), c.damaged);
    EXPECT_EQ(error, c.error != nullptr ? c.error : "");
    if (c.error == nullptr)
    {
        // Every packet went to the decoder once, in order, whatever it made of it.
        EXPECT_EQ(codec.reached, (std::vector<int> { 1, 2, 3, 4, 5 }));
        EXPECT_EQ(loop.packets(), 5);
    }
    if (c.damaged > 0)
    {
        EXPECT_EQ(loop.firstDamage(), "Invalid data found when processing input");
    }
}

Script offering(int id, std::vector<int> answers, std::set<int> lostAfter = {})
{
    Script s;
    s.offers[id] = std::move(answers);
    s.lostAfter = std::move(lostAfter);
    return s;
}

Script losing(std::set<int> ids, bool delay = false)
{
    Script s;
    s.lostAfter = std::move(ids);
    s.delay = delay;
    return s;
}

Script delayed()
{
    Script s;
    s.delay = true;
    return s;
}

Script flagging(int id)
{
    Script s;
    s.flagged = { id };
    return s;
}

Script stuck()
{
    Script s;
    s.stuck = true;
    return s;
}

const DecodeCase decodeCases[] = {
    { "Clean", Script {}, { 1, 2, 3, 4, 5 }, 0, nullptr },
    { "DelayedFramesDrainedAtTheEnd", delayed(), { 1, 2, 3, 4, 5 }, 0, nullptr },
    // After a frame lost in decoding, the next packet is offered before the decoder has given
    // up what it holds: it waits its turn, and is not lost as well.
    { "PacketNotTakenYetIsOfferedAgain", offering(3, { AVERROR(EAGAIN) }, { 2 }), { 1, 3, 4, 5 }, 1, nullptr },
    { "RefusedPacketPassedOver", offering(3, { AVERROR_INVALIDDATA }), { 1, 2, 4, 5 }, 1, nullptr },
    { "FrameLostInDecodingPassedOver", losing({ 2, 4 }), { 1, 3, 5 }, 2, nullptr },
    { "FlaggedFrameKept", flagging(5), { 1, 2, 3, 4, 5 }, 1, nullptr },
    { "LastPacketLostWhileDraining", losing({ 5 }, true), { 1, 2, 3, 4 }, 1, nullptr },
    { "StuckDecoderFails", stuck(), {}, 1, "Invalid data found when processing input" },
    { "OutOfMemoryFails", offering(2, { AVERROR(ENOMEM) }), { 1 }, 0, "Cannot allocate memory" },
    // It wants input and takes none: a loop would never end.
    { "DecoderTakingNothingFails",
      offering(1, { AVERROR(EAGAIN), AVERROR(EAGAIN) }),
      {},
      0,
      "Resource temporarily unavailable" },
};

INSTANTIATE_TEST_SUITE_P(DecodeLoop, DecodeLoopCases, testing::ValuesIn(decodeCases),
                         [](const testing::TestParamInfo<DecodeCase>& row) { return std::string(row.param.name); });
} // namespace
