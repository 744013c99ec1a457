// SPDX-License-Identifier: AGPL-3.0-or-later
// The model at every host rate, through the processor: the reported latency and the dry path
// checked bit for bit, the output against the cutting of the blocks, the wet path's passband,
// images and alignment with the dry path measured, and the ratios the model's clock is run at.
#include "plugin/RateStage.h"
#include "plugin/PluginProcessor.h"

#include "tests/support/ProcessorState.h"
#include "tools/signals/SeededRandom.h"
#include "tools/signals/ToneFit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace
{
using quillon::signals::fitLastSeconds;
using quillon::signals::residualDb;
using quillon::signals::ToneFit;
using quillon::testsupport::setPlain;

using Planar = std::vector<std::vector<float>>;

struct HostRate
{
    const char* name;
    double hz;
    int channels;
};

// Every common rate from 8 to 384 kHz; rates with an odd ratio to 48 kHz (44056 Hz, and
// 47999.5 Hz, whose nearest ratio is 1:1); mono beside stereo.
const HostRate hostRates[] = {
    { "8k", 8000.0, 2 },        { "11k025", 11025.0, 2 },     { "16k", 16000.0, 2 },      { "22k05Mono", 22050.0, 1 },
    { "32k", 32000.0, 2 },      { "44k1", 44100.0, 2 },       { "44k1Mono", 44100.0, 1 }, { "88k2", 88200.0, 2 },
    { "96k", 96000.0, 2 },      { "176k4", 176400.0, 2 },     { "192k", 192000.0, 2 },    { "384k", 384000.0, 2 },
    { "Odd44056", 44056.0, 2 }, { "Odd47999_5", 47999.5, 2 },
};

std::string rowName(const testing::TestParamInfo<HostRate>& row) { return row.param.name; }

std::unique_ptr<QuillonAudioProcessor> preparedAt(const HostRate& rate, int maxBlock)
{
    auto p = std::make_unique<QuillonAudioProcessor>();
    const auto set = rate.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(set);
    layout.outputBuses.add(set);
    EXPECT_TRUE(p->setBusesLayout(layout));
    p->prepareToPlay(rate.hz, maxBlock);
    return p;
}

// Runs `input` through the processor in blocks whose sizes repeat `sizes`; `beforeBlock` may
// move parameters before a block, as a host's automation does.
Planar render(QuillonAudioProcessor& p, const Planar& input, const std::vector<int>& sizes,
              const std::function<void(long block)>& beforeBlock = {})
{
    const auto channels = static_cast<int>(input.size());
    const auto total = static_cast<long>(input[0].size());
    int largest = 1;
    for (int size : sizes)
        largest = std::max(largest, size);
    juce::AudioBuffer<float> buffer(channels, largest);
    juce::MidiBuffer midi;
    Planar out(input.size(), std::vector<float>(input[0].size()));
    long at = 0;
    for (long block = 0; at < total; ++block)
    {
        const int n =
            static_cast<int>(std::min<long>(sizes[static_cast<std::size_t>(block) % sizes.size()], total - at));
        if (beforeBlock)
            beforeBlock(block);
        buffer.setSize(channels, n, false, false, true);
        for (int c = 0; c < channels; ++c)
            buffer.copyFrom(c, 0, input[static_cast<std::size_t>(c)].data() + at, n);
        p.processBlock(buffer, midi);
        for (int c = 0; c < channels; ++c)
            std::copy(buffer.getReadPointer(c), buffer.getReadPointer(c) + n,
                      out[static_cast<std::size_t>(c)].begin() + at);
        at += n;
    }
    return out;
}

Planar tone(const HostRate& rate, double hz, double amplitude, double seconds)
{
    const auto n = static_cast<std::size_t>(seconds * rate.hz);
    Planar x(static_cast<std::size_t>(rate.channels), std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i)
        for (auto& channel : x)
            channel[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate.hz));
    return x;
}

