// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-bench/RateSurvey.h"

#include "tools/quillon-bench/BenchSupport.h"

#include "plugin/RateStage.h"
#include "plugin/ZitaPolyphase.h"
#include "tools/signals/SeededRandom.h"
#include "tools/signals/ToneFit.h"

#include <soxr.h>
#include <zita-resampler/resampler.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillonbench
{
namespace
{
using quillon::signals::fitLastSeconds;
using quillon::signals::residualDb;

// The rates of the rate stage's test table, and 48 kHz itself.
constexpr double tableRates[] = { 8000.0,  11025.0, 16000.0,  22050.0,  32000.0,  44100.0, 48000.0,
                                  88200.0, 96000.0, 176400.0, 192000.0, 384000.0, 44056.0, 47999.5 };

// Where the passband is read: to 20 kHz, or to 0.45 of the rate below 44.1 kHz.
double passbandTop(double rate) { return rate >= 44100.0 ? 20000.0 : 0.45 * rate; }

// 1 kHz first, as the reference, then 20 Hz up in steps of half as much again, then the top.
std::vector<double> sweepFrequencies(double rate)
{
    std::vector<double> hz { 1000.0 };
    for (double f = 20.0; f < passbandTop(rate); f *= 1.5)
        hz.push_back(f);
    hz.push_back(passbandTop(rate));
    return hz;
}

std::vector<float> tone(double rate, double hz, double amplitude, double seconds)
{
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
    return x;
}

// A mono signal through the processor in blocks of 512; its output.
std::vector<float> throughProcessor(QuillonAudioProcessor& p, const std::vector<float>& x)
{
    juce::AudioBuffer<float> block(1, 512);
    juce::MidiBuffer midi;
    std::vector<float> out(x.size());
    for (std::size_t at = 0; at < x.size(); at += 512)
    {
        const int n = static_cast<int>(std::min<std::size_t>(512, x.size() - at));
        block.setSize(1, n, false, false, true);
        block.copyFrom(0, 0, x.data() + at, n);
        p.processBlock(block, midi);
        std::copy(block.getReadPointer(0), block.getReadPointer(0) + n, out.begin() + static_cast<long>(at));
    }
    return out;
}

std::unique_ptr<QuillonAudioProcessor> monoProcessor(double rate)
{
    auto p = std::make_unique<QuillonAudioProcessor>();
    juce::AudioProcessor::BusesLayout mono;
    mono.inputBuses.add(juce::AudioChannelSet::mono());
    mono.outputBuses.add(juce::AudioChannelSet::mono());
    p->setBusesLayout(mono);
    p->prepareToPlay(rate, 512);
    parametersOf(*p).peakReduction = 0.0f; // the model at a steady gain
    return p;
}

struct RateFigures
{
    int latency = 0;
    double flatnessDb = 0.0; // the largest departure from the 1 kHz level
    double worstImageDb = -400.0;
    double costOver48k = 0.0;
};

RateFigures measureRate(double rate)
{
    RateFigures f;
    auto p = monoProcessor(rate);
    f.latency = p->getLatencySamples();
    double reference = 0.0;
    for (double hz : sweepFrequencies(rate))
    {
        const double amplitude =
            fitLastSeconds(throughProcessor(*p, tone(rate, hz, 0.1, 0.3)), 0.15, hz, rate).amplitude;
        const double db = 20.0 * std::log10(amplitude);
        if (hz == 1000.0 && reference == 0.0)
            reference = db;
        else
            f.flatnessDb = std::max(f.flatnessDb, std::fabs(db - reference));
    }
    // At -40 dBFS, where the model's own gain is steady far below -100 dB; the converters are
    // linear, so the figure holds against a full-scale tone. A fresh processor: after the louder
    // tones its gain would still be moving.
    const double top = passbandTop(rate);
    auto quiet = monoProcessor(rate);
    for (double hz : { 100.0, 1000.0, 0.25 * top, 0.5 * top, 0.75 * top, top })
        f.worstImageDb =
            std::max(f.worstImageDb,
                     residualDb(fitLastSeconds(throughProcessor(*quiet, tone(rate, hz, 0.01, 0.35)), 0.15, hz, rate)));
    return f;
}

// processBlock's CPU time per second of audio at `rate` over its time at 48 kHz: the two take
// turns over the music signal, the median of the rounds' own ratios.
double costOver48k(const Signal& s, double rate, int rounds)
{
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r)
    {
        ProcessorRun at48k(512, 48000.0);
        ProcessorRun here(512, rate);
        double cpu48k = 0.0, cpuHere = 0.0;
        for (int from = 0; from < s.frames(); from += 20 * 512)
        {
            const int to = std::min(s.frames(), from + 20 * 512);
            cpu48k += at48k.blocks(s, from, to, 512);
            cpuHere += here.blocks(s, from, to, 512);
        }
        ratios.push_back((cpuHere * rate) / (cpu48k * 48000.0));
    }
    return percentile(ratios, 0.5);
}

// One direction of a candidate converter: interleaved frames in, as many frames out as it
// makes (at most `room`).
struct Converter
{
    virtual ~Converter() = default;
    virtual int run(const float* in, int frames, float* out, int room) = 0;
};

// zita-resampler's fixed-ratio filter, primed to zero phase as the rate stage primes it.
struct ZitaConverter final : Converter
{
    Resampler r;
    ZitaConverter(unsigned from, unsigned to, int channels, unsigned halfLength, double cutoff)
    {
        const unsigned common = std::gcd(from, to);
        if (r.setup(from / common, to / common, static_cast<unsigned>(channels), halfLength, cutoff) != 0)
            throw std::runtime_error("zita-resampler takes no such ratio");
        r.inp_count = static_cast<unsigned>(r.inpsize() / 2 - 1);
        r.inp_data = nullptr;
        r.out_count = 1u << 30;
        r.out_data = nullptr;
        r.process();
    }
    int run(const float* in, int frames, float* out, int room) override
    {
        r.inp_count = static_cast<unsigned>(frames);
        r.inp_data = const_cast<float*>(in);
        r.out_count = static_cast<unsigned>(room);
        r.out_data = out;
        r.process();
        return room - static_cast<int>(r.out_count);
    }
};

// The rate stage's converter: zita-resampler's filter through the stage's own loop, primed as
// the stage primes it. Its frames are taken apart into channels and put back together here,
// which the stage itself has no need to do.
struct StageConverter final : Converter
{
    quillon::ZitaPolyphase r;
    int channels;
    std::vector<float> in[2], out[2];
    StageConverter(unsigned from, unsigned to, int channelCount) : channels(channelCount)
    {
        const unsigned common = std::gcd(from, to);
        if (!r.setup(from / common, to / common, channels, quillon::RateStage::halfLength, quillon::RateStage::cutoff))
            throw std::runtime_error("zita-resampler takes no such ratio");
        r.process(nullptr, r.inputSize() / 2 - 1, nullptr, 1 << 30);
    }
    int run(const float* interleaved, int frames, float* result, int room) override
    {
        for (int c = 0; c < channels; ++c)
        {
            in[c].resize(static_cast<std::size_t>(frames));
            out[c].resize(static_cast<std::size_t>(room));
            for (int i = 0; i < frames; ++i)
                in[c][static_cast<std::size_t>(i)] = interleaved[i * channels + c];
        }
        const float* const from[2] = { in[0].data(), in[1].data() };
        float* const to[2] = { out[0].data(), out[1].data() };
        const int made = r.process(from, frames, to, room).made;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < made; ++i)
                result[i * channels + c] = out[c][static_cast<std::size_t>(i)];
        return made;
    }
};

