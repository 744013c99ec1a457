// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/Alignment.h"

#include "tools/leveller/conversation/Frames.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <mutex>

namespace quillon::level::conversation
{
namespace
{
constexpr double lowestHz = 150.0, highestHz = 6000.0;
constexpr double blockSeconds = 0.05;     // the blocks a window's speech is counted in
constexpr double speechBelowLoudDb = 10.; // a block this near the track's loud level is its person's speech
constexpr double partnerWithinMs = 25.0;  // the other peak, a bleed's two delays away
constexpr double partnerApartMs = 1.0;    // past the first peak's own lobe
constexpr double partnerShare = 0.2;      // of the first peak's height, at least
constexpr double peakOverNoise = 6.0;     // times the correlation's median magnitude, at least

// FFTW's planner is not re-entrant; the plans themselves run from any thread.
std::mutex planning;

struct FloatsFree
{
    void operator()(float* p) const { fftwf_free(p); }
};
struct ComplexFree
{
    void operator()(fftwf_complex* p) const { fftwf_free(p); }
};
struct PlanFree
{
    void operator()(fftwf_plan p) const
    {
        std::lock_guard<std::mutex> lock(planning);
        fftwf_destroy_plan(p);
    }
};
using Floats = std::unique_ptr<float[], FloatsFree>;
using Spectrum = std::unique_ptr<fftwf_complex[], ComplexFree>;
using Plan = std::unique_ptr<std::remove_pointer_t<fftwf_plan>, PlanFree>;

// Cross-correlation by FFT of a window of one track against a longer stretch of the other.
class Correlator
{
public:
    explicit Correlator(std::int64_t size)
        : n(size),
          signal(static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<std::size_t>(n)))),
          first(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * bins()))),
          second(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * bins())))
    {
        std::lock_guard<std::mutex> lock(planning);
        forward.reset(fftwf_plan_dft_r2c_1d(static_cast<int>(n), signal.get(), first.get(), FFTW_ESTIMATE));
        backward.reset(fftwf_plan_dft_c2r_1d(static_cast<int>(n), first.get(), signal.get(), FFTW_ESTIMATE));
    }

    // Reads `stretch` (from `stretchStart`, `stretchLength` long) and `window` (from
    // `windowStart`, shorter), and leaves in signal()[k] the phase-transform correlation of the
    // window with the stretch moved k samples on.
    void correlate(const MonoReader& stretch, std::int64_t stretchStart, std::int64_t stretchLength,
                   const MonoReader& window, std::int64_t windowStart, std::int64_t windowLength)
    {
        transform(window, windowStart, windowLength, second.get());
        transform(stretch, stretchStart, stretchLength, first.get());
        const auto lowest = static_cast<std::size_t>(std::ceil(lowestHz * static_cast<double>(n) / engineRate));
        const auto highest = static_cast<std::size_t>(highestHz * static_cast<double>(n) / engineRate);
        for (std::size_t k = 0; k < bins(); ++k)
        {
            const std::complex<float> a(first[k][0], first[k][1]), b(second[k][0], second[k][1]);
            std::complex<float> cross = a * std::conj(b);
            const float magnitude = std::abs(cross);
            cross = k >= lowest && k <= highest && magnitude > 0.0f ? cross / magnitude : 0.0f;
            first[k][0] = cross.real();
            first[k][1] = cross.imag();
        }
        fftwf_execute_dft_c2r(backward.get(), first.get(), signal.get());
    }

    const float* correlation() const { return signal.get(); }

private:
    std::size_t bins() const { return static_cast<std::size_t>(n / 2 + 1); }

    void transform(const MonoReader& read, std::int64_t start, std::int64_t length, fftwf_complex* out)
    {
        read(start, length, signal.get());
        std::fill(signal.get() + length, signal.get() + n, 0.0f);
        fftwf_execute_dft_r2c(forward.get(), signal.get(), out);
    }

    std::int64_t n;
    Floats signal;
    Spectrum first, second;
    Plan forward, backward;
};

// The smallest length from `least` on that FFTW transforms fastest: a product of 2s, 3s and 5s,
// which wastes far less than the next power of two (a 26 s stretch would take 44 s).
std::int64_t fastSize(std::int64_t least)
{
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t five = 1; five < best; five *= 5)
        for (std::int64_t three = five; three < best; three *= 3)
        {
            std::int64_t size = three;
            while (size < least)
                size *= 2;
            best = std::min(best, size);
        }
    return best;
}

// The mean square of each 50 ms block of a window, in dB.
std::vector<double> blockLevels(const MonoReader& read, std::int64_t start, std::int64_t length)
{
    const auto block = static_cast<std::int64_t>(blockSeconds * engineRate);
    std::vector<float> samples(static_cast<std::size_t>(block));
    std::vector<double> levels;
    for (std::int64_t at = start; at + block <= start + length; at += block)
    {
        read(at, block, samples.data());
        double sum = 0.0;
        for (float x : samples)
            sum += static_cast<double>(x) * x;
        levels.push_back(powerToDb(sum / static_cast<double>(block) + 1e-30));
    }
    return levels;
}