// Noise with a loud passage, so that the model compresses, and samples no signal should hold:
// NaN, infinities, subnormals and negative zero; in both channels alike, or each its own.
Planar hostileNoise(const HostRate& rate, std::size_t frames, bool identicalChannels = false)
{
    quillon::signals::SeededRandom random(0x5EED0025u);
    Planar x(static_cast<std::size_t>(rate.channels), std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < x.size(); ++c)
        {
            const float level = (i / 4000) % 3 == 1 ? 0.9f : 0.05f;
            x[c][i] = identicalChannels && c > 0 ? x[0][i] : level * (2.0f * random.unitFloat() - 1.0f);
        }
    const float specials[] = { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min(),
                               -0.0f };
    for (std::size_t i = 997; i < frames; i += 1499)
        for (std::size_t c = 0; c < x.size(); ++c)
            if (identicalChannels || c == i % x.size())
                x[c][i] = specials[(i / 1499) % std::size(specials)];
    return x;
}

Planar hostileNoise(const HostRate& rate, double seconds)
{
    return hostileNoise(rate, static_cast<std::size_t>(seconds * rate.hz));
}

// What the dry path gives at 48 kHz for a host sample: non-finite input as +0.0, a subnormal
// as zero (blocks run with denormals-are-zero), everything else unchanged.
float sanitised(float x)
{
    if (!std::isfinite(x) || std::fpclassify(x) == FP_SUBNORMAL)
        return 0.0f;
    return x;
}

