// SPDX-License-Identifier: AGPL-3.0-or-later
// Our loop over zita-resampler's filters against the library's own Resampler::process, call by
// call: the same input read and the same frames made at every step, however the blocks are cut,
// and every sample within float rounding of the library's.
#include "plugin/ZitaPolyphase.h"
#include "plugin/RateStage.h"

#include "tools/signals/SeededRandom.h"

#include <zita-resampler/resampler.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
struct Conversion
{
    const char* name;
    double hostRate;
    int channels;
    bool toModel; // host rate -> 48 kHz, or back
};

// Both directions at every converted rate of the rate stage's table, mono beside stereo.
const Conversion conversions[] = {
    { "8kIn", 8000.0, 2, true },         { "8kOut", 8000.0, 2, false },         { "11k025In", 11025.0, 2, true },
    { "11k025Out", 11025.0, 2, false },  { "16kIn", 16000.0, 2, true },         { "16kOut", 16000.0, 2, false },
    { "22k05MonoIn", 22050.0, 1, true }, { "22k05MonoOut", 22050.0, 1, false }, { "32kIn", 32000.0, 2, true },
    { "32kOut", 32000.0, 2, false },     { "44k1In", 44100.0, 2, true },        { "44k1Out", 44100.0, 2, false },
    { "44k1MonoIn", 44100.0, 1, true },  { "44k1MonoOut", 44100.0, 1, false },  { "88k2In", 88200.0, 2, true },
    { "88k2Out", 88200.0, 2, false },    { "96kIn", 96000.0, 2, true },         { "96kOut", 96000.0, 2, false },
    { "176k4In", 176400.0, 2, true },    { "176k4Out", 176400.0, 2, false },    { "192kIn", 192000.0, 2, true },
    { "192kOut", 192000.0, 2, false },   { "384kIn", 384000.0, 2, true },       { "384kOut", 384000.0, 2, false },
    { "Odd44056In", 44056.0, 2, true },  { "Odd44056Out", 44056.0, 2, false },
};

std::string conversionName(const testing::TestParamInfo<Conversion>& row) { return row.param.name; }

// One call: `frames` of input (or of silence), room for `room` outputs (or counted only).
struct Call
{
    int frames;
    int room;
    bool silence;
    bool countOnly;
};

constexpr int plenty = 1 << 16;

// The calls the rate stage makes (silence to prime, counted or kept; chunks of up to 256
// frames), and cuts it never makes: single frames, long blocks, room for fewer outputs than
// the input would give, and none.
const Call primingCalls[] = { { 31, plenty, true, true }, { 40, plenty, true, false } };
const Call cycleCalls[] = { { 1, plenty, false, false },    { 7, plenty, false, false }, { 300, plenty, false, false },
                            { 2048, plenty, false, false }, { 13, 5, false, false },     { 512, 3, false, false },
                            { 999, plenty, false, false },  { 256, 0, false, false },    { 64, plenty, false, true },
                            { 256, plenty, false, false } };

class ConverterAtHostRate : public testing::TestWithParam<Conversion>
{};

