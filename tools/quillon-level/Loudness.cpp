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

void runFilter(const float* x, std::int64_t frames, double* y, const std::array<double, 5>& b,
               const std::array<double, 5>& a, std::array<double, 5>& state)
{
    Section<double> s { a[1], a[2], a[3], a[4], b[0], b[1], b[2], b[3], b[4], {} };
    std::copy(state.begin(), state.end(), s.v);
    for (std::int64_t i = 0; i < frames; ++i)
        y[i] = s.step(static_cast<double>(x[i]));
    std::copy(s.v, s.v + 5, state.begin());
}

// Two channels, interleaved in and out.
void runFilter(const float* x, std::int64_t frames, double* y, const std::array<double, 5>& b,
               const std::array<double, 5>& a, std::array<std::array<double, 5>, 2>& state)
{
    const auto both = [](double c) { return Pair { c, c }; };
    Section<Pair> s { both(a[1]), both(a[2]), both(a[3]), both(a[4]), both(b[0]),
                      both(b[1]), both(b[2]), both(b[3]), both(b[4]), {} };
    for (size_t k = 0; k < 5; ++k)
        s.v[k] = Pair { state[0][k], state[1][k] };
    for (std::int64_t i = 0; i < frames; ++i)
    {
        const Pair out = s.step(Pair { static_cast<double>(x[2 * i]), static_cast<double>(x[2 * i + 1]) });
        std::memcpy(y + 2 * i, &out, sizeof out);
    }
    for (size_t k = 0; k < 5; ++k)
        state[0][k] = s.v[k][0], state[1][k] = s.v[k][1];
}

// A run of one channel's filtered frames, in memory order.
struct Piece
{
    const double* at;
    std::int64_t frames;
};

// One channel's sum of squares over a block, piece after piece.
struct Chain
{
    std::array<Piece, 4> pieces;
    int count = 0;
    std::int64_t frames = 0;
    double sum = 0.0;
};

// K sums of squares at once, each over its own run: every sum is taken in its own order, and
// the K of them keep the processor busy where one would wait on each add.
template <int K>
void sumSquares(const double* const* from, int stride, std::int64_t n, double* sums)
{
    double s[K];
    const double* x[K];
    for (int k = 0; k < K; ++k)
        s[k] = sums[k], x[k] = from[k];
    for (std::int64_t i = 0; i < n; ++i)
        for (int k = 0; k < K; ++k)
            s[k] += x[k][i * stride] * x[k][i * stride];
    for (int k = 0; k < K; ++k)
        sums[k] = s[k];
}

constexpr int lanes = 8;

void sumSquares(int k, const double* const* from, int stride, std::int64_t n, double* sums)
{
    switch (k)
    {
    case 1:
        return sumSquares<1>(from, stride, n, sums);
    case 2:
        return sumSquares<2>(from, stride, n, sums);
    case 3:
        return sumSquares<3>(from, stride, n, sums);
    case 4:
        return sumSquares<4>(from, stride, n, sums);
    case 5:
        return sumSquares<5>(from, stride, n, sums);
    case 6:
        return sumSquares<6>(from, stride, n, sums);
    case 7:
        return sumSquares<7>(from, stride, n, sums);
    default:
        return sumSquares<lanes>(from, stride, n, sums);
    }
}

// Every chain's sum, up to `lanes` of them side by side; a lane that finishes takes the next.
void sumChains(std::vector<Chain>& chains, int stride)
{
    struct Lane
    {
        Chain* chain;
        int piece;
        std::int64_t done;
    };
    Lane lane[lanes];
    int busy = 0;
    size_t next = 0;
    for (;;)
    {
        for (; busy < lanes && next < chains.size(); ++next)
            if (chains[next].count > 0)
                lane[busy++] = { &chains[next], 0, 0 };
        if (busy == 0)
            return;
        std::int64_t n = std::numeric_limits<std::int64_t>::max();
        for (int k = 0; k < busy; ++k)
            n = std::min(n, lane[k].chain->pieces[static_cast<size_t>(lane[k].piece)].frames - lane[k].done);
        const double* from[lanes];
        double sums[lanes];
        for (int k = 0; k < busy; ++k)
        {
            from[k] = lane[k].chain->pieces[static_cast<size_t>(lane[k].piece)].at + lane[k].done * stride;
            sums[k] = lane[k].chain->sum;
        }
        sumSquares(busy, from, stride, n, sums);
        for (int k = busy - 1; k >= 0; --k)
        {
            Lane& l = lane[k];
            l.chain->sum = sums[k];
            if ((l.done += n) < l.chain->pieces[static_cast<size_t>(l.piece)].frames)
                continue;
            l.done = 0;
            if (++l.piece == l.chain->count)
                l = lane[--busy];
        }
    }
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
    // Two seconds beyond the ring let the sums wait until there are enough to run eight at a
    // time.
    kept = ring + 20 * segment;
    filtered.assign(static_cast<size_t>(kept * channels), 0.0);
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
            // Where a 3 s block ended just here, this is the same sum again.
            secondSlots.push_back(shortTermEnd == frames ? shortTermSlots.back() : schedule(30 * segment));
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
        gatingSlots.push_back(schedule(4 * segment));
        if (sinceShortTerm == 30 * segment)
        {
            shortTermSlots.push_back(schedule(30 * segment));
            shortTermEnd = frames;
            sinceShortTerm = 20 * segment;
        }
        needed = segment;
    }
}

