// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/leveller/Loudness.h"

#include "dsp/Decibels.h"
#include "tools/leveller/Bs1770.h"
#include "tools/leveller/FlushToZero.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace quillon::level
{
namespace
{
using namespace bs1770;

// The gates as mean squares.
const double absoluteGate = dbToPower(absoluteGateLufs + lufsOffset);
const double relativeGate = dbToPower(relativeGateLu);
const double rangeGate = dbToPower(rangeGateLu);

double toLufs(double meanSquare) { return 10.0 * (std::log(meanSquare) / std::log(10.0)) - lufsOffset; }

// The K-weighting filter for `rate`: BS.1770's shelf and high pass, their analogue prototypes
// taken to the rate through the bilinear transform, multiplied out into one fourth-order
// section.
void kWeighting(int rate, std::array<double, 5>& b, std::array<double, 5>& a)
{
    double f0 = shelfHz;
    double Q = shelfQ;
    double K = std::tan(M_PI * f0 / static_cast<double>(rate));
    const double Vh = dbToGain(shelfGainDb);
    const double Vb = std::pow(Vh, shelfBandExponent);
    const double a0 = 1.0 + K / Q + K * K;
    const double pb[3] = { (Vh + Vb * K / Q + K * K) / a0, 2.0 * (K * K - Vh) / a0, (Vh - Vb * K / Q + K * K) / a0 };
    const double pa[3] = { 1.0, 2.0 * (K * K - 1.0) / a0, (1.0 - K / Q + K * K) / a0 };

    f0 = highPassHz;
    Q = highPassQ;
    K = std::tan(M_PI * f0 / static_cast<double>(rate));
    const double rb[3] = { 1.0, -2.0, 1.0 };
    const double ra[3] = { 1.0, 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K),
                           (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K) };

    b = { pb[0] * rb[0], pb[0] * rb[1] + pb[1] * rb[0], pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0],
          pb[1] * rb[2] + pb[2] * rb[1], pb[2] * rb[2] };
    a = { pa[0] * ra[0], pa[0] * ra[1] + pa[1] * ra[0], pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0],
          pa[1] * ra[2] + pa[2] * ra[1], pa[2] * ra[2] };
}

// The filter's coefficients and one channel's last five values (v[0] the newest), or several
// channels' side by side: each lane is computed as one channel alone would be.
template <typename Value>
struct Section
{
    Value a[5], b[5];
    Value v[5];

    [[gnu::always_inline]] void step(const Value& x, Value& y)
    {
        v[0] = x - a[1] * v[1] - a[2] * v[2] - a[3] * v[3] - a[4] * v[4];
        y = b[0] * v[0] + b[1] * v[1] + b[2] * v[2] + b[3] * v[3] + b[4] * v[4];
        v[4] = v[3];
        v[3] = v[2];
        v[2] = v[1];
        v[1] = v[0];
    }
};

using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));

// A value of one lane (double) or of several side by side (Pair, Quad), made from its lanes;
// and its lane i.
template <typename Value>
[[gnu::always_inline]] inline void fromLanes(Value& v, const double* l)
{
    if constexpr (std::is_same_v<Value, double>)
        v = l[0];
    else if constexpr (std::is_same_v<Value, Pair>)
        v = Pair { l[0], l[1] };
    else
        v = Quad { l[0], l[1], l[2], l[3] };
}

template <typename Value>
[[gnu::always_inline]] inline double laneOf(const Value& v, int i)
{
    if constexpr (std::is_same_v<Value, double>)
        return v;
    else
        return v[i];
}

// Asks for the memory 4 KB past `p` ahead of its use: the ring's frames are up to 3 s old, long
// gone from the nearer caches. Only a hint, which never faults, past the ring's end too; the
// address is reckoned as a number so that no pointer points past the ring.
[[gnu::always_inline]] inline void fetchAhead(const double* p, bool forWriting)
{
    const auto* ahead = reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + 4096);
    if (forWriting)
        __builtin_prefetch(ahead, 1);
    else
        __builtin_prefetch(ahead, 0);
}

// What one meter's run of frames reads and writes: its frames in, its ring from here on, its
// filter and its sums.
struct Parts
{
    const float* x;
    double* y;
    const std::array<double, 5>& b;
    const std::array<double, 5>& a;
    std::array<std::array<double, 5>, 2>& state;
    std::array<std::array<double, 2>, 4>& gating;
    std::array<double, 2>& cycle;
};

