// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The first pass over a file: decoded, converted to 48 kHz, through the plug-in, converted to
// the output rate, lined up with the input sample for sample and kept in a spill file; the
// input and the levelled audio measured on the way.

#include "tools/audiofile/AudioReader.h"
#include "tools/hostkit/Render.h"
#include "tools/leveller/FloatSpill.h"
#include "tools/leveller/LimitingForecast.h"
#include "tools/leveller/Loudness.h"
#include "tools/leveller/OutputMeters.h"
#include "tools/leveller/SoxrConverter.h"
#include "tools/leveller/TruePeak.h"
#include "tools/leveller/voices/VoiceRiding.h"
#include "tools/signals/Levels.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <memory>

namespace quillon::level
{

// The input as it was read, before it reached 48 kHz: where the audio comes to the pass already
// converted, whoever converted it measured it on the way.
struct InputMeters
{
    InputMeters(int channels, int rate, bool eachSecond, int peaksPerSecond);
    void add(const float* interleaved, std::int64_t frames);
    // All but the loudness, which the pass measures side by side with the output's.
    void addBesideLoudness(const float* interleaved, std::int64_t frames);

    LoudnessMeter loudness;
    TruePeakMeter peak;
    std::unique_ptr<WaveformPeaks> waveform;
    std::int64_t frames = 0;
};

class LevelledPass
{
public:
    struct Shape
    {
        int channels = 0, inRate = 0, outRate = 0;
    };
    // `progress` takes the share of the input read so far. Under an RMS target the levelled
    // audio's RMS level is read as well. Without a plug-in (nullptr) the audio is only converted:
    // a music bed. The taps, where given, see the audio at 48 kHz on its way into the plug-in
    // (as the microphone heard it, before any evening), and the levelled audio as it goes into
    // the spill. With `riding`, the voices are evened on the way into the plug-in and the room
    // held on the way out.
    struct Taps
    {
        FrameSink heard, levelled;
    };
    LevelledPass(juce::AudioPluginInstance* plugin, const Shape& shape, TargetKind kind, bool series,
                 int peaksPerSecond, FloatSpill& spill, const std::atomic<bool>* cancel,
                 std::function<void(double)> progress, Taps taps = {}, voices::VoiceRiding* riding = nullptr);
    ~LevelledPass();

    // Runs the whole file; the spill then holds `length()` frames at the output rate.
    bool run(audio::AudioReader& reader, std::string& error);
    // The same from audio decoded before: `read` fills up to the frames asked for and gives how
    // many it filled (0: the end), as AudioReader::read; `expected` frames, for the progress.
    using Source = std::function<std::int64_t(float* interleaved, std::int64_t frames, std::string& error)>;
    bool run(const Source& read, std::int64_t expected, std::string& error);
    // The same from audio at 48 kHz, converted and its input measured before (`input`, whose
    // frame count is the input's length): the pass converts it no more.
    bool runConverted(const Source& at48k, const InputMeters& input, std::string& error);

    std::int64_t inputFrames() const { return measured->frames; }
    std::int64_t length() const { return outputLength; }
    const LoudnessMeter& inputLoudness() const { return measured->loudness; }
    double inputPeakDb() const { return measured->peak.peakDb(); }
    double levelledPeakDb() const { return outPeak.peakDb(); }
    // The levelled audio's integrated loudness, or its RMS level, whichever the target reads.
    double levelledReading() const { return outLevels ? outLevels->rmsDb() : outLoudness->integratedLufs(); }
    const signals::GainReductionMeter& reduction() const;
    const LimitingForecast& limitingForecast() const { return forecast; }
    std::vector<std::int8_t> inputWaveform() const
    {
        return measured->waveform ? measured->waveform->pairs() : std::vector<std::int8_t>();
    }

private:
    class PluginOutput;

    bool readAll(const Source& read, std::string& error);
    bool endOfInput(std::string& error);
    bool finish();
    bool toPlugin(const float* interleaved, std::int64_t frames);
    bool fromPlugin(const float* interleaved, std::int64_t frames);
    bool pastRiding(const float* interleaved, std::int64_t frames);
    bool toSpill(const float* interleaved, std::int64_t frames);
    bool stopped(std::string& error) const;

    Shape shape;
    FloatSpill& spill;
    const std::atomic<bool>* cancel;
    std::function<void(double)> progress;
    InputMeters input; // where the pass measures the input itself
    const InputMeters* measured = &input;
    std::unique_ptr<LoudnessMeter> outLoudness;
    TruePeakMeter outPeak;
    LimitingForecast forecast;
    std::unique_ptr<LevelStatistics> outLevels;
    // The levelled audio comes a while after the input that made it; the two loudness meters'
    // filters run side by side on what both have.
    MetersSideBySide meters;
    std::unique_ptr<SoxrConverter> up, down;
    LengthFitter fitter;
    std::unique_ptr<PluginOutput> output;
    std::unique_ptr<host::AlignedStream> engine;
    Taps taps;
    voices::VoiceRiding* riding;
    std::int64_t outputLength = 0, expected = 0;
};

} // namespace quillon::level