void LoudnessMeter::filter(const float* x, std::int64_t n)
{
    // The sums still due must have read what these frames overwrite.
    if (!due.empty() && frames + n - kept > std::max<std::int64_t>(0, due.front().end - 30 * segment))
        sumDue();
    FlushToZero flush;
    for (std::int64_t done = 0; done < n;)
    {
        const std::int64_t at = (frames + done) % kept;
        const std::int64_t run = std::min(n - done, kept - at);
        double* y = filtered.data() + at * channels;
        if (channels == 2)
            runFilter(x + done * 2, run, y, b, a, state);
        else
            runFilter(x + done, run, y, b, a, state[0]);
        done += run;
    }
    for (int c = 0; c < channels; ++c)
        flush.byHand(state[static_cast<size_t>(c)]);
    frames += n;
}

std::size_t LoudnessMeter::schedule(std::int64_t length)
{
    energies.push_back(0.0);
    due.push_back({ frames, length, energies.size() - 1 });
    return energies.size() - 1;
}

// Each block's mean square: per channel the squares of its frames summed in the order of
// libebur128's ring buffer (from the ring's start when the block runs round its end, then the
// rest), the channels added in turn, then divided by the block's length.
void LoudnessMeter::sumDue() const
{
    std::vector<Chain> chains;
    chains.reserve(due.size() * static_cast<size_t>(channels));
    for (const Due& d : due)
    {
        const std::int64_t wrap = d.end - d.end % ring; // where the ring last came round
        std::int64_t ranges[2][2] = { { d.end - d.length, d.end }, { 0, 0 } };
        if (wrap > d.end - d.length)
            ranges[0][0] = wrap, ranges[1][0] = d.end - d.length, ranges[1][1] = wrap;
        for (int c = 0; c < channels; ++c)
        {
            Chain chain;
            for (auto& r : ranges)
                // Frames before the first are the ring's zeros, which add nothing.
                for (std::int64_t f = std::max<std::int64_t>(r[0], 0); f < r[1];)
                {
                    const std::int64_t at = f % kept;
                    const std::int64_t run = std::min(r[1] - f, kept - at);
                    chain.pieces[static_cast<size_t>(chain.count++)] = { filtered.data() + at * channels + c, run };
                    chain.frames += run;
                    f += run;
                }
            chains.push_back(chain);
        }
    }
    // The longest first, so that the 3 s sums run beside the many short ones.
    std::vector<size_t> order(chains.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t x, size_t y) { return chains[x].frames > chains[y].frames; });
    std::vector<Chain> sorted;
    sorted.reserve(chains.size());
    for (size_t i : order)
        sorted.push_back(chains[i]);
    sumChains(sorted, channels);
    for (size_t i = 0; i < order.size(); ++i)
        chains[order[i]].sum = sorted[i].sum;

    for (size_t i = 0; i < due.size(); ++i)
    {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c)
        {
            double channelSum = chains[i * static_cast<size_t>(channels) + static_cast<size_t>(c)].sum;
            if (channels == 1)
                channelSum *= 2.0; // dual mono
            sum += channelSum;
        }
        energies[due[i].slot] = sum / static_cast<double>(due[i].length);
    }
    due.clear();
}

double LoudnessMeter::integratedLufs() const
{
    sumDue();
    double mean = 0.0;
    std::size_t count = 0;
    for (std::size_t s : gatingSlots)
        if (energies[s] >= absoluteGate)
            ++count, mean += energies[s];
    if (count == 0)
        return -std::numeric_limits<double>::infinity();
    const double gate = mean / static_cast<double>(count) * relativeGate;
    double gated = 0.0;
    count = 0;
    for (std::size_t s : gatingSlots)
        if (energies[s] >= absoluteGate && energies[s] >= gate)
            ++count, gated += energies[s];
    const double lufs = count == 0 ? 0.0 : toLufs(gated / static_cast<double>(count));
    return count > 0 && std::isfinite(lufs) ? lufs : -std::numeric_limits<double>::infinity();
}

// EBU Tech 3342: the spread from the 10th to the 95th percentile of the 3 s blocks, those
// 20 LU below their mean left out.
double LoudnessMeter::rangeLu() const
{
    sumDue();
    std::vector<double> blocks;
    for (std::size_t s : shortTermSlots)
        if (energies[s] >= absoluteGate)
            blocks.push_back(energies[s]);
    if (blocks.empty())
        return 0.0;
    std::sort(blocks.begin(), blocks.end());
    double mean = 0.0;
    for (double e : blocks)
        mean += e;
    const double gate = rangeGate * (mean / static_cast<double>(blocks.size()));
    const auto first = std::find_if(blocks.begin(), blocks.end(), [&](double e) { return !(e < gate); });
    const auto n = static_cast<std::size_t>(blocks.end() - first);
    if (n == 0)
        return 0.0;
    const double high = first[static_cast<std::ptrdiff_t>((static_cast<double>(n - 1) * 0.95 + 0.5))];
    const double low = first[static_cast<std::ptrdiff_t>((static_cast<double>(n - 1) * 0.1 + 0.5))];
    const double lu = toLufs(high) - toLufs(low);
    return std::isfinite(lu) ? lu : 0.0;
}

const std::vector<double>& LoudnessMeter::shortTermEachSecond() const
{
    sumDue();
    for (std::size_t i = shortTerm.size(); i < secondSlots.size(); ++i)
    {
        const double e = energies[secondSlots[i]];
        const double lufs = e <= 0.0 ? -std::numeric_limits<double>::infinity() : toLufs(e);
        shortTerm.push_back(std::isfinite(lufs) ? lufs : std::numeric_limits<double>::quiet_NaN());
    }
    return shortTerm;
}

} // namespace quillon::level
