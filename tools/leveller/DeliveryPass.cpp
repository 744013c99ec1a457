// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/DeliveryPass.h"

#include <cmath>
#include <cstdio>

namespace quillon::level
{
namespace fs = std::filesystem;

namespace
{
// A lossy file as delivered may read this far off its target before it is encoded again, at
// most three times in all; each time its peaks are held this much further under the excess.
constexpr double deliveredTolerance = 0.1;
constexpr int mostEncodings = 3;
constexpr double peakMarginDb = 0.05;
// Encoders add to the peaks (their filters ring, their quantisation adds noise): the limiter
// holds a lossy file's peaks this far under the ceiling from the first encoding, so that one
// encoding mostly suffices.
constexpr double lossyHeadroomDb = 0.5;
// An encoder's own noise adds a little to the quietest half second.
constexpr double noiseFloorMarginDb = 0.1;

std::string decibels(double db)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", db);
    return text;
}

} // namespace

DeliveryPass::DeliveryPass(const Settings& s, const Callbacks& c, Steps& p, FloatSpill& f, std::int64_t n, int k,
                           const Destination& d, const LevelledReading& l, FileReport& r, double from)
    : settings(s),
      callbacks(c),
      steps(p),
      spill(f),
      length(n),
      channels(k),
      destination(d),
      format(d.format),
      levelled(l),
      report(r),
      progressFrom(from)
{}

// The gain, and where the limiter holds the peaks, for a target. For a lossless output each
// trial is its writing itself, kept uncommitted: the first pass's forecast of the limiting puts
// the first trial mostly where the chase stops, and the output need not be made once more (a
// trial it does not stop at is dropped, never committed). Without a forecast, the first trial
// runs the levelled audio through the gain and the limiter into a loudness meter alone, as every
// trial of a lossy output does.
std::optional<GainChoice> DeliveryPass::choose(double target, double limiterCeiling, bool writeTrials,
                                               std::string& error)
{
    const auto& d = settings.delivery;
    int trials = 0;
    const GainTrial trial = [&](double gainDb, double ceiling) -> std::optional<double>
    {
        if (writeTrials && (levelled.forecast != nullptr || trials++ > 0))
        {
            trialWritten.reset(); // an earlier trial's writing, not stopped at: dropped
            trialWritten = std::make_unique<Written>(channels, format.rate, settings, OutputPlan { gainDb, ceiling },
                                                     settings.peaksPerSecond);
            if (!pour(*trialWritten, true, error))
                return std::nullopt;
            return trialWritten->meters.targetReading(d.kind());
        }
        OutputMeters meters(channels, format.rate, OutputMeters::Readings::target, d.kind(), false);
        OutputChain chain(channels, format.rate, { gainDb, ceiling }, &meters, nullptr,
                          [](const float*, std::int64_t) { return true; });
        if (!chain.run(spill, length, callbacks.cancel, steps.span(share(0.0), share(0.2), "limiting"), error))
            return std::nullopt;
        return meters.targetReading(d.kind());
    };
    LossForecast forecast;
    if (levelled.forecast != nullptr)
        forecast = [&](double gainDb)
        { return levelled.forecast->lossDb(gainDb, limiterCeiling, levelled.truePeakDb); };
    return chooseGain(d, target, levelled.reading, levelled.truePeakDb, limiterCeiling, trial, forecast);
}

