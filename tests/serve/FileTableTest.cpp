// SPDX-License-Identifier: AGPL-3.0-or-later
// The page server's list of files where two threads meet on one row: a track removed just as
// its episode's mix finishes. Whichever comes first decides the row, and the other then moves
// nothing: never a row that says cancelled while its output stays, or done while its work was
// told to stop.

#include "tools/quillon-level/serve/FileTable.h"

#include <gtest/gtest.h>

namespace quillon::serve
{
namespace
{

struct RaceCase
{
    const char* name;
    bool removalFirst;
    FileState ends;
};

class RemovalRace : public ::testing::TestWithParam<RaceCase>
{};

TEST_P(RemovalRace, TheFirstToComeDecidesTheRow)
{
    FileTable table;
    const auto mix = table.add(
        [](FileEntry& e)
        {
            e.mix = true;
            e.episode = e.id;
        });
    ASSERT_TRUE(table.set(*mix, FileState::levelling));
    const auto removal = [&] { return table.cancelled(*mix, "cancelled: its track b.wav was removed"); };
    const auto done = [&] { return table.finish(*mix, { juce::var(), 1000, "" }); };
    if (GetParam().removalFirst)
    {
        EXPECT_TRUE(removal());
        EXPECT_FALSE(done()); // its work then removes the output it made
    }
    else
    {
        EXPECT_TRUE(done());
        EXPECT_FALSE(removal());
    }
    EXPECT_EQ(table.stateOf(*mix), GetParam().ends);
    EXPECT_EQ(mix->cancel.load(), GetParam().removalFirst);
}

INSTANTIATE_TEST_SUITE_P(FileTable, RemovalRace,
                         ::testing::Values(RaceCase { "RemovalFirst", true, FileState::cancelled },
                                           RaceCase { "MixFirst", false, FileState::done }),
                         [](const testing::TestParamInfo<RaceCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace quillon::serve
