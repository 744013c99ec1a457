// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

namespace quillon::level
{

// The order in which the jobs take the files: the longest first, files of equal length in
// the list's own order. A long file left to the end would run alone while the other cores
// wait; started first, it runs beside the short ones. The report keeps the list's order.
inline std::vector<std::size_t> longestFirst(const std::vector<double>& seconds)
{
    std::vector<std::size_t> order(seconds.size());
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return seconds[a] > seconds[b]; });
    return order;
}

} // namespace quillon::level