// Writes the output with the chosen gain, finished and checked but not yet published. A lossy
// file is then read back, since it is not the audio that went into its encoder: where it reads
// off the target or peaks over the ceiling, the encoder's offset and the peak's excess correct
// the target and the limiter's ceiling, that encoding is dropped, and the file is encoded again.
bool DeliveryPass::run(std::string& error)
{
    const auto& d = settings.delivery;
    double target = d.target.value_or(0.0);
    double limiterCeiling = d.ceiling.value_or(0.0);
    const bool lossy = format.lossy() && !settings.analyzeOnly;
    if (lossy)
        limiterCeiling -= lossyHeadroomDb;
    auto choice = choose(target, limiterCeiling, !lossy, error);
    if (!choice)
        return false;
    if (const auto lowered = targetUnderNoiseFloor(target, *choice, error); !error.empty())
        return false;
    else if (lowered)
    {
        report.notes.push_back("delivered at " + decibels(*lowered) + " dB RMS rather than " + decibels(target)
                               + ": the highest level in the store's window that keeps the noise floor at or under "
                               + decibels(d.spec->noiseFloor) + " dB");
        target = *lowered;
        trialWritten.reset();
        choice = choose(target, limiterCeiling, !lossy, error);
        if (!choice)
            return false;
    }
    for (int encoding = 1;; ++encoding)
    {
        report.gainDb = choice->gainDb;
        report.bound = choice->bound;
        const OutputPlan plan { choice->gainDb,
                                choice->limited ? std::optional<double>(choice->limiterCeiling) : std::nullopt };
        // The last trial's writing, where the chase stopped at it.
        std::unique_ptr<Written> kept = std::move(trialWritten);
        if (kept && !(kept->plan.gainDb == plan.gainDb && kept->plan.limiterCeiling == plan.limiterCeiling))
            kept.reset();
        if (kept && !(kept->writer == nullptr || kept->writer->finish(error)))
            return false;
        if (!kept)
        {
            kept =
                std::make_unique<Written>(channels, format.rate, settings, plan, lossy ? 0 : settings.peaksPerSecond);
            if (!pour(*kept, false, error))
                return false;
        }
        OutputMeters& written = kept->meters;
        LimiterReadings* readings = plan.limiterCeiling ? &kept->limiting : nullptr;
        if (!lossy)
        {
            summarise(written, readings, *choice);
            accepted = std::move(kept);
            return true;
        }
        OutputMeters delivered(channels, format.rate, OutputMeters::Readings::everything, d.kind(), settings.series,
                               settings.peaksPerSecond);
        if (!measureDelivered(kept->writer->finished(), delivered, error))
            return false;
        const double reading = delivered.targetReading(d.kind());
        const double peak = deliveredPeak(delivered);
        const bool peakOver = d.ceiling && peak > *d.ceiling;
        const bool offTarget = choice->bound == GainBound::target && std::fabs(reading - target) > deliveredTolerance;
        if (encoding == mostEncodings || !(peakOver || offTarget))
        {
            if (encoding > 1)
                report.notes.push_back(encodedAgain(encoding, firstReading, firstPeak));
            if (peakOver || offTarget)
                report.notes.push_back("the encoder still moves it: as delivered it reads " + decibels(reading)
                                       + (d.kind() == TargetKind::rms ? " dB RMS" : " LUFS") + " and peaks at "
                                       + decibels(peak) + (d.kind() == TargetKind::rms ? " dBFS" : " dBTP"));
            summarise(delivered, readings, *choice);
            accepted = std::move(kept);
            return true;
        }
        if (encoding == 1)
            firstReading = reading, firstPeak = peak;
        // What the encoder moved is much the same at a nearby gain: aim the levelled audio past the
        // target by its offset, and hold its peaks under the ceiling by what it added to them.
        const double offset = reading - written.targetReading(d.kind());
        if (peakOver)
            limiterCeiling = std::min(limiterCeiling, *d.ceiling - (peak - deliveredPeak(written)) - peakMarginDb);
        kept.reset(); // an encoding that is not kept never reaches the output's name
        choice = choose(target - (choice->bound == GainBound::target ? offset : 0.0), limiterCeiling, false, error);
        if (!choice)
            return false;
    }
}

// An audiobook store's noise floor: the gain moves the floor as it moves the speech (the limiter
// touches only peaks), so where the target would lift the floor over the store's limit and a
// lower level within its window keeps it under, that level. A floor over the limit even there
// is left to the report: lowering the file further would only miss the window too.
std::optional<double> DeliveryPass::targetUnderNoiseFloor(double target, const GainChoice& choice, std::string& error)
{
    const auto& d = settings.delivery;
    const auto& spec = *d.spec;
    if (d.kind() != TargetKind::rms || !d.target || spec.noiseFloor == 0.0 || choice.bound != GainBound::target)
        return std::nullopt;
    OutputMeters meters(channels, format.rate, OutputMeters::Readings::target, d.kind(), false);
    OutputChain chain(channels, format.rate, { 0.0, std::nullopt }, &meters, nullptr,
                      [](const float*, std::int64_t) { return true; });
    if (!chain.run(spill, length, callbacks.cancel, steps.span(share(0.0), share(0.05), "reading the floor"), error))
        return std::nullopt;
    const double over = meters.levels()->noiseFloorDb + choice.gainDb - spec.noiseFloor;
    const double lowered = target - over - noiseFloorMarginDb;
    if (over <= 0.0 || lowered < spec.lowest)
        return std::nullopt;
    return lowered;
}

bool DeliveryPass::publish(std::string& error)
{
    return accepted == nullptr || accepted->writer == nullptr || accepted->writer->publish(error);
}

