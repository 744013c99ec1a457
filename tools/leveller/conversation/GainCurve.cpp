// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/conversation/GainCurve.h"

#include "dsp/ModelConstants.h"
#include "tools/leveller/conversation/Frames.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillon::level::conversation
{
namespace
{
// Interpolates from `from` to `to` by t, the share of the way between their samples, so `to.at`
// must be after `from.at`. A cosine shape maps t through 0.5 - 0.5 cos(pi t), which has zero slope
// at both ends: t = 0.25 gives about 0.146 of the way, while a straight shape gives 0.25.
double between(const GainCurve::Point& from, const GainCurve::Point& to, std::int64_t sample)
{
    const double t = static_cast<double>(sample - from.at) / static_cast<double>(to.at - from.at);
    const double share = to.shape == GainCurve::Shape::cosine ? 0.5 - 0.5 * std::cos(0.5 * twoPi * t) : t;
    return from.gain + (to.gain - from.gain) * share;
}
} // namespace

// A point at sample 0 is never stored as a node: it sets `first`, the gain that holds from sample
// 0 up to the first node.
void GainCurve::to(std::int64_t at, double gain, Shape shape)
{
    if (!nodes.empty() && nodes.back().at == at)
        nodes.back() = { at, gain, shape };
    else if (at == 0)
        first = gain;
    else
        nodes.push_back({ at, gain, shape });
}

// Stretches ending before they start are dropped. The rest are sorted by start and joined wherever
// one's ramp in begins at or before the previous one's ramp out ends. For example, {1000, 2000,
// ramps 100 and 500} and {2400, 3000, 100, 500} meet because 2300 ≤ 2500, and become {1000, 3000,
// 100, 500}.
GainCurve GainCurve::ofStretches(const std::vector<Stretch>& stretches, double inside, double outside)
{
    std::vector<Stretch> sorted;
    for (const auto& s : stretches)
        if (s.to >= s.from)
            sorted.push_back(s);
    std::sort(sorted.begin(), sorted.end(), [](const Stretch& a, const Stretch& b) { return a.from < b.from; });
    std::vector<Stretch> joined;
    for (const auto& s : sorted)
        if (!joined.empty() && s.from - s.rampIn <= joined.back().to + joined.back().rampOut)
        {
            // A stretch lying wholly inside the joined one adds nothing, and the joined one keeps
            // its own ramp out.
            if (s.to >= joined.back().to)
            {
                joined.back().to = s.to;
                joined.back().rampOut = s.rampOut;
            }
        }
        else
            joined.push_back(s);

    // A first stretch whose ramp in reaches sample 0 starts the curve at `inside`, and its ramp in
    // is then skipped below.
    GainCurve curve(!joined.empty() && joined.front().from - joined.front().rampIn <= 0 ? inside : outside);
    for (std::size_t i = 0; i < joined.size(); ++i)
    {
        const auto& s = joined[i];
        // Each stretch adds up to four points: the ramp in from `outside`, the flat top, and the
        // ramp out. With a zero ramp, two points fall on one sample and the later replaces the
        // earlier.
        if (i > 0 || s.from - s.rampIn > 0)
        {
            curve.to(s.from - s.rampIn, outside);
            curve.to(s.from, inside);
        }
        curve.to(s.to, inside);
        curve.to(s.to + s.rampOut, outside);
    }
    return curve;
}

// A run of set frames from `first` up to `f` becomes samples [first*480 - earlier, f*480 + later].
// For example, frames {0,1,1,0} with `earlier` 960 give from = 480 - 960 = -480, a negative start
// that ofStretches treats as reaching the start.
std::vector<GainCurve::Stretch> GainCurve::stretchesOf(const std::vector<std::uint8_t>& frames, std::int64_t earlier,
                                                       std::int64_t later, std::int64_t rampIn, std::int64_t rampOut)
{
    std::vector<Stretch> stretches;
    for (std::size_t f = 0; f < frames.size();)
    {
        if (!frames[f])
        {
            ++f;
            continue;
        }
        const auto first = f;
        while (f < frames.size() && frames[f])
            ++f;
        stretches.push_back({ framesToSamples(static_cast<std::int64_t>(first)) - earlier,
                              framesToSamples(static_cast<std::int64_t>(f)) + later, rampIn, rampOut });
    }
    return stretches;
}

void GainCurve::scale(double factor)
{
    first *= factor;
    for (auto& p : nodes)
        p.gain *= factor;
}

// upper_bound finds the first point after `sample`. The gain ramps from the point before it, or
// from {0, first} when there is none, and holds flat past the last point.
double GainCurve::at(std::int64_t sample) const
{
    const auto after =
        std::upper_bound(nodes.begin(), nodes.end(), sample, [](std::int64_t s, const Point& p) { return s < p.at; });
    const Point start { 0, first, Shape::straight };
    const Point& from = after == nodes.begin() ? start : *(after - 1);
    return after == nodes.end() ? from.gain : between(from, *after, sample);
}

void GainCurve::apply(float* interleaved, int channels, std::int64_t frames)
{
    const Point start { 0, first, Shape::straight };
    for (std::int64_t done = 0; done < frames;)
    {
        const std::int64_t sample = position + done;
        // `next` only moves forward, so each call has to carry on where the last one ended.
        while (next < nodes.size() && nodes[next].at <= sample)
            ++next;
        const Point& from = next == 0 ? start : nodes[next - 1];
        const bool last = next == nodes.size();
        const std::int64_t end = last ? std::numeric_limits<std::int64_t>::max() : nodes[next].at;
        // The run stops at the next point, where the loop picks up the following segment.
        const std::int64_t run = std::min(frames - done, end - sample);
        float* x = interleaved + done * channels;
        if (last || nodes[next].gain == from.gain)
        {
            const double gain = from.gain;
            // A flat run at unity gain leaves the samples untouched.
            if (gain != 1.0)
                for (std::int64_t i = 0; i < run * channels; ++i)
                    x[i] = static_cast<float>(x[i] * gain);
        }
        else
            for (std::int64_t i = 0; i < run; ++i)
            {
                const double gain = between(from, nodes[next], sample + i);
                for (int c = 0; c < channels; ++c)
                    x[i * channels + c] = static_cast<float>(x[i * channels + c] * gain);
            }
        done += run;
    }
    position += frames;
}

} // namespace quillon::level::conversation
