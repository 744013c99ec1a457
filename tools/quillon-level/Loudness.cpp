// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/quillon-level/Loudness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#if defined(__SSE2_MATH__)
#include <xmmintrin.h>
#endif

namespace quillon::level
{
namespace
{
// Blocks below -70 LUFS count nowhere; the integrated loudness gates 10 LU below the mean of
// the rest, the range 20 LU below.
const double absoluteGate = std::pow(10.0, (-70.0 + 0.691) / 10.0);
const double relativeGate = std::pow(10.0, -10.0 / 10.0);
const double rangeGate = std::pow(10.0, -20.0 / 10.0);

double toLufs(double meanSquare) { return 10.0 * (std::log(meanSquare) / std::log(10.0)) - 0.691; }

// The K-weighting filter for `rate`: BS.1770's shelf and high pass, their analogue prototypes
// taken to the rate through the bilinear transform, multiplied out into one fourth-order
// section.
void kWeighting(int rate, std::array<double, 5>& b, std::array<double, 5>& a)
{
    double f0 = 1681.974450955533;
    const double G = 3.999843853973347;
    double Q = 0.7071752369554196;
    double K = std::tan(M_PI * f0 / static_cast<double>(rate));
    const double Vh = std::pow(10.0, G / 20.0);
    const double Vb = std::pow(Vh, 0.4996667741545416);
    const double a0 = 1.0 + K / Q + K * K;
    const double pb[3] = { (Vh + Vb * K / Q + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - Vb * K / Q + K * K) / a0 };
    const double pa[3] = { 1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0 };

    f0 = 38.13547087602444;
    Q = 0.5003270373238773;
    K = std::tan(M_PI * f0 / static_cast<double>(rate));
    const double rb[3] = { 1.0, -2.0, 1.0 };
    const double ra[3] = { 1.0, 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K),
                           (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K) };

    b = { pb[0] * rb[0], pb[0] * rb[1] + pb[1] * rb[0], pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0],
          pb[1] * rb[2] + pb[2] * rb[1], pb[2] * rb[2] };
    a = { pa[0] * ra[0], pa[0] * ra[1] + pa[1] * ra[0], pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0],
          pa[1] * ra[2] + pa[2] * ra[1], pa[2] * ra[2] };
}

// Values the filter makes below the smallest normal double become zero, as in libebur128
// (through the processor's flush-to-zero mode where it has one, else by hand after each run):
// the filter rings on for seconds after a click, and subnormal arithmetic is many times slower.
class FlushToZero
{
public:
#if defined(__SSE2_MATH__)
    FlushToZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | _MM_FLUSH_ZERO_ON); }
    ~FlushToZero() { _mm_setcsr(saved); }
    static void byHand(std::array<double, 5>&) {}

private:
    unsigned saved;
#else
    static void byHand(std::array<double, 5>& v)
    {
        for (int k = 4; k >= 1; --k)
            v[k] = std::fabs(v[k]) < std::numeric_limits<double>::min() ? 0.0 : v[k];
    }
#endif
};

// The filter's coefficients and one channel's last five values (v[0] the newest), or a pair
// of channels' side by side: each lane of a pair is computed as one channel alone would be.
template <typename Value>
struct Section
{
    Value a1, a2, a3, a4, b0, b1, b2, b3, b4;
    Value v[5];

    Value step(Value x)
    {
        v[0] = x - a1 * v[1] - a2 * v[2] - a3 * v[3] - a4 * v[4];
        const Value y = b0 * v[0] + b1 * v[1] + b2 * v[2] + b3 * v[3] + b4 * v[4];
        v[4] = v[3];
        v[3] = v[2];
        v[2] = v[1];
        v[1] = v[0];
        return y;
    }
};

using Pair = double __attribute__((vector_size(16)));

// How a value of one channel (double) or of two side by side (Pair) moves in and out of
// interleaved samples and per-channel sums.
template <typename Value>
struct Lanes;

template <>
struct Lanes<double>
{
    static double all(double c) { return c; }
    static double load(const float* x, std::int64_t i) { return static_cast<double>(x[i]); }
    static double load(const double* y, std::int64_t i) { return y[i]; }
    static void store(double* y, std::int64_t i, double v) { y[i] = v; }
    static double of(const std::array<double, 2>& s) { return s[0]; }
    static void put(std::array<double, 2>& s, double v) { s[0] = v; }
};

