// SPDX-License-Identifier: AGPL-3.0-or-later
// An output is claimed by its estimate before the leveller writes it, and counted at its real
// size once written: the room left afterwards is the bound less what is really on the disk.

#include "tools/quillon-level/serve/WorkFolder.h"

#include <gtest/gtest.h>

namespace quillon::serve
{
namespace
{

struct SettleCase
{
    const char* name;
    std::int64_t estimate, written, roomLeft;
};

class OutputClaim : public ::testing::TestWithParam<SettleCase>
{};

TEST_P(OutputClaim, CountsTheOutputAsWritten)
{
    const auto& c = GetParam();
    DiskBudget budget(std::filesystem::temp_directory_path(), 1000, 0);
    {
        DiskBudget::Claim output(budget);
        ASSERT_TRUE(output.grow(c.estimate));
        output.settle(c.written);
    }
    DiskBudget::Claim next(budget);
    EXPECT_TRUE(next.grow(c.roomLeft));
    EXPECT_FALSE(next.grow(1));
}

INSTANTIATE_TEST_SUITE_P(DiskBudget, OutputClaim,
                         ::testing::Values(SettleCase { "SmallerThanItsEstimate", 800, 300, 700 },
                                           SettleCase { "LargerThanItsEstimate", 500, 900, 100 }),
                         [](const testing::TestParamInfo<SettleCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace quillon::serve
