// SPDX-License-Identifier: AGPL-3.0-or-later
// The detector's transform. Twiddles and the bit-reversed order are worked out once. A
// transform whose input is all finite and far from overflow takes the butterflies' products
// as ac - bd and ad + bc, which is exactly what the complex type computes when neither part
// comes out NaN; any other input takes the complex type's own product.

#include "dsp/AnalysisTransform.h"

#include "dsp/ModelConstants.h"
#include "dsp/SamplePair.h"

#include <cmath>
#include <complex>
#include <cstdint>

namespace quillon
{
namespace
{

constexpr std::size_t halfLength = transformLength / 2;
// Eight stages grow a part by at most a factor 2.5 each, so inputs up to this size keep every
// sum and product finite.
constexpr double tameMagnitude = 1e300;

using Complex = std::complex<double>;

struct Twiddles
{
    std::array<double, transformLength - 1> re {};
    std::array<double, transformLength - 1> im {};
};

// Each stage's twiddles (span 2, 4, ..., 256) one after another, advanced from 1 by repeated
// complex multiplication with e^(-2 pi i / span).
Twiddles makeTwiddles() noexcept
{
    Twiddles table;
    std::size_t offset = 0;
    for (std::size_t span = 2; span <= transformLength; span *= 2)
    {
        const double angle = -twoPi / static_cast<double>(span);
        const Complex step(std::cos(angle), std::sin(angle));
        Complex w(1.0, 0.0);
        for (std::size_t j = 0; j < span / 2; ++j)
        {
            table.re[offset + j] = w.real();
            table.im[offset + j] = w.imag();
            w *= step;
        }
        offset += span / 2;
    }
    return table;
}

constexpr std::array<std::uint8_t, transformLength> makeBitReversal() noexcept
{
    std::array<std::uint8_t, transformLength> order {};
    for (std::size_t i = 0; i < transformLength; ++i)
    {
        std::size_t r = 0;
        for (std::size_t bit = 0; bit < 8; ++bit)
            r |= ((i >> bit) & 1u) << (7 - bit);
        order[i] = static_cast<std::uint8_t>(r);
    }
    return order;
}

// Built when the library loads: nothing on the audio thread ever waits for them.
const Twiddles twiddles = makeTwiddles();
constexpr std::array<std::uint8_t, transformLength> bitReversal = makeBitReversal();

struct ComplexProduct
{
    static void of(double a, double b, double c, double d, double& re, double& im) noexcept
    {
        const Complex t = Complex(a, b) * Complex(c, d);
        re = t.real();
        im = t.imag();
    }
};

struct FiniteProduct
{
    static void of(double a, double b, double c, double d, double& re, double& im) noexcept
    {
        re = a * c - b * d;
        im = a * d + b * c;
    }
};

// One stage of butterflies `half` apart; a fixed span lets the compiler unroll the short
// stages and run the long ones two butterflies at a time.
template <typename Product, std::size_t half>
void stage(double* __restrict re, double* __restrict im) noexcept
{
    const double* wr = twiddles.re.data() + (half - 1);
    const double* wi = twiddles.im.data() + (half - 1);
    for (std::size_t start = 0; start < transformLength; start += 2 * half)
    {
        for (std::size_t j = 0; j < half; ++j)
        {
            double tr = 0.0;
            double ti = 0.0;
            Product::of(re[start + half + j], im[start + half + j], wr[j], wi[j], tr, ti);
            const double a = re[start + j];
            const double b = im[start + j];
            re[start + j] = a + tr;
            im[start + j] = b + ti;
            re[start + half + j] = a - tr;
            im[start + half + j] = b - ti;
        }
    }
}

template <typename Product>
void butterflies(double* __restrict re, double* __restrict im, std::size_t lastBin) noexcept
{
    for (std::size_t i = 0; i < transformLength; ++i)
    {
        const std::size_t j = bitReversal[i];
        if (i < j)
        {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    stage<Product, 1>(re, im);
    stage<Product, 2>(re, im);
    stage<Product, 4>(re, im);
    stage<Product, 8>(re, im);
    stage<Product, 16>(re, im);
    stage<Product, 32>(re, im);
    stage<Product, 64>(re, im);
    // The last stage, for the bins asked for only.
    const double* wr = twiddles.re.data() + (halfLength - 1);
    const double* wi = twiddles.im.data() + (halfLength - 1);
    for (std::size_t j = 0; j <= lastBin; ++j)
    {
        double tr = 0.0;
        double ti = 0.0;
        Product::of(re[j + halfLength], im[j + halfLength], wr[j], wi[j], tr, ti);
        re[j] = re[j] + tr;
        im[j] = im[j] + ti;
    }
}

// A stage of finite products two butterflies at a time: each lane does what stage<FiniteProduct>
// does for its butterfly.
template <std::size_t half>
void pairedStage(double* __restrict re, double* __restrict im) noexcept
{
    static_assert(half % 2 == 0, "butterflies go in pairs");
    const double* wr = twiddles.re.data() + (half - 1);
    const double* wi = twiddles.im.data() + (half - 1);
    for (std::size_t start = 0; start < transformLength; start += 2 * half)
        for (std::size_t j = 0; j < half; j += 2)
        {
            double* upperRe = re + start + half + j;
            double* upperIm = im + start + half + j;
            const SamplePair a = loadPair(upperRe);
            const SamplePair b = loadPair(upperIm);
            const SamplePair c = loadPair(wr + j);
            const SamplePair d = loadPair(wi + j);
            const SamplePair tr = a * c - b * d;
            const SamplePair ti = a * d + b * c;
            const SamplePair u = loadPair(re + start + j);
            const SamplePair v = loadPair(im + start + j);
            storePair(re + start + j, u + tr);
            storePair(im + start + j, v + ti);
            storePair(upperRe, u - tr);
            storePair(upperIm, v - ti);
        }
}

// The tame transform of a real input, from bit-reversed order. In the first stage every
// product is by 1 + 0i and every imaginary part is +0: the butterflies are a + b and a - b,
// exactly. In the second, the product by 1 + 0i is exact again, and the one by w = c + di of a
// real x is xc + xd i up to the sign of a zero.
void realButterflies(double* __restrict re, double* __restrict im, std::size_t lastBin) noexcept
{
    const double wr = twiddles.re[2];
    const double wi = twiddles.im[2];
    for (std::size_t s = 0; s < transformLength; s += 4)
    {
        const double r0 = re[s] + re[s + 1];
        const double r1 = re[s] - re[s + 1];
        const double r2 = re[s + 2] + re[s + 3];
        const double r3 = re[s + 2] - re[s + 3];
        const double tr = r3 * wr;
        const double ti = r3 * wi;
        re[s] = r0 + r2;
        im[s] = 0.0;
        re[s + 2] = r0 - r2;
        im[s + 2] = 0.0;
        re[s + 1] = r1 + tr;
        im[s + 1] = ti;
        re[s + 3] = r1 - tr;
        im[s + 3] = -ti;
    }
    pairedStage<4>(re, im);
    pairedStage<8>(re, im);
    pairedStage<16>(re, im);
    pairedStage<32>(re, im);
    pairedStage<64>(re, im);
    // The last stage, for the bins asked for only.
    const double* lastRe = twiddles.re.data() + (halfLength - 1);
    const double* lastIm = twiddles.im.data() + (halfLength - 1);
    std::size_t j = 0;
    for (; j + 1 <= lastBin; j += 2)
    {
        const SamplePair a = loadPair(re + j + halfLength);
        const SamplePair b = loadPair(im + j + halfLength);
        const SamplePair c = loadPair(lastRe + j);
        const SamplePair d = loadPair(lastIm + j);
        storePair(re + j, loadPair(re + j) + (a * c - b * d));
        storePair(im + j, loadPair(im + j) + (a * d + b * c));
    }
    for (; j <= lastBin; ++j)
    {
        double tr = 0.0;
        double ti = 0.0;
        FiniteProduct::of(re[j + halfLength], im[j + halfLength], lastRe[j], lastIm[j], tr, ti);
        re[j] = re[j] + tr;
        im[j] = im[j] + ti;
    }
}

} // namespace

void forwardTransformOfReal(const std::array<double, transformLength>& input, std::array<double, transformLength>& re,
                            std::array<double, transformLength>& im, std::size_t lastBin) noexcept
{
    int tame = 1;
    for (double v : input)
        tame &= static_cast<int>(std::fabs(v) <= tameMagnitude);
    if (tame == 0)
    {
        re = input;
        im.fill(0.0);
        forwardTransform(re, im, lastBin);
        return;
    }
    for (std::size_t i = 0; i < transformLength; ++i)
        re[bitReversal[i]] = input[i];
    realButterflies(re.data(), im.data(), lastBin < halfLength ? lastBin : halfLength - 1);
}

void forwardTransform(std::array<double, transformLength>& re, std::array<double, transformLength>& im,
                      std::size_t lastBin) noexcept
{
    // A NaN fails the comparison and so counts as untamed.
    int tame = 1;
    for (std::size_t i = 0; i < transformLength; ++i)
        tame &=
            static_cast<int>(std::fabs(re[i]) <= tameMagnitude) & static_cast<int>(std::fabs(im[i]) <= tameMagnitude);
    const std::size_t last = lastBin < halfLength ? lastBin : halfLength - 1;
    if (tame != 0)
        butterflies<FiniteProduct>(re.data(), im.data(), last);
    else
        butterflies<ComplexProduct>(re.data(), im.data(), last);
}

} // namespace quillon