bool sameFloat(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double db(double ratio) { return 20.0 * std::log10(ratio); }

class AtHostRate : public testing::TestWithParam<HostRate>
{};

// What a host does for a stretch of its session: the routing it sets before every block, the
// sizes of the blocks (repeated), and whether they come with the channel count the session was
// not prepared with.
enum class Routing
{
    Mix60,
    Mix30,
    Mix100,
    Mix0,
    PowerOff,
    Bypass
};

struct HostStretch
{
    Routing routing;
    std::vector<int> blocks;
    bool otherChannelCount = false;
};

struct HostBehaviour
{
    const char* name;
    bool identicalChannels; // so that a block of either channel count tells the model the same
    std::vector<HostStretch> stretches;
};

const HostBehaviour hostBehaviours[] = {
    { "MixAndBypassMoveBetweenAnyBlocks",
      false,
      { { Routing::Mix60, { 512 } },
        { Routing::Bypass, { 300 } },
        { Routing::Mix30, { 999 } },
        { Routing::PowerOff, { 7, 13 } },
        { Routing::Mix100, { 2048 } },
        { Routing::Mix0, { 1, 255 } },
        { Routing::Mix60, { 256 } },
        { Routing::Mix30, { 64 } } } },
    { "OtherChannelCountsComeOutDelayedDry",
      true,
      { { Routing::Mix60, { 512 } },
        { Routing::Mix60, { 300 }, true },
        { Routing::Mix60, { 512 } },
        { Routing::PowerOff, { 999 }, true },
        { Routing::Mix30, { 2048 } } } },
    { "QueueAtItsFullestAndEmptiest",
      false,
      { { Routing::Mix60, { quillon::RateStage::chunkFrames } },
        { Routing::Mix60, { 1 } },
        { Routing::Mix60, { 3 * 512 + 1 } },
        { Routing::Mix60, { quillon::RateStage::chunkFrames - 1, quillon::RateStage::chunkFrames + 1 } } } },
};

void setRouting(QuillonAudioProcessor& p, Routing routing)
{
    const float mixes[] = { 60.0f, 30.0f, 100.0f, 0.0f, 60.0f, 60.0f }; // in the order of Routing
    setPlain(p, "mix", mixes[static_cast<int>(routing)]);
    setPlain(p, "power", routing == Routing::PowerOff ? 0.0f : 1.0f);
    setPlain(p, "bypass", routing == Routing::Bypass ? 1.0f : 0.0f);
}

bool isDry(Routing routing)
{
    return routing == Routing::Mix0 || routing == Routing::PowerOff || routing == Routing::Bypass;
}

// A host's session: each stretch `stretchFrames` long, its last block cut short where it ends.
struct Session
{
    Planar output;
    std::vector<int> channelsAt; // the channel count of each frame's block
};

Session playSession(const HostRate& rate, const Planar& input, const std::vector<HostStretch>& stretches,
                    long stretchFrames)
{
    auto p = preparedAt(rate, 512);
    const int other = rate.channels == 2 ? 1 : 2;
    Session session { Planar(2, std::vector<float>(input[0].size())), std::vector<int>(input[0].size()) };
    juce::AudioBuffer<float> buffer(2, 3 * 512 + 1);
    juce::MidiBuffer midi;
    long at = 0;
    for (const HostStretch& stretch : stretches)
        for (long block = 0, end = at + stretchFrames; at < end; ++block)
        {
            const int n = static_cast<int>(
                std::min<long>(stretch.blocks[static_cast<std::size_t>(block) % stretch.blocks.size()], end - at));
            const int channels = stretch.otherChannelCount ? other : rate.channels;
            setRouting(*p, stretch.routing);
            buffer.setSize(channels, n, false, false, true);
            for (int c = 0; c < channels; ++c)
                buffer.copyFrom(c, 0, input[static_cast<std::size_t>(std::min(c, rate.channels - 1))].data() + at, n);
            p->processBlock(buffer, midi);
            for (int c = 0; c < channels; ++c)
                std::copy(buffer.getReadPointer(c), buffer.getReadPointer(c) + n,
                          session.output[static_cast<std::size_t>(c)].begin() + at);
            std::fill(session.channelsAt.begin() + at, session.channelsAt.begin() + at + n, channels);
            at += n;
        }
    return session;
}

// The first output frame at 48 kHz, past the latency, that is not the dry signal: the engine's
// first frame with a gain to apply.
long firstWetFrameAt48kHz()
{
    const HostRate rate { "48k", 48000.0, 2 };
    const Planar input = hostileNoise(rate, 0.05);
    auto p = preparedAt(rate, 512);
    setRouting(*p, Routing::Mix60);
    const Planar out = render(*p, input, { 512 });
    for (std::size_t i = 159; i < out[0].size(); ++i)
        if (!sameFloat(out[0][i], sanitised(input[0][i - 159])))
            return static_cast<long>(i);
    return -1;
}

// Every frame of a session is the dry signal, delayed by the latency, or what an unchanging
// routing gives, bit for bit, but for a seam where the routing changes: the wet signal of
// either side, smoothed by the converter back, reaches across it as far as the converter's
// filter does (32 frames at the lower rate), on the side that hears it. Old and new routing
// are never added up, and no stretch of old wet is heard under the new dry share, as it
// would be if the stage, rather than the engine, said when a change happens. The routing
// reaches the output with the engine's frames: the model's first frames, which have no gain
// yet, are as dry as at 48 kHz. A block of another channel count than prepared is its dry
// signal, delayed, and the frames after it go on as if it had been any other block.
TEST_P(AtHostRate, HostBehavioursLeaveEveryFrameDryOrAsAnUnchangingRoutingMakesIt)
{
    const HostRate rate = GetParam();
    if (preparedAt(rate, 512)->getConvertedSampleRate() == 0.0)
        GTEST_SKIP() << "the engine runs on the host's samples";
    const int latency = preparedAt(rate, 512)->getLatencySamples();
    EXPECT_EQ(preparedAt(rate, 64)->getLatencySamples(), latency) << "the prepared block size moves the latency";
    const double hostPerModel = rate.hz / 48000.0;
    const long reach = std::lround(quillon::RateStage::halfLength * std::max(1.0, hostPerModel));
    // Long enough for the model's first frames, a seam at each end and a steady run between.
    const long stretchFrames = 2 * latency + 4 * reach + 64;
    static const long firstWet48k = firstWetFrameAt48kHz();
    ASSERT_GT(firstWet48k, 159);

    for (const HostBehaviour& behaviour : hostBehaviours)
    {
        SCOPED_TRACE(behaviour.name);
        const auto frames = static_cast<std::size_t>(stretchFrames) * behaviour.stretches.size();
        const Planar input = hostileNoise(rate, frames, behaviour.identicalChannels);
        const Session session = playSession(rate, input, behaviour.stretches, stretchFrames);

        // Each wet routing of the session held all the way through, and the class each stretch
        // should show: 'D' dry, or the routing's own letter.
        std::vector<std::pair<Routing, Planar>> steady;
        std::string stretchClasses = "D"; // the model's first frames
        for (const HostStretch& stretch : behaviour.stretches)
        {
            const bool dry = isDry(stretch.routing) || stretch.otherChannelCount;
            const char letter = dry ? 'D' : static_cast<char>('a' + static_cast<int>(stretch.routing));
            if (stretchClasses.back() != letter)
                stretchClasses += letter;
            if (!isDry(stretch.routing)
                && std::none_of(steady.begin(), steady.end(),
                                [&](const auto& s) { return s.first == stretch.routing; }))
                steady.emplace_back(
                    stretch.routing,
                    playSession(rate, input, { { stretch.routing, { 512 } } }, static_cast<long>(frames)).output);
        }

        const auto frameClass = [&](std::size_t t)
        {
            const auto matches = [&](const auto& expected)
            {
                for (int c = 0; c < session.channelsAt[t]; ++c)
                    if (!sameFloat(session.output[static_cast<std::size_t>(c)][t],
                                   expected(static_cast<std::size_t>(std::min(c, rate.channels - 1)))))
                        return false;
                return true;
            };
            if (matches([&](std::size_t c)
                        { return t < static_cast<std::size_t>(latency) ? 0.0f : sanitised(input[c][t - latency]); }))
                return 'D';
            for (const auto& [routing, output] : steady)
                if (matches([&, &output = output](std::size_t c) { return output[c][t]; }))
                    return static_cast<char>('a' + static_cast<int>(routing));
            return '?';
        };

        // Runs of one class; a seam is whatever lies between two runs of 8 frames or more (a
        // frame in a seam may match by chance).
        struct Run
        {
            char what;
            long begin, end;
        };
        std::vector<Run> runs;
        for (std::size_t t = 0; t < frames; ++t)
        {
            const char what = frameClass(t);
            if (runs.empty() || runs.back().what != what)
                runs.push_back({ what, static_cast<long>(t), static_cast<long>(t) });
            runs.back().end = static_cast<long>(t) + 1;
        }
        std::vector<Run> steadyRuns;
        for (const Run& run : runs)
            if (run.what != '?' && run.end - run.begin >= 8)
            {
                if (!steadyRuns.empty() && steadyRuns.back().what == run.what)
                    steadyRuns.back().end = run.end;
                else
                    steadyRuns.push_back(run);
            }

        std::string seen;
        for (const Run& run : steadyRuns)
            seen += run.what;
        EXPECT_EQ(seen, stretchClasses);
        for (std::size_t k = 1; k < steadyRuns.size(); ++k)
        {
            const Run& before = steadyRuns[k - 1];
            const Run& after = steadyRuns[k];
            const long seam = after.begin - before.end;
            const long most = before.what == 'D' || after.what == 'D' ? reach + 1 : 2 * reach + 1;
            EXPECT_LE(seam, most) << before.what << " -> " << after.what << " at frame " << before.end;
        }
        // The engine's frames before its first gain, (firstWet48k - 159 - 1/2) x host / model
        // host frames from the latency on, come out dry.
        if (!isDry(behaviour.stretches.front().routing) && !steadyRuns.empty())
        {
            EXPECT_NEAR(static_cast<double>(steadyRuns.front().end - latency),
                        (static_cast<double>(firstWet48k - 159) - 0.5) * hostPerModel, 1.0);
        }
    }
}

// The converters turn a varying number of frames per host block; the output must not show how
// the host cut its blocks, with the model compressing and the wet and dry paths both heard.
TEST_P(AtHostRate, BlockCuttingNeverChangesTheOutput)
{
    const HostRate rate = GetParam();
    const Planar input = hostileNoise(rate, 0.3);
    const auto compressingAtMix70 = [](QuillonAudioProcessor& p)
    {
        setPlain(p, "peakReduction", 60.0f);
        setPlain(p, "mix", 70.0f);
    };
    auto reference = preparedAt(rate, 512);
    compressingAtMix70(*reference);
    const Planar expected = render(*reference, input, { 512 });

    for (const std::vector<int>& sizes : { std::vector<int> { 1 }, { 7, 13, 255, 1031, 64 }, { 3000 } })
    {
        auto p = preparedAt(rate, 512);
        compressingAtMix70(*p);
        const Planar out = render(*p, input, sizes);
        for (std::size_t c = 0; c < out.size(); ++c)
            for (std::size_t i = 0; i < out[c].size(); ++i)
                ASSERT_TRUE(sameFloat(out[c][i], expected[c][i]))
                    << "blocks of " << sizes.front() << ": sample " << i << " channel " << c;
    }
    EXPECT_TRUE(reference->getEngineDiagnostics().modelled);
}

// With the model at a steady gain (Peak Reduction 0, a quiet tone), tones from 20 Hz to 20 kHz
// (to 0.45 times the rate below 44.1 kHz) come out within 0.1 dB of the 1 kHz tone.
TEST_P(AtHostRate, SweepIsFlatWithinATenthOfADecibel)
{
    const HostRate rate = GetParam();
    const double top = rate.hz >= 44100.0 ? 20000.0 : 0.45 * rate.hz;
    std::vector<double> frequencies { 1000.0 };
    for (double hz = 20.0; hz < top; hz *= 1.5)
        frequencies.push_back(hz);
    frequencies.push_back(top);

    auto p = preparedAt(rate, 512);
    setPlain(*p, "peakReduction", 0.0f);
    std::vector<double> amplitudes;
    for (double hz : frequencies)
    {
        const Planar out = render(*p, tone(rate, hz, 0.1, 0.3), { 512 });
        // The last 0.15 s, long after the latency and the step from the tone before.
        amplitudes.push_back(fitLastSeconds(out[0], 0.15, hz, rate.hz).amplitude);
    }
    for (std::size_t k = 1; k < frequencies.size(); ++k)
        EXPECT_NEAR(db(amplitudes[k] / amplitudes[0]), 0.0, 0.1) << frequencies[k] << " Hz";
}

// Images and aliases of the conversions, everything in the output but the tone itself, stay
// 100 dB below it. The tone is at -40 dBFS, where the model's own gain is steady to -128 dB
// at 48 kHz; the converters are linear, so the figure holds for a full-scale tone.
TEST_P(AtHostRate, ImagesAndAliasesStayHundredDecibelsDown)
{
    const HostRate rate = GetParam();
    const double top = rate.hz >= 44100.0 ? 20000.0 : 0.45 * rate.hz;
    auto p = preparedAt(rate, 512);
    setPlain(*p, "peakReduction", 0.0f);
    for (double hz : { 100.0, 1000.0, 0.25 * top, 0.5 * top, 0.75 * top, top })
    {
        const Planar out = render(*p, tone(rate, hz, 0.01, 0.35), { 512 });
        EXPECT_LT(residualDb(fitLastSeconds(out[0], 0.15, hz, rate.hz)), -100.0) << hz << " Hz";
    }
}

// How far the wet signal trails the dry one, in seconds, measured by the phase of a 1 kHz tone
// in each (the wet at Mix 100 and a steady gain, the dry with Power off).
double wetLagSeconds(const HostRate& rate)
{
    const Planar input = tone(rate, 1000.0, 0.1, 0.4);
    auto wet = preparedAt(rate, 512);
    setPlain(*wet, "peakReduction", 0.0f);
    const ToneFit wetFit = fitLastSeconds(render(*wet, input, { 512 })[0], 0.2, 1000.0, rate.hz);
    auto dry = preparedAt(rate, 512);
    setPlain(*dry, "power", 0.0f);
    const ToneFit dryFit = fitLastSeconds(render(*dry, input, { 512 })[0], 0.2, 1000.0, rate.hz);
    return std::remainder(dryFit.phase - wetFit.phase, 2.0 * M_PI) / (2.0 * M_PI * 1000.0);
}

// At 48 kHz the wet allpass leaves the wet signal about 0.2 samples (4.2 us) behind the dry one.
// At every rate the two must keep that same distance: a 48 kHz sample or a host frame lost or
// gained on either path would show as a comb filter at Mix 50.
TEST_P(AtHostRate, WetLinesUpWithDryAsAt48kHz)
{
    static const double at48k = wetLagSeconds({ "48k", 48000.0, 2 });
    EXPECT_NEAR(at48k * 48000.0, 0.2006, 0.001);
    EXPECT_NEAR(wetLagSeconds(GetParam()), at48k, 1e-9);
}

// The settled level of a 1 kHz tone through a processor at `rate`, set up by `set`, and whether
// the high-peak correction was working at the end.
struct Settled
{
    double levelDb;
    bool highPeakActive;
};

Settled settled(const HostRate& rate, double amplitude, const std::function<void(QuillonAudioProcessor&)>& set)
{
    auto p = preparedAt(rate, 512);
    set(*p);
    const Planar out = render(*p, tone(rate, 1000.0, amplitude, 1.5), { 512 });
    return { db(fitLastSeconds(out[0], 0.2, 1000.0, rate.hz).amplitude), p->getEngineDiagnostics().highPeakActive };
}

// The engine mixes at 48 kHz as it always has, and its wet share reaches the host rate as the
// model made it, whatever the Mix. A wet path run at Mix 100 for every Mix would differ where
// the model reads the Mix itself: the high-peak correction, about +0.7 dB on a steady tone of
// amplitude 0.052 at Peak Reduction 90, works at Mix 100 only.
TEST_P(AtHostRate, MixedOutputMatches48kHz)
{
    struct Setting
    {
        const char* name;
        double amplitude;
        float peakReduction;
        float mix;
        bool highPeakActive;
    };
    const Setting settings[] = { { "high-peak correction at Mix 100", 0.052, 90.0f, 100.0f, true },
                                 { "no high-peak correction at Mix 50", 0.052, 90.0f, 50.0f, false },
                                 { "compressing at Mix 30", 0.5, 40.0f, 30.0f, false } };
    for (const Setting& s : settings)
    {
        const auto set = [&s](QuillonAudioProcessor& p)
        {
            setPlain(p, "peakReduction", s.peakReduction);
            setPlain(p, "mix", s.mix);
        };
        const Settled at48k = settled({ "48k", 48000.0, GetParam().channels }, s.amplitude, set);
        ASSERT_EQ(at48k.highPeakActive, s.highPeakActive) << s.name;
        const Settled here = settled(GetParam(), s.amplitude, set);
        EXPECT_EQ(here.highPeakActive, s.highPeakActive) << s.name;
        EXPECT_NEAR(here.levelDb, at48k.levelDb, 0.01) << s.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, AtHostRate, testing::ValuesIn(hostRates), rowName);

// NaN and infinite bursts in a tone, with the wet path heard, never reach the output nor
// stop the model, at a rate where the converters carry them.
TEST(RateStageInput, NonFiniteBurstsNeitherReachTheOutputNorStopTheModel)
{
    const HostRate rate { "44k1", 44100.0, 2 };
    auto p = preparedAt(rate, 512);
    setPlain(*p, "peakReduction", 70.0f);
    Planar input = tone(rate, 700.0, 0.5, 1.0);
    for (std::size_t i = 0; i < input[0].size(); i += 100)
        for (std::size_t k = 0; k < 3; ++k)
            input[k % 2][i + k] =
                k == 1 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    for (const auto& channel : render(*p, input, { 512 }))
        for (float y : channel)
            ASSERT_TRUE(std::isfinite(y));
    render(*p, tone(rate, 700.0, 0.5, 0.3), { 512 });
    EXPECT_TRUE(p->getEngineDiagnostics().modelled);
    EXPECT_FALSE(p->getEngineDiagnostics().fallback);
}

// releaseResources clears every history: the next block starts from silence, the latency and
// the converters' alignment as after prepareToPlay.
TEST(RateStageInput, ReleaseStartsAgainFromSilence)
{
    const HostRate rate { "96k", 96000.0, 2 };
    const Planar input = tone(rate, 440.0, 0.3, 0.2);
    auto fresh = preparedAt(rate, 512);
    const Planar expected = render(*fresh, input, { 512 });
    auto reused = preparedAt(rate, 512);
    render(*reused, hostileNoise(rate, 0.1), { 512 });
    reused->releaseResources();
    EXPECT_EQ(reused->getLatencySamples(), fresh->getLatencySamples());
    const Planar out = render(*reused, input, { 512 });
    for (std::size_t c = 0; c < out.size(); ++c)
        for (std::size_t i = 0; i < out[c].size(); ++i)
            ASSERT_TRUE(sameFloat(out[c][i], expected[c][i])) << i;
}

struct RatioCase
{
    double hostRate;
    unsigned model;
    unsigned host;
};

// Ratios worked out by hand: 48000 / 44100 = 160 / 147 in lowest terms, and so on; 44056 Hz
// by the continued fraction of 6000 / 5507; 47999.5 Hz has no closer ratio within 1000 than 1:1.
TEST(RateRatio, IsTheNearestWithinAThousandPhases)
{
    const RatioCase cases[] = { { 44100.0, 160, 147 }, { 88200.0, 80, 147 },  { 176400.0, 40, 147 },
                                { 22050.0, 320, 147 }, { 11025.0, 640, 147 }, { 96000.0, 1, 2 },
                                { 192000.0, 1, 4 },    { 384000.0, 1, 8 },    { 8000.0, 6, 1 },
                                { 32000.0, 3, 2 },     { 44056.0, 572, 525 }, { 47999.5, 1, 1 } };
    for (const auto& c : cases)
    {
        const quillon::RateRatio r = quillon::nearestRateRatio(c.hostRate);
        EXPECT_EQ(r.model, c.model) << c.hostRate;
        EXPECT_EQ(r.host, c.host) << c.hostRate;
    }
}

// Whatever the host's rate, the model's clock runs within 0.051 % of 48 kHz (the widest gaps
// between ratios within 1000 lie beside 1:8 and 1:1).
TEST(RateRatio, KeepsTheModelClockWithinAHalfPerMille)
{
    double worst = 0.0;
    for (double hostRate = 8000.0; hostRate <= 384000.0; hostRate *= 1.0001)
    {
        const quillon::RateRatio r = quillon::nearestRateRatio(hostRate);
        worst = std::max(worst, std::fabs(hostRate * r.model / r.host - 48000.0) / 48000.0);
    }
    EXPECT_LT(worst, 5.1e-4);
}

// At 48 kHz, and at a rate that counts as 48 kHz, nothing changes: no conversion, the latency of
// 159 and nothing said in the editor. A rate whose nearest ratio is 1:1 runs the model on the
// host's samples; every other rate is converted.
TEST(RatePlan, ConvertsOnlyWhereTheRatioIsNotOneToOne)
{
    struct Case
    {
        double hostRate;
        int latency;
        double converted;
    };
    for (const Case& c : { Case { 48000.0, 159, 0.0 }, Case { 48000.0000000005, 159, 0.0 }, Case { 47999.5, 159, 0.0 },
                           Case { 44100.0, 211, 44100.0 } })
    {
        QuillonAudioProcessor p;
        p.prepareToPlay(c.hostRate, 512);
        EXPECT_EQ(p.getLatencySamples(), c.latency) << c.hostRate;
        EXPECT_EQ(p.getConvertedSampleRate(), c.converted) << c.hostRate;
    }
}
} // namespace