// The filter and sums of one meter, or of two side by side (`streams`), held in registers, `C`
// channels each, in the lanes of Value: each frame is filtered into its ring and its squares go
// into the five sums, after all that came before in each.
template <typename Value, int C, int streams>
class Run
{
public:
    static_assert(sizeof(Value) == sizeof(double) * C * streams);

    [[gnu::always_inline]] explicit Run(std::array<Parts*, streams> p) : parts(p)
    {
        for (size_t k = 0; k < 5; ++k)
        {
            gather(s.a[k], [k](Parts& q, size_t) { return q.a[k]; });
            gather(s.b[k], [k](Parts& q, size_t) { return q.b[k]; });
            gather(s.v[k], [k](Parts& q, size_t c) { return q.state[c][k]; });
        }
        for (size_t k = 0; k < 4; ++k)
            gather(sums[k], [k](Parts& q, size_t c) { return q.gating[k][c]; });
        gather(sums[4], [](Parts& q, size_t c) { return q.cycle[c]; });
    }

    [[gnu::always_inline]] void step(std::int64_t i)
    {
        Value in, out;
        gather(in, [i](Parts& q, size_t c) { return static_cast<double>(q.x[i * C + static_cast<std::int64_t>(c)]); });
        s.step(in, out);
        for (size_t m = 0; m < streams; ++m)
            fetchAhead(parts[m]->y + i * C, true);
        for (size_t m = 0; m < streams; ++m)
            for (size_t c = 0; c < C; ++c)
                parts[m]->y[i * C + static_cast<std::int64_t>(c)] = laneOf(out, static_cast<int>(m * C + c));
        const Value square = out * out;
        for (Value& sum : sums)
            sum += square;
    }

    [[gnu::always_inline]] void save()
    {
        for (size_t k = 0; k < 5; ++k)
            scatter(s.v[k], [k](Parts& q, size_t c) -> double& { return q.state[c][k]; });
        for (size_t k = 0; k < 4; ++k)
            scatter(sums[k], [k](Parts& q, size_t c) -> double& { return q.gating[k][c]; });
        scatter(sums[4], [](Parts& q, size_t c) -> double& { return q.cycle[c]; });
    }

private:
    // Lane m * C + c of `v` from, or to, channel c of meter m.
    template <typename From>
    [[gnu::always_inline]] void gather(Value& v, From from)
    {
        double l[C * streams];
        for (size_t m = 0; m < streams; ++m)
            for (size_t c = 0; c < C; ++c)
                l[m * C + c] = from(*parts[m], c);
        fromLanes(v, l);
    }
    template <typename To>
    [[gnu::always_inline]] void scatter(const Value& v, To to)
    {
        for (size_t m = 0; m < streams; ++m)
            for (size_t c = 0; c < C; ++c)
                to(*parts[m], c) = laneOf(v, static_cast<int>(m * C + c));
    }

    std::array<Parts*, streams> parts;
    Section<Value> s;
    Value sums[5];
};

template <typename Value, int C, int streams>
[[gnu::always_inline]] inline void run(std::array<Parts*, streams> parts, std::int64_t n)
{
    const FlushToZero flush;
    Run<Value, C, streams> r(parts);
    for (std::int64_t i = 0; i < n; ++i)
        r.step(i);
    r.save();
}

// Adds the squares of `n` filtered frames of `C` channels to the sums, in order: one meter's, or
// two meters' side by side (`y1`; built twice as the filters are).
template <typename Value, int C, int streams>
[[gnu::always_inline]] inline void sumSquares(const double* y0, const double* y1, std::int64_t n,
                                              std::array<double, 2>& sums0, std::array<double, 2>* sums1)
{
    double l[C * streams];
    for (size_t c = 0; c < C; ++c)
    {
        l[c] = sums0[c];
        if constexpr (streams == 2)
            l[C + c] = (*sums1)[c];
    }
    Value sum;
    fromLanes(sum, l);
    for (std::int64_t i = 0; i < n; ++i)
    {
        fetchAhead(y0 + i * C, false);
        if constexpr (streams == 2)
            fetchAhead(y1 + i * C, false);
        for (size_t c = 0; c < C; ++c)
            l[c] = y0[i * C + static_cast<std::int64_t>(c)];
        if constexpr (streams == 2)
            for (size_t c = 0; c < C; ++c)
                l[C + c] = y1[i * C + static_cast<std::int64_t>(c)];
        Value v;
        fromLanes(v, l);
        sum += v * v;
    }
    for (size_t c = 0; c < C; ++c)
    {
        sums0[c] = laneOf(sum, static_cast<int>(c));
        if constexpr (streams == 2)
            (*sums1)[c] = laneOf(sum, static_cast<int>(C + c));
    }
}