// soxr streaming, linear phase: it takes its own filter delay off the front.
struct SoxrConverter final : Converter
{
    soxr_t s = nullptr;
    SoxrConverter(double from, double to, int channels, unsigned long recipe)
    {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(recipe, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        s = soxr_create(from, to, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
        if (error != nullptr)
            throw std::runtime_error(error);
    }
    ~SoxrConverter() override { soxr_delete(s); }
    int run(const float* in, int frames, float* out, int room) override
    {
        std::size_t used = 0, made = 0;
        soxr_process(s, in, static_cast<std::size_t>(frames), &used, out, static_cast<std::size_t>(room), &made);
        return static_cast<int>(made);
    }
};

struct Candidate
{
    std::string name;
    std::function<std::unique_ptr<Converter>(double from, double to, int channels)> make;
};

std::vector<Candidate> candidates()
{
    std::vector<Candidate> list;
    const auto zita = [](unsigned halfLength, double cutoff)
    {
        return [=](double from, double to, int channels) -> std::unique_ptr<Converter>
        {
            return std::make_unique<ZitaConverter>(static_cast<unsigned>(from), static_cast<unsigned>(to), channels,
                                                   halfLength, cutoff);
        };
    };
    for (unsigned halfLength : { 16u, 32u, 64u })
        list.push_back({ "zita-resampler " + std::to_string(halfLength) + " taps, its own cutoff",
                         zita(halfLength, 1.0 - 2.6 / halfLength) });
    list.push_back({ "zita-resampler 32 taps, cutoff 0.99 (chosen)",
                     zita(quillon::RateStage::halfLength, quillon::RateStage::cutoff) });
    list.push_back({ "the same filter through the stage's loop",
                     [](double from, double to, int channels) -> std::unique_ptr<Converter> {
                         return std::make_unique<StageConverter>(static_cast<unsigned>(from), static_cast<unsigned>(to),
                                                                 channels);
                     } });
    for (const auto& [name, recipe] :
         { std::pair { "soxr HQ, streaming", SOXR_HQ }, { "soxr VHQ, streaming", SOXR_VHQ } })
        list.push_back({ name, [recipe = recipe](double from, double to, int channels) -> std::unique_ptr<Converter> {
                            return std::make_unique<SoxrConverter>(from, to, channels, recipe);
                        } });
    return list;
}

struct RoundTrip
{
    std::vector<float> out;  // kept only when asked for
    long mostBehind = 0;     // how far the output ever lags the input, in host frames
    double cpuSeconds = 0.0; // in the converters' calls alone
};

// The converters are set up before the clock starts, and the output is gathered outside it: a
// converter's setup is not part of its cost per second of audio.
RoundTrip roundTrip(const Candidate& c, double rate, const std::vector<float>& x, int channels, int block,
                    bool keepOutput = true)
{
    const auto there = c.make(rate, 48000.0, channels);
    const auto back = c.make(48000.0, rate, channels);
    std::vector<float> middle(static_cast<std::size_t>((block * 8 + 64) * channels));
    std::vector<float> out(static_cast<std::size_t>((block * 8 + 64) * channels));
    RoundTrip trip;
    long produced = 0;
    const long frames = static_cast<long>(x.size()) / channels;
    for (long at = 0; at < frames; at += block)
    {
        const int n = static_cast<int>(std::min<long>(block, frames - at));
        const double start = threadCpuSeconds();
        const int m =
            there->run(x.data() + at * channels, n, middle.data(), static_cast<int>(middle.size()) / channels);
        const int k = back->run(middle.data(), m, out.data(), static_cast<int>(out.size()) / channels);
        trip.cpuSeconds += threadCpuSeconds() - start;
        if (keepOutput)
            trip.out.insert(trip.out.end(), out.begin(), out.begin() + k * channels);
        produced += k;
        trip.mostBehind = std::max(trip.mostBehind, at + n - produced);
    }
    return trip;
}

struct ConverterFigures
{
    double flatnessDb = 0.0;
    double worstImageDb = -400.0;
    long latency = 0;
    double msPerSecond = 0.0;
};

ConverterFigures measureConverter(const Candidate& c, double rate, int rounds)
{
    ConverterFigures f;
    for (double hz : sweepFrequencies(rate))
    {
        const auto trip = roundTrip(c, rate, tone(rate, hz, 0.5, 0.4), 1, 512);
        f.flatnessDb = std::max(f.flatnessDb,
                                std::fabs(20.0 * std::log10(fitLastSeconds(trip.out, 0.15, hz, rate).amplitude / 0.5)));
        const auto full = roundTrip(c, rate, tone(rate, hz, 1.0, 0.4), 1, 512);
        f.worstImageDb = std::max(f.worstImageDb, residualDb(fitLastSeconds(full.out, 0.15, hz, rate)));
    }
    f.latency = roundTrip(c, rate, std::vector<float>(static_cast<std::size_t>(0.5 * rate)), 1, 64).mostBehind;

    constexpr double seconds = 10.0;
    std::vector<float> noise(static_cast<std::size_t>(2 * seconds * rate));
    quillon::signals::SeededRandom random(5);
    for (float& v : noise)
        v = 0.5f * (2.0f * random.unitFloat() - 1.0f);
    double best = 1e9;
    for (int r = 0; r < rounds; ++r)
        best = std::min(best, roundTrip(c, rate, noise, 2, 512, false).cpuSeconds);
    f.msPerSecond = 1000.0 * best / seconds;
    return f;
}
} // namespace

void runRateTable(int rounds)
{
    progress("generating the test signal");
    const Signal music = makeSignal(5.0, 1);
    std::printf("quillon-bench --rates: the model at each host rate through processBlock (mono for the tones, "
                "stereo music for the cost)\n\n");
    std::printf("  %-10s %8s %9s %12s %18s %14s\n", "rate (Hz)", "latency", "(ms)", "flatness", "worst image/alias",
                "cost / 48 kHz");
    for (double hostRate : tableRates)
    {
        progress("measuring at " + figure(hostRate, 1) + " Hz");
        const RateFigures f = measureRate(hostRate);
        const double cost = costOver48k(music, hostRate, rounds);
        std::printf("  %-10s %8d %9.2f %9.4f dB %15.1f dB %13.2f x\n",
                    figure(hostRate, hostRate == std::floor(hostRate) ? 0 : 1).c_str(), f.latency,
                    1000.0 * f.latency / hostRate, f.flatnessDb, f.worstImageDb, cost);
    }
    progressDone();
    std::printf("\nflatness: the largest departure from the 1 kHz level of tones from 20 Hz to 20 kHz (0.45 of the "
                "rate below 44.1 kHz) at -20 dBFS, Peak Reduction 0; worst image/alias: what is left beside a tone at "
                "-40 dBFS, against the tone; cost: CPU time per second of audio, median of %d rounds\n",
                rounds);
}

void runConverterSurvey(int rounds)
{
    std::printf("quillon-bench --converters: round trips host rate -> 48 kHz -> host rate, nothing between\n");
    for (double hostRate : { 44100.0, 96000.0 })
    {
        std::printf("\nat %.1f kHz\n  %-46s %11s %18s %14s %12s\n", hostRate / 1000.0, "converter", "flatness",
                    "worst image/alias", "latency", "CPU");
        for (const Candidate& c : candidates())
        {
            progress(c.name + " at " + figure(hostRate / 1000.0) + " kHz");
            const ConverterFigures f = measureConverter(c, hostRate, rounds);
            progressDone();
            std::printf("  %-46s %8.4f dB %15.1f dB %7ld frames %7.2f ms/s\n", c.name.c_str(), f.flatnessDb,
                        f.worstImageDb, f.latency, f.msPerSecond);
        }
    }
    std::printf(
        "\nflatness: the largest departure from 0 dB of tones from 20 Hz to 20 kHz; worst image/alias: what "
        "is left beside a full-scale tone, against it; latency: how far a stream of the round trip falls "
        "behind its input, fed in blocks of 64; CPU: in the converters' calls alone, per second of stereo audio, "
        "in blocks of 512, best of %d rounds\n",
        rounds);
}

} // namespace quillonbench