DeliveryPass::Written::Written(int channels, int rate, const Settings& settings, const OutputPlan& p,
                               int peaksPerSecond)
    : plan(p),
      meters(channels, rate, OutputMeters::Readings::everything, settings.delivery.kind(), settings.series,
             peaksPerSecond),
      limiting(channels, rate)
{}

// The levelled audio through the output chain into the output file (finished unless `keepOpen`:
// its writer waits in `into`), or, for an analysis, into nothing; the meters read what goes to
// the encoder.
bool DeliveryPass::pour(Written& into, bool keepOpen, std::string& error)
{
    const auto progress = steps.span(share(0.2), share(0.9), settings.analyzeOnly ? "measuring" : "writing");
    LimiterReadings* limiting = into.plan.limiterCeiling ? &into.limiting : nullptr;
    if (!settings.analyzeOnly)
    {
        into.writer = std::make_unique<audio::AudioWriter>();
        if (!into.writer->open(destination.output, format, channels, destination.carry, error))
            return false;
    }
    auto* writer = into.writer.get();
    OutputChain chain(channels, format.rate, into.plan, &into.meters, limiting,
                      [writer](const float* x, std::int64_t n) { return writer == nullptr || writer->write(x, n); });
    std::string chainError;
    if (!chain.run(spill, length, callbacks.cancel, progress, chainError))
    {
        if (writer == nullptr || !chainError.empty())
            return error = chainError, false;
        writer->finish(error); // names the writer's own failure
        return false;
    }
    return keepOpen || writer == nullptr || writer->finish(error);
}

// A lossy file is not the audio that went into its encoder: its figures are read from the
// finished file, before it takes the output's name.
bool DeliveryPass::measureDelivered(const fs::path& finished, OutputMeters& meters, std::string& error)
{
    steps.report(share(0.9), "checking");
    audio::AudioReader delivered;
    if (!delivered.open(finished, {}, error))
    {
        error = "cannot read back the output: " + error;
        return false;
    }
    const auto& info = delivered.info();
    constexpr std::int64_t chunk = 4096;
    std::vector<float> buffer(static_cast<size_t>(chunk * info.channels));
    for (std::int64_t n; (n = delivered.read(buffer.data(), chunk, error)) > 0;)
    {
        if (callbacks.cancel != nullptr && callbacks.cancel->load())
        {
            error = "interrupted";
            return false;
        }
        meters.add(buffer.data(), n);
    }
    if (!error.empty())
    {
        error = "cannot read back the output: " + error;
        return false;
    }
    return true;
}

void DeliveryPass::summarise(const OutputMeters& out, const LimiterReadings* limiting, const GainChoice& choice)
{
    report.out = out.figures();
    report.shortTermOut = out.shortTermEachSecond();
    report.peaksOut = out.waveform();
    if (limiting != nullptr)
    {
        report.limiterMean = limiting->meanDb();
        report.limiterMax = limiting->maxDb();
        if (settings.series)
            report.limiterEachSecond = limiting->eachSecondDb();
    }
    if (!choice.note.empty())
        report.notes.push_back(choice.note);
    if (const auto levels = out.levels(); levels && settings.delivery.spec->kind == TargetKind::rms)
    {
        const auto& spec = *settings.delivery.spec;
        report.audiobook = *levels;
        report.audiobook->met = levels->rmsDb >= spec.lowest && levels->rmsDb <= spec.highest
            && levels->samplePeakDb <= spec.ceiling && levels->noiseFloorDb <= spec.noiseFloor;
    }
}

// The peak that the ceiling holds: the true peak, or for an RMS target (an audiobook store's
// rule) the sample peak.
double DeliveryPass::deliveredPeak(const OutputMeters& delivered) const
{
    const auto levels = delivered.levels();
    return settings.delivery.kind() == TargetKind::rms && levels ? levels->samplePeakDb
                                                                 : delivered.figures().truePeakDb;
}

std::string DeliveryPass::encodedAgain(int encodings, double reading, double peak) const
{
    const auto described = format.describe();
    const bool rms = settings.delivery.kind() == TargetKind::rms;
    return std::string(encodings == 2 ? "encoded twice" : "encoded " + std::to_string(encodings) + " times")
        + ": the first " + described.substr(0, described.find(',')) + " read " + decibels(reading)
        + (rms ? " dB RMS" : " LUFS") + " and peaked at " + decibels(peak) + (rms ? " dBFS" : " dBTP")
        + ", so the gain and the limiter's ceiling were corrected";
}

} // namespace quillon::level
