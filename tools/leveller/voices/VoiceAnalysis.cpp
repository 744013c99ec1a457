// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/voices/VoiceAnalysis.h"

#include "tools/leveller/Leveller.h"
#include "tools/leveller/OutputMeters.h"
#include "tools/leveller/SoxrConverter.h"
#include "tools/leveller/conversation/TrackLevels.h"
#include "tools/leveller/conversation/VoiceDetector.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace quillon::level::voices
{

bool analyseVoices(const std::filesystem::path& input, const audio::ReadOptions& options, VoiceAnalysis& analysis,
                   const std::function<void(double)>& progress, const std::atomic<bool>* cancel, std::string& error,
                   bool storeLevels)
{
    audio::AudioReader reader;
    return reader.open(input, options, error)
        && analyseVoices(reader, analysis, progress, cancel, error, {}, storeLevels);
}

bool analyseVoices(audio::AudioReader& reader, VoiceAnalysis& analysis, const std::function<void(double)>& progress,
                   const std::atomic<bool>* cancel, std::string& error, const FrameSink& decoded, bool storeLevels,
                   const FrameSink& at48k)
{
    const auto& info = reader.info();
    conversation::TrackLevels levels(info.channels);
    conversation::Voicing voicing(info.channels);
    std::optional<LevelStatistics> statistics;
    if (storeLevels)
        statistics.emplace(info.channels, engineRate);
    // Every piece at engineRate passes through `measure`: first to `at48k`, whose refusal stops
    // the reading, and then to the levels, the voicing and, if asked for, the statistics.
    const FrameSink measure = [&](const float* x, std::int64_t n)
    {
        if (at48k && !at48k(x, n))
            return false;
        levels.add(x, n);
        voicing.add(x, n);
        if (statistics)
            statistics->add(x, n);
        return true;
    };
    std::unique_ptr<SoxrConverter> up;
    // A converter is made only when the file's rate differs from engineRate, and its use depends
    // on whether `at48k` wants the heard audio.
    if (info.rate != engineRate)
        up = std::make_unique<SoxrConverter>(info.rate, engineRate, info.channels,
                                             at48k ? SoxrConverter::Use::heard : SoxrConverter::Use::measuring);
    constexpr std::int64_t chunkFrames = 4096;
    std::vector<float> buffer(static_cast<std::size_t>(chunkFrames * info.channels));
    std::int64_t read = 0;
    // reader.read returns zero both at the end and on failure; the two are told apart only by
    // whether it has filled `error`, which is checked after the loop.
    while (const auto n = reader.read(buffer.data(), chunkFrames, error))
    {
        // `decoded` sees each chunk at the file's rate, before any conversion; a refusal from
        // either sink gives the same error.
        if ((decoded && !decoded(buffer.data(), n))
            || !(up ? up->push(buffer.data(), n, measure) : measure(buffer.data(), n)))
        {
            error = "cannot keep the decoded audio beside the output";
            return false;
        }
        read += n;
        // Cancellation is checked once per chunk, so up to 4096 more frames may be measured after
        // `cancel` is raised.
        if (cancel != nullptr && cancel->load())
        {
            error = "interrupted";
            return false;
        }
        // Progress is clamped to 1 in case the reader yields more frames than `info.frames`
        // announced.
        if (progress && info.frames > 0)
            progress(std::min(1.0, static_cast<double>(read) / static_cast<double>(info.frames)));
    }
    if (!error.empty())
        return false;
    // The converter still holds samples at the end, and `finish` flushes them through `measure`.
    if (up && !up->finish(measure))
    {
        error = "cannot keep the decoded audio beside the output";
        return false;
    }
    levels.finish();
    voicing.finish();
    analysis.speech = conversation::speechFrames(levels.voicePower(), voicing.values());
    // The plan uses the default settings, and so does the re-planning in keepOnly.
    analysis.plan = planEvenVoice(levels.loudnessEnergy(), analysis.speech);
    analysis.voicePower = levels.voicePower();
    // Both level vectors are kept so that keepOnly can make the plan again without reading the
    // file.
    analysis.loudnessEnergy = levels.loudnessEnergy();
    if (statistics)
    {
        analysis.rmsDb = statistics->rmsDb();
        analysis.noiseFloorDb = statistics->noiseFloorDb();
    }
    return true;
}

void keepOnly(VoiceAnalysis& analysis, const std::vector<std::uint8_t>& own)
{
    for (std::size_t i = 0; i < analysis.speech.size(); ++i)
        analysis.speech[i] = analysis.speech[i] != 0 && i < own.size() && own[i] != 0;
    analysis.plan = planEvenVoice(analysis.loudnessEnergy, analysis.speech);
}

} // namespace quillon::level::voices
