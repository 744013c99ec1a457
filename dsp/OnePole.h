// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// One-pole smoothing, x <- x + (1 - e^(-1 / (tau x rate))) x (v - x), in the two evaluation
// orders the model writes it in. They round differently, so each stage keeps its own; a value
// type per order says which one a stage runs and keeps every result to the bit.

#include "dsp/SamplePair.h"

#include <cmath>

namespace quillon
{

// x + k (v - x): a fixed share k of the way toward the target each step. The followers'
// stages, the high-peak correction and the calibration variant's accumulator move this way.
struct OnePoleToward
{
    double share;

    // The share of a time constant in seconds at `rate` steps a second: 1 - e^(-1 / (tau x rate)).
    static OnePoleToward withTimeConstant(double seconds, double rate) noexcept
    {
        return { 1.0 - std::exp(-1.0 / (seconds * rate)) };
    }

    double operator()(double x, double target) const noexcept { return x + share * (target - x); }
};

// c x + (1 - c) v: a running average that keeps the fraction c of itself. The detector's
// statistics and spectra average this way; 1 - c is worked out once.
struct OnePoleAverage
{
    double keep;
    double take;

    // The average that keeps the fraction e^(-1 / (tau x rate)) of itself each step; for the
    // spectrum, which steps once in 128 samples, the caller passes the exponent itself.
    static OnePoleAverage keeping(double fraction) noexcept { return { fraction, 1.0 - fraction }; }

    double operator()(double x, double v) const noexcept { return keep * x + take * v; }
    SamplePair operator()(SamplePair x, SamplePair v) const noexcept { return keep * x + take * v; }

    // A new value weighted after its share, c x + ((1 - c) v) w, as the weighted spectrum is.
    double weighted(double x, double v, double weight) const noexcept { return keep * x + (take * v) * weight; }
};

} // namespace quillon