TEST_P(ConverterAtHostRate, ReadsMakesAndSumsAsZitaResamplerDoes)
{
    const Conversion conversion = GetParam();
    const quillon::RateRatio ratio = quillon::nearestRateRatio(conversion.hostRate);
    const unsigned from = conversion.toModel ? ratio.host : ratio.model;
    const unsigned to = conversion.toModel ? ratio.model : ratio.host;
    const int channels = conversion.channels;
    const auto halfLength = quillon::RateStage::halfLength;
    const double cutoff = quillon::RateStage::cutoff;

    Resampler zita;
    ASSERT_EQ(zita.setup(from, to, static_cast<unsigned>(channels), halfLength, cutoff), 0);
    quillon::ZitaPolyphase ours;
    ASSERT_TRUE(ours.setup(from, to, channels, halfLength, cutoff));
    ASSERT_EQ(ours.inputSize(), zita.inpsize());

    // Full-scale noise. Each output is a float sum of inpsize() products, which both loops add
    // in at most inpsize() / 8 + 4 rounded steps along any path; with the weights' magnitudes
    // summing to less than 3 (2.73 at most for these filters), each lies within that many times
    // 3 units of the last place of full scale from the exact sum, and so within twice as much of
    // the other. A weight in the wrong place or a window one frame off moves a sample by far more.
    const double tolerance = 2.0 * (zita.inpsize() / 8 + 4) * 3.0 * std::ldexp(1.0, -24);
    quillon::signals::SeededRandom random(0xC0417E25u);
    std::vector<float> signal(static_cast<std::size_t>(20000 * channels));
    for (float& x : signal)
        x = static_cast<float>(random.bipolar());

    std::vector<Call> calls(std::begin(primingCalls), std::end(primingCalls));
    for (int round = 0; round < 4; ++round)
        calls.insert(calls.end(), std::begin(cycleCalls), std::end(cycleCalls));

    std::size_t read = 0; // frames of the signal taken so far
    long made = 0;
    for (std::size_t k = 0; k < calls.size(); ++k)
    {
        const Call& call = calls[k];
        const int outputs = std::min(call.room, static_cast<int>((call.frames + 2L) * to / from) + 8);
        std::vector<float> zitaOut(static_cast<std::size_t>(std::max(outputs, 1) * channels), 0.0f);
        float* const interleavedIn = call.silence ? nullptr : signal.data() + read * channels;
        zita.inp_count = static_cast<unsigned>(call.frames);
        zita.inp_data = interleavedIn;
        zita.out_count = static_cast<unsigned>(call.room);
        zita.out_data = call.countOnly ? nullptr : zitaOut.data();
        zita.process();

        std::vector<std::vector<float>> planarIn(2, std::vector<float>(static_cast<std::size_t>(call.frames)));
        for (int c = 0; c < channels && !call.silence; ++c)
            for (int i = 0; i < call.frames; ++i)
                planarIn[c][i] = signal[(read + i) * channels + c];
        std::vector<std::vector<float>> planarOut(2, std::vector<float>(static_cast<std::size_t>(outputs) + 1));
        const float* const in[2] = { planarIn[0].data(), planarIn[1].data() };
        float* const out[2] = { planarOut[0].data(), planarOut[1].data() };
        const auto done =
            ours.process(call.silence ? nullptr : in, call.frames, call.countOnly ? nullptr : out, call.room);

        const int zitaTaken = call.frames - static_cast<int>(zita.inp_count);
        const int zitaMade = call.room - static_cast<int>(zita.out_count);
        ASSERT_EQ(done.taken, zitaTaken) << "call " << k;
        ASSERT_EQ(done.made, zitaMade) << "call " << k;
        ASSERT_LE(zitaMade, outputs) << "call " << k;
        for (int i = 0; i < zitaMade && !call.countOnly; ++i)
            for (int c = 0; c < channels; ++c)
                ASSERT_NEAR(out[c][i], zitaOut[static_cast<std::size_t>(i * channels + c)], tolerance)
                    << "call " << k << ", output " << made + i << ", channel " << c;
        if (!call.silence)
            read += static_cast<std::size_t>(zitaTaken);
        made += zitaMade;
    }
    EXPECT_GT(read, 8000u);
}

INSTANTIATE_TEST_SUITE_P(Rates, ConverterAtHostRate, testing::ValuesIn(conversions), conversionName);

// A ratio zita-resampler refuses (more than 1000 phases), or more channels than the loop runs,
// leave the converter refusing, so that the rate stage stays out of the path.
TEST(ZitaPolyphase, RefusesWhatItCannotRun)
{
    quillon::ZitaPolyphase converter;
    EXPECT_FALSE(converter.setup(1, 1001, 2, quillon::RateStage::halfLength, quillon::RateStage::cutoff));
    EXPECT_FALSE(converter.setup(147, 160, 3, quillon::RateStage::halfLength, quillon::RateStage::cutoff));
}
} // namespace