template <>
struct Lanes<Pair>
{
    static Pair all(double c) { return Pair { c, c }; }
    static Pair load(const float* x, std::int64_t i)
    {
        return Pair { static_cast<double>(x[2 * i]), static_cast<double>(x[2 * i + 1]) };
    }
    static Pair load(const double* y, std::int64_t i)
    {
        Pair v;
        std::memcpy(&v, y + 2 * i, sizeof v);
        return v;
    }
    static void store(double* y, std::int64_t i, Pair v) { std::memcpy(y + 2 * i, &v, sizeof v); }
    static Pair of(const std::array<double, 2>& s) { return Pair { s[0], s[1] }; }
    static void put(std::array<double, 2>& s, Pair v) { s = { v[0], v[1] }; }
};

// Filters `n` frames into `y` and adds each frame's squares to the five sums, after all that
// came before in each.
template <typename Value>
void filterAndSum(const float* x, std::int64_t n, double* y, const std::array<double, 5>& b,
                  const std::array<double, 5>& a, std::array<std::array<double, 5>, 2>& state,
                  std::array<std::array<double, 2>, 4>& gating, std::array<double, 2>& cycle)
{
    using L = Lanes<Value>;
    Section<Value> s { L::all(a[1]), L::all(a[2]), L::all(a[3]), L::all(a[4]), L::all(b[0]),
                       L::all(b[1]), L::all(b[2]), L::all(b[3]), L::all(b[4]), {} };
    for (size_t k = 0; k < 5; ++k)
        s.v[k] = L::of({ state[0][k], state[1][k] });
    Value sums[5] = { L::of(gating[0]), L::of(gating[1]), L::of(gating[2]), L::of(gating[3]), L::of(cycle) };
    for (std::int64_t i = 0; i < n; ++i)
    {
        const Value out = s.step(L::load(x, i));
        L::store(y, i, out);
        const Value square = out * out;
        for (Value& sum : sums)
            sum += square;
    }
    for (size_t k = 0; k < 5; ++k)
    {
        std::array<double, 2> v {};
        L::put(v, s.v[k]);
        state[0][k] = v[0], state[1][k] = v[1];
    }
    for (size_t k = 0; k < 4; ++k)
        L::put(gating[k], sums[k]);
    L::put(cycle, sums[4]);
}

// Adds the squares of `n` filtered frames to the sums, in order.
template <typename Value>
void sumSquares(const double* y, std::int64_t n, std::array<double, 2>& sums)
{
    using L = Lanes<Value>;
    Value sum = L::of(sums);
    for (std::int64_t i = 0; i < n; ++i)
    {
        const Value v = L::load(y, i);
        sum += v * v;
    }
    L::put(sums, sum);
}
} // namespace

LoudnessMeter::LoudnessMeter(int channelCount, int sampleRate, bool series)
    : channels(channelCount), rate(sampleRate), eachSecond(series)
{
    if (channels < 1 || channels > 2 || rate < 16 || rate > 2822400)
        throw std::runtime_error("cannot measure the loudness of " + std::to_string(channels) + " channels at "
                                 + std::to_string(rate) + " Hz");
    segment = (rate + 5) / 10;
    ring = static_cast<std::int64_t>(rate) * 3;
    if (ring % segment != 0)
        ring += segment - ring % segment;
    filtered.assign(static_cast<size_t>(ring * channels), 0.0);
    needed = 4 * segment;
    kWeighting(rate, b, a);
}

void LoudnessMeter::add(const float* x, std::int64_t n)
{
    while (n > 0)
    {
        // Stop at each second's end, to read the short-term loudness there.
        const std::int64_t take = eachSecond ? std::min<std::int64_t>(n, rate - intoSecond) : n;
        addFrames(x, take);
        x += take * channels;
        n -= take;
        if (eachSecond && (intoSecond += take) == rate)
        {
            // Where a 3 s block ended just here, this is its sum again.
            const double e = shortTermEnd == frames ? shortTermEnergy : meanSquare(30 * segment);
            const double lufs = e <= 0.0 ? -std::numeric_limits<double>::infinity() : toLufs(e);
            shortTerm.push_back(std::isfinite(lufs) ? lufs : std::numeric_limits<double>::quiet_NaN());
            intoSecond = 0;
        }
    }
}

// The blocks as libebur128 cuts them: the first 400 ms block after 400 ms, then one every
// 100 ms; a 3 s block after 3 s, then one every second.
void LoudnessMeter::addFrames(const float* x, std::int64_t n)
{
    while (n > 0)
    {
        const std::int64_t take = std::min(n, needed);
        filter(x, take);
        x += take * channels;
        n -= take;
        sinceShortTerm += take;
        if ((needed -= take) > 0)
            continue;
        if (const double e = meanSquare(4 * segment); e >= absoluteGate)
            blocks.push_back(e);
        if (sinceShortTerm == 30 * segment)
        {
            shortTermEnergy = meanSquare(30 * segment);
            shortTermEnd = frames;
            if (shortTermEnergy >= absoluteGate)
                shortTermBlocks.push_back(shortTermEnergy);
            sinceShortTerm = 20 * segment;
        }
        needed = segment;
    }
}