// Two stereo meters in one register of four, or two mono ones in one of two: built twice, and
// the one for the processor chosen when the program loads (AVX holds the four lanes in one
// register; without it, in two).
__attribute__((target_clones("avx", "default"))) void runTwoStereo(Parts& p, Parts& q, std::int64_t n)
{
    run<Quad, 2, 2>({ &p, &q }, n);
}

__attribute__((target_clones("avx", "default"))) void runTwoMono(Parts& p, Parts& q, std::int64_t n)
{
    run<Pair, 1, 2>({ &p, &q }, n);
}

__attribute__((target_clones("avx", "default"))) void sumTwoStereo(const double* y0, const double* y1, std::int64_t n,
                                                                   std::array<double, 2>& sums0,
                                                                   std::array<double, 2>& sums1)
{
    sumSquares<Quad, 2, 2>(y0, y1, n, sums0, &sums1);
}

__attribute__((target_clones("avx", "default"))) void sumTwoMono(const double* y0, const double* y1, std::int64_t n,
                                                                 std::array<double, 2>& sums0,
                                                                 std::array<double, 2>& sums1)
{
    sumSquares<Pair, 1, 2>(y0, y1, n, sums0, &sums1);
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
        const std::int64_t k = std::min(n, untilEvent());
        startRun();
        filterAlone(x, k);
        ran(*this, nullptr, k);
        x += k * channels;
        n -= k;
    }
}

void LoudnessMeter::add(LoudnessMeter& p, const float* x, LoudnessMeter& q, const float* y, std::int64_t n)
{
    while (n > 0)
    {
        const std::int64_t k = std::min({ n, p.untilEvent(), q.untilEvent() });
        p.startRun();
        q.startRun();
        filterTogether(p, x, q, y, k);
        ran(p, &q, k);
        x += k * p.channels;
        y += k * q.channels;
        n -= k;
    }
}

void LoudnessMeter::filterAlone(const float* x, std::int64_t n)
{
    Parts parts { x, here(), b, a, state, gating, cycle };
    if (channels == 2)
        run<Pair, 2, 1>({ &parts }, n);
    else
        run<double, 1, 1>({ &parts }, n);
}

void LoudnessMeter::filterTogether(LoudnessMeter& p, const float* x, LoudnessMeter& q, const float* y, std::int64_t n)
{
    Parts first { x, p.here(), p.b, p.a, p.state, p.gating, p.cycle };
    Parts second { y, q.here(), q.b, q.a, q.state, q.gating, q.cycle };
    if (p.channels == 2 && q.channels == 2)
        runTwoStereo(first, second, n);
    else if (p.channels == 1 && q.channels == 1)
        runTwoMono(first, second, n);
    else
    {
        p.filterAlone(x, n);
        q.filterAlone(y, n);
    }
}

// Frames run a segment at a time (a segment never crosses the ring's end), stopping at each
// second's end too where the short-term loudness is read.
std::int64_t LoudnessMeter::untilEvent() const
{
    const std::int64_t toSegmentEnd = segment - frames % segment;
    return eachSecond ? std::min<std::int64_t>(toSegmentEnd, rate - intoSecond) : toSegmentEnd;
}

// A segment's frames go into the 400 ms blocks that take it, and the sum since the ring came
// round: those that start with it start afresh.
void LoudnessMeter::startRun()
{
    if (frames % segment == 0)
        gating[static_cast<size_t>(frames / segment % 4)] = {};
    if (frames % ring == 0)
        cycle = {};
}