// Where the window's peak says the offset is, in samples from lag 0 at `reach`; false when the
// window shows no clear peak.
bool windowOffset(const float* c, std::int64_t reach, double& offset)
{
    const std::int64_t lags = 2 * reach + 1;
    std::vector<double> magnitudes(static_cast<std::size_t>(lags));
    for (std::int64_t k = 0; k < lags; ++k)
        magnitudes[static_cast<std::size_t>(k)] = std::abs(c[k]);
    const double noise = percentile(magnitudes, 0.5);
    const auto peak = std::max_element(c, c + lags) - c;
    if (c[peak] < peakOverNoise * noise)
        return false;
    const auto within = msToSamples(partnerWithinMs), apart = msToSamples(partnerApartMs);
    std::int64_t partner = -1;
    for (std::int64_t k = std::max<std::int64_t>(0, peak - within); k <= std::min(lags - 1, peak + within); ++k)
        if (std::abs(k - peak) > apart && (partner < 0 || c[k] > c[partner]))
            partner = k;
    const bool pair = partner >= 0 && c[partner] >= partnerShare * c[peak] && c[partner] >= peakOverNoise * noise;
    offset =
        (pair ? 0.5 * static_cast<double>(peak + partner) : static_cast<double>(peak)) - static_cast<double>(reach);
    return true;
}
} // namespace

MonoReader monoReaderOf(const std::vector<float>& interleaved, int channels)
{
    return [&interleaved, channels](std::int64_t start, std::int64_t frames, float* mono)
    {
        const auto length = static_cast<std::int64_t>(interleaved.size()) / channels;
        for (std::int64_t i = 0; i < frames; ++i)
        {
            const std::int64_t at = start + i;
            float sum = 0.0f;
            if (at >= 0 && at < length)
                for (int c = 0; c < channels; ++c)
                    sum += interleaved[static_cast<std::size_t>(at * channels + c)];
            mono[i] = sum / static_cast<float>(channels);
        }
    };
}

Offset estimateOffset(const MonoReader& first, std::int64_t firstFrames, const MonoReader& other,
                      std::int64_t otherFrames, const AlignmentSettings& settings)
{
    Offset result;
    const auto reach = static_cast<std::int64_t>(settings.largestOffsetSeconds * engineRate);
    const std::int64_t common = std::min(firstFrames, otherFrames);
    const std::int64_t window = std::min(static_cast<std::int64_t>(settings.windowSeconds * engineRate), common);
    if (window < 2 * engineRate)
    {
        result.why = "the tracks have less than 2 seconds in common";
        return result;
    }

    // Spread the candidates over the tracks; keep those where both people speak most.
    const int candidates = std::max(1, settings.candidates);
    std::vector<std::int64_t> starts;
    for (int i = 0; i < candidates; ++i)
        starts.push_back(candidates == 1 ? 0 : (common - window) * i / (candidates - 1));
    std::vector<std::vector<double>> firstLevels, otherLevels;
    std::vector<double> allFirst, allOther;
    for (auto s : starts)
    {
        firstLevels.push_back(blockLevels(first, s, window));
        otherLevels.push_back(blockLevels(other, s, window));
        allFirst.insert(allFirst.end(), firstLevels.back().begin(), firstLevels.back().end());
        allOther.insert(allOther.end(), otherLevels.back().begin(), otherLevels.back().end());
    }
    const double firstSpeech = percentile(allFirst, 0.95) - speechBelowLoudDb;
    const double otherSpeech = percentile(allOther, 0.95) - speechBelowLoudDb;
    std::vector<std::pair<long, std::int64_t>> scored; // both people's speech blocks, the fewer; start
    for (std::size_t i = 0; i < starts.size(); ++i)
    {
        const auto firstCount =
            std::count_if(firstLevels[i].begin(), firstLevels[i].end(), [&](double l) { return l >= firstSpeech; });
        const auto otherCount =
            std::count_if(otherLevels[i].begin(), otherLevels[i].end(), [&](double l) { return l >= otherSpeech; });
        scored.emplace_back(std::min(firstCount, otherCount), starts[i]);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    scored.erase(
        std::unique(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second == b.second; }),
        scored.end());
    scored.resize(std::min(scored.size(), static_cast<std::size_t>(std::max(1, settings.correlated))));

    Correlator correlator(fastSize(window + 2 * reach));
    std::vector<double> offsets;
    for (const auto& [score, start] : scored)
    {
        correlator.correlate(first, start - reach, window + 2 * reach, other, start, window);
        double offset = 0.0;
        if (windowOffset(correlator.correlation(), reach, offset))
            offsets.push_back(offset);
    }
    result.windows = static_cast<int>(scored.size());
    if (offsets.empty())
    {
        result.why = "no window shows the other track's bleed";
        return result;
    }
    const double median = percentile(offsets, 0.5);
    const double agree = settings.agreeMs / 1000.0 * engineRate;
    result.agreeing = static_cast<int>(
        std::count_if(offsets.begin(), offsets.end(), [&](double o) { return std::abs(o - median) <= agree; }));
    result.samples = std::llround(median);
    result.found =
        result.agreeing >= std::min(2, result.windows) && 2 * result.agreeing > static_cast<int>(offsets.size());
    if (!result.found)
        result.why = "the windows do not agree on the offset";
    return result;
}

} // namespace quillon::level::conversation