// One call of libebur128's filter, run a segment at a time: each segment's frames go into the
// 400 ms blocks that take it, and the sum since the ring came round.
void LoudnessMeter::filter(const float* x, std::int64_t n)
{
    FlushToZero flush;
    for (std::int64_t done = 0; done < n;)
    {
        const std::int64_t f = frames + done;
        if (f % segment == 0)
            gating[static_cast<size_t>(f / segment % 4)] = {};
        if (f % ring == 0)
            cycle = {};
        const std::int64_t run = std::min(n - done, segment - f % segment);
        double* y = filtered.data() + f % ring * channels;
        if (channels == 2)
            filterAndSum<Pair>(x + done * 2, run, y, b, a, state, gating, cycle);
        else
            filterAndSum<double>(x + done, run, y, b, a, state, gating, cycle);
        done += run;
    }
    for (int c = 0; c < channels; ++c)
        flush.byHand(state[static_cast<size_t>(c)]);
    frames += n;
}

// Adds the squares of frames [from, to), still in the ring, to the sums.
void LoudnessMeter::sumOn(Sums& sums, std::int64_t from, std::int64_t to) const
{
    for (std::int64_t f = from; f < to;)
    {
        const std::int64_t n = std::min(to - f, ring - f % ring);
        const double* y = filtered.data() + f % ring * channels;
        if (channels == 2)
            sumSquares<Pair>(y, n, sums);
        else
            sumSquares<double>(y, n, sums);
        f += n;
    }
}

// The block's mean square as libebur128 sums it: each channel's squares from the start of its
// ring when the block runs round the ring's end, then the older frames at the end (frames
// before the first are the ring's zeros, which add nothing); in time order otherwise. The
// channels added in turn, then divided by the block's length.
double LoudnessMeter::meanSquare(std::int64_t length) const
{
    const std::int64_t intoRing = frames % ring;
    const std::int64_t ringStart = frames - (intoRing == 0 ? ring : intoRing);
    Sums sums {};
    if (intoRing != 0 && intoRing < length)
    {
        sums = cycle;
        sumOn(sums, std::max<std::int64_t>(0, frames - length), ringStart);
    }
    else if (frames - length == ringStart)
        sums = cycle;
    else if (length == 4 * segment && frames % segment == 0)
        sums = gating[static_cast<size_t>(frames / segment % 4)];
    else
        sumOn(sums, std::max<std::int64_t>(0, frames - length), frames);
    double sum = 0.0;
    for (int c = 0; c < channels; ++c)
        sum += channels == 1 ? sums[0] * 2.0 : sums[static_cast<size_t>(c)]; // dual mono
    return sum / static_cast<double>(length);
}

double LoudnessMeter::integratedLufs() const
{
    double mean = 0.0;
    for (double e : blocks)
        mean += e;
    if (blocks.empty())
        return -std::numeric_limits<double>::infinity();
    const double gate = mean / static_cast<double>(blocks.size()) * relativeGate;
    double gated = 0.0;
    std::size_t count = 0;
    for (double e : blocks)
        if (e >= gate)
            ++count, gated += e;
    const double lufs = count == 0 ? 0.0 : toLufs(gated / static_cast<double>(count));
    return count > 0 && std::isfinite(lufs) ? lufs : -std::numeric_limits<double>::infinity();
}

// EBU Tech 3342: the spread from the 10th to the 95th percentile of the 3 s blocks, those
// 20 LU below their mean left out.
double LoudnessMeter::rangeLu() const
{
    if (shortTermBlocks.empty())
        return 0.0;
    std::vector<double> sorted = shortTermBlocks;
    std::sort(sorted.begin(), sorted.end());
    double mean = 0.0;
    for (double e : sorted)
        mean += e;
    const double gate = rangeGate * (mean / static_cast<double>(sorted.size()));
    const auto first = std::find_if(sorted.begin(), sorted.end(), [&](double e) { return !(e < gate); });
    const auto n = static_cast<std::size_t>(sorted.end() - first);
    if (n == 0)
        return 0.0;
    const double high = first[static_cast<std::ptrdiff_t>((static_cast<double>(n - 1) * 0.95 + 0.5))];
    const double low = first[static_cast<std::ptrdiff_t>((static_cast<double>(n - 1) * 0.1 + 0.5))];
    const double lu = toLufs(high) - toLufs(low);
    return std::isfinite(lu) ? lu : 0.0;
}

} // namespace quillon::level