// The blocks as libebur128 cuts them, in one meter or in two side by side: the first 400 ms
// block after 400 ms, then one every 100 ms; a 3 s block after 3 s, then one every second; and
// the reading at a second's end, which is the 3 s block's where one ended just there.
void LoudnessMeter::ran(LoudnessMeter& p, LoudnessMeter* q, std::int64_t n)
{
    const std::array<LoudnessMeter*, 2> m { &p, q };
    std::array<std::int64_t, 2> gatingLength {}, shortTermLength {}, secondLength {};
    for (size_t i = 0; i < 2; ++i)
        if (LoudnessMeter* meter = m[i])
        {
            meter->frames += n;
            meter->sinceShortTerm += n;
            meter->needed -= n;
            const bool blockEnds = meter->needed == 0;
            const bool shortTermEnds = blockEnds && meter->sinceShortTerm == 30 * meter->segment;
            const bool secondEnds = meter->eachSecond && (meter->intoSecond += n) == meter->rate;
            gatingLength[i] = blockEnds ? 4 * meter->segment : 0;
            shortTermLength[i] = shortTermEnds ? 30 * meter->segment : 0;
            secondLength[i] = secondEnds && !shortTermEnds ? 30 * meter->segment : 0;
        }
    std::array<double, 2> e {};
    blocksEnd(m, gatingLength, e);
    for (size_t i = 0; i < 2; ++i)
        if (gatingLength[i] > 0 && e[i] >= absoluteGate)
            m[i]->blocks.push_back(e[i]);
    blocksEnd(m, shortTermLength, e);
    for (size_t i = 0; i < 2; ++i)
        if (shortTermLength[i] > 0)
        {
            LoudnessMeter& meter = *m[i];
            meter.shortTermEnergy = e[i];
            meter.shortTermEnd = meter.frames;
            if (e[i] >= absoluteGate)
                meter.shortTermBlocks.push_back(e[i]);
            meter.sinceShortTerm = 20 * meter.segment;
        }
    blocksEnd(m, secondLength, e);
    for (size_t i = 0; i < 2; ++i)
        if (LoudnessMeter* meter = m[i])
        {
            if (meter->needed == 0)
                meter->needed = meter->segment;
            if (!meter->eachSecond || meter->intoSecond != meter->rate)
                continue;
            const double energy = meter->shortTermEnd == meter->frames ? meter->shortTermEnergy : e[i];
            const double lufs = energy <= 0.0 ? -std::numeric_limits<double>::infinity() : toLufs(energy);
            meter->shortTerm.push_back(std::isfinite(lufs) ? lufs : std::numeric_limits<double>::quiet_NaN());
            meter->intoSecond = 0;
        }
}

// The mean squares of the blocks of `length[i]` frames (0: none) that end here in meter i; the
// older frames that libebur128 adds last are summed for both meters side by side.
void LoudnessMeter::blocksEnd(const std::array<LoudnessMeter*, 2>& m, const std::array<std::int64_t, 2>& length,
                              std::array<double, 2>& energies)
{
    std::array<Partial, 2> part {};
    for (size_t i = 0; i < 2; ++i)
        if (length[i] > 0)
            part[i] = m[i]->partial(length[i]);
    if (length[0] > 0 && length[1] > 0 && m[0]->channels == m[1]->channels)
        while (part[0].from < part[0].to && part[1].from < part[1].to)
        {
            const auto contiguous = [&](size_t i)
            { return std::min(part[i].to - part[i].from, m[i]->ring - part[i].from % m[i]->ring); };
            const std::int64_t n = std::min(contiguous(0), contiguous(1));
            const double* y0 = m[0]->filtered.data() + part[0].from % m[0]->ring * m[0]->channels;
            const double* y1 = m[1]->filtered.data() + part[1].from % m[1]->ring * m[1]->channels;
            if (m[0]->channels == 2)
                sumTwoStereo(y0, y1, n, part[0].sums, part[1].sums);
            else
                sumTwoMono(y0, y1, n, part[0].sums, part[1].sums);
            part[0].from += n;
            part[1].from += n;
        }
    for (size_t i = 0; i < 2; ++i)
        if (length[i] > 0)
        {
            m[i]->sumOn(part[i].sums, part[i].from, part[i].to);
            energies[i] = m[i]->meanSquare(part[i].sums, length[i]);
        }
}

