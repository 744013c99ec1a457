// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// ITU-R BS.1770's rules, written once for every loudness reading of the leveller: the
// K-weighting filter and the gates.

namespace quillon::level::bs1770
{

// A K-weighted mean square of 1 reads -0.691 LUFS.
inline constexpr double lufsOffset = 0.691;

// Blocks below -70 LUFS count nowhere; the integrated loudness gates 10 LU below the mean of
// the rest, the loudness range 20 LU below.
inline constexpr double absoluteGateLufs = -70.0;
inline constexpr double relativeGateLu = -10.0;
inline constexpr double rangeGateLu = -20.0;

// The K-weighting's analogue prototypes, as libebur128 takes them to any rate through the
// bilinear transform: the head's high shelf, then the revised low-frequency B-curve's high pass.
inline constexpr double shelfHz = 1681.974450955533;
inline constexpr double shelfGainDb = 3.999843853973347;
inline constexpr double shelfQ = 0.7071752369554196;
inline constexpr double shelfBandExponent = 0.4996667741545416;
inline constexpr double highPassHz = 38.13547087602444;
inline constexpr double highPassQ = 0.5003270373238773;

// The same two sections at 48 kHz as the standard tabulates them: b0, b1, b2, a1, a2.
inline constexpr double shelfAt48k[5] = { 1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                                          0.73248077421585 };
inline constexpr double highPassAt48k[5] = { 1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621 };

} // namespace quillon::level::bs1770
