// SPDX-License-Identifier: AGPL-3.0-or-later
// The order in which quillon-level's jobs take the files: longest first, ties in list order.
#include "tools/leveller/StartOrder.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
using quillon::level::longestFirst;

TEST(StartOrder, LongestFirstAndTiesInListOrder)
{
    struct Case
    {
        std::vector<double> seconds;
        std::vector<std::size_t> order;
    };
    const Case cases[] = {
        { {}, {} },
        { { 5.0 }, { 0 } },
        // A long file at the end of the sorted list starts first.
        { { 60.0, 60.0, 7200.0 }, { 2, 0, 1 } },
        // Equal lengths keep the list's order, so the run stays the same from one time to the next.
        { { 30.0, 30.0, 30.0, 30.0 }, { 0, 1, 2, 3 } },
        // Files that cannot be opened count as empty and go last, in list order.
        { { 0.0, 12.5, 0.0, 90.0, 12.5 }, { 3, 1, 4, 0, 2 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(longestFirst(c.seconds), c.order);
}

} // namespace