// Adds the squares of frames [from, to), still in the ring, to the sums.
void LoudnessMeter::sumOn(Sums& sums, std::int64_t from, std::int64_t to) const
{
    for (std::int64_t f = from; f < to;)
    {
        const std::int64_t n = std::min(to - f, ring - f % ring);
        const double* y = filtered.data() + f % ring * channels;
        if (channels == 2)
            sumSquares<Pair, 2, 1>(y, nullptr, n, sums, nullptr);
        else
            sumSquares<double, 1, 1>(y, nullptr, n, sums, nullptr);
        f += n;
    }
}

// The block's sums as libebur128 takes them: each channel's squares from the start of its ring
// when the block runs round the ring's end, then the older frames at the end (frames before
// the first are the ring's zeros, which add nothing); in time order otherwise.
LoudnessMeter::Partial LoudnessMeter::partial(std::int64_t length) const
{
    const std::int64_t intoRing = frames % ring;
    const std::int64_t ringStart = frames - (intoRing == 0 ? ring : intoRing);
    const std::int64_t start = std::max<std::int64_t>(0, frames - length);
    if (intoRing != 0 && intoRing < length)
        return { cycle, start, ringStart };
    if (frames - length == ringStart)
        return { cycle, 0, 0 };
    if (length == 4 * segment && frames % segment == 0)
        return { gating[static_cast<size_t>(frames / segment % 4)], 0, 0 };
    return { {}, start, frames };
}

// The channels' sums added in turn, then divided by the block's length.
double LoudnessMeter::meanSquare(const Sums& sums, std::int64_t length) const
{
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

// The loudest of `energies`; no reading (NaN) before the first block is complete.
double LoudnessMeter::loudest(const std::vector<double>& energies, std::int64_t blockFrames) const
{
    if (!energies.empty())
        return toLufs(*std::max_element(energies.begin(), energies.end()));
    return frames < blockFrames ? std::numeric_limits<double>::quiet_NaN() : -std::numeric_limits<double>::infinity();
}

double LoudnessMeter::maxMomentaryLufs() const { return loudest(blocks, 4 * segment); }

double LoudnessMeter::maxShortTermLufs() const { return loudest(shortTermBlocks, 30 * segment); }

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

namespace quillon::level
{

// At most one of the two has frames waiting: any that both have go through at once.
void MetersSideBySide::add(int which, const float* x, std::int64_t n)
{
    const auto w = static_cast<size_t>(which);
    if (const std::int64_t both = std::min(n, waiting(1 - which)); both > 0)
    {
        if (which == 0)
            LoudnessMeter::add(*meters[0], x, *meters[1], next(1), both);
        else
            LoudnessMeter::add(*meters[0], next(0), *meters[1], x, both);
        taken(1 - which, both);
        x += both * meters[w]->channelCount();
        n -= both;
    }
    queue[w].insert(queue[w].end(), x, x + n * meters[w]->channelCount());
    if (const std::int64_t over = waiting(which) - mostWaiting; over > 0)
    {
        meters[w]->add(next(which), over);
        taken(which, over);
    }
}

void MetersSideBySide::expectLag(std::int64_t frames)
{
    queue[0].reserve(static_cast<std::size_t>(5 * std::min(frames, mostWaiting) * meters[0]->channelCount()));
}

void MetersSideBySide::finish()
{
    for (int which = 0; which < 2; ++which)
    {
        meters[static_cast<size_t>(which)]->add(next(which), waiting(which));
        taken(which, waiting(which));
    }
}

std::int64_t MetersSideBySide::waiting(int which) const
{
    const auto w = static_cast<size_t>(which);
    return static_cast<std::int64_t>((queue[w].size() - head[w]) / static_cast<size_t>(meters[w]->channelCount()));
}

const float* MetersSideBySide::next(int which) const
{
    const auto w = static_cast<size_t>(which);
    return queue[w].data() + head[w];
}

void MetersSideBySide::taken(int which, std::int64_t frames)
{
    const auto w = static_cast<size_t>(which);
    head[w] += static_cast<size_t>(frames * meters[w]->channelCount());
    // The queue moves down once what it has spent is four times what it holds.
    if (head[w] >= 4 * (queue[w].size() - head[w]))
    {
        queue[w].erase(queue[w].begin(), queue[w].begin() + static_cast<std::ptrdiff_t>(head[w]));
        head[w] = 0;
    }
}

} // namespace quillon::level
