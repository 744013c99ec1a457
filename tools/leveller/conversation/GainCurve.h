// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

namespace quillon::level::conversation
{

// A track's gain, sample by sample: points joined by raised-cosine ramps (or straight lines),
// held flat after the last. Built once for the whole track, it takes a few points per turn,
// and is applied as the track streams past, chunk after chunk.
class GainCurve
{
public:
    enum class Shape
    {
        cosine, // no corner at either end: a ramp that does not click
        straight
    };
    struct Point
    {
        std::int64_t at; // sample
        double gain;     // linear
        Shape shape;     // of the way into this point from the one before
    };

    explicit GainCurve(double startGain = 1.0) : first(startGain) {}

    // Points come in order of `at`; a point at the same sample as the last replaces it.
    void to(std::int64_t at, double gain, Shape shape = Shape::cosine);

    // Stretches where the gain is `inside`, `outside` elsewhere: each stretch's ramp in ends
    // where it starts and its ramp out starts where it ends. Stretches whose ramps would meet
    // join. A stretch at (or, with its ramp, before) the start begins there at `inside`.
    struct Stretch
    {
        std::int64_t from, to;        // samples
        std::int64_t rampIn, rampOut; // samples
    };
    static GainCurve ofStretches(const std::vector<Stretch>& stretches, double inside, double outside);

    // The runs of set frames in a frame-by-frame mask, as stretches of samples that start
    // `earlier` samples before their first frame and end `later` samples after their last.
    static std::vector<Stretch> stretchesOf(const std::vector<std::uint8_t>& frames, std::int64_t earlier,
                                            std::int64_t later, std::int64_t rampIn, std::int64_t rampOut);

    // Every gain of the curve times `factor`: a track's level gain and its idle gain in one.
    void scale(double factor);

    double at(std::int64_t sample) const;
    const std::vector<Point>& points() const { return nodes; }

    // Multiplies the next `frames` interleaved frames of the track by the gain, from where the
    // last call ended (the first call starts at sample 0).
    void apply(float* interleaved, int channels, std::int64_t frames);

private:
    double first;
    std::vector<Point> nodes;
    std::int64_t position = 0;
    std::size_t next = 0; // the first point after `position`
};

} // namespace quillon::level::conversation
