// SPDX-License-Identifier: AGPL-3.0-or-later
// The saved block's header, read once for the plug-in and the host kit: which blocks have one,
// how much text the data holds, and whether it holds the whole block with its zero byte.
#include "plugin/SavedBlockHeader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
namespace savedblock = quillon::savedblock;

// "VC2!", the length field as given, then the rest.
std::string block(std::size_t lengthField, const std::string& rest, const char* magic = "VC2!")
{
    std::string bytes(magic, 4);
    for (int shift = 0; shift < 32; shift += 8)
        bytes += static_cast<char>((lengthField >> shift) & 0xFF);
    return bytes + rest;
}

struct HeaderCase
{
    const char* name;
    std::string bytes;
    std::optional<savedblock::Header> expected;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class SavedBlockHeader : public testing::TestWithParam<HeaderCase>
{};

const std::string text = "<QuillonState/>";
const std::size_t n = text.size();

const HeaderCase headerCases[] = {
    { "Whole", block(n, text + '\0'), savedblock::Header { n, n, 8 + n + 1 } },
    { "WholeWithBytesBehind", block(n, text + '\0' + "JUCEPrivateData"), savedblock::Header { n, n, 8 + n + 1 } },
    { "TextWithoutItsZeroByte", block(n, text), savedblock::Header { n, n, 0 } },
    { "OtherByteWhereTheZeroBelongs", block(n, text + 'x'), savedblock::Header { n, n, 0 } },
    { "TextCutShort", block(n, text.substr(0, 5)), savedblock::Header { n, 5, 0 } },
    { "LargestLength", block(0x7FFFFFFFu, text), savedblock::Header { 0x7FFFFFFFu, n, 0 } },
    { "OneByteOfText", block(1, "x"), savedblock::Header { 1, 1, 0 } },
    { "HeaderAlone", block(n, ""), std::nullopt },
    { "ShorterThanTheHeader", block(n, "").substr(0, 7), std::nullopt },
    { "OtherMagic", block(n, text + '\0', "VC3!"), std::nullopt },
    { "ZeroLength", block(0, text + '\0'), std::nullopt },
    { "NegativeLength", block(0xFFFFFFFFu, text + '\0'), std::nullopt },
    { "MostNegativeLength", block(0x80000000u, text + '\0'), std::nullopt },
};

TEST_P(SavedBlockHeader, ReadsAsTheFrameworkReadsIt)
{
    const auto& bytes = GetParam().bytes;
    const auto header = savedblock::readHeader(bytes.data(), bytes.size());
    const auto& expected = GetParam().expected;
    ASSERT_EQ(header.has_value(), expected.has_value());
    if (!expected)
        return;
    EXPECT_EQ(header->textLength, expected->textLength);
    EXPECT_EQ(header->textPresent, expected->textPresent);
    EXPECT_EQ(header->wholeBlockSize, expected->wholeBlockSize);
}

INSTANTIATE_TEST_SUITE_P(HostBlocks, SavedBlockHeader, testing::ValuesIn(headerCases),
                         [](const testing::TestParamInfo<HeaderCase>& row) { return std::string(row.param.name); });

TEST(HostBlocks, NoDataHasNoHeader) { EXPECT_FALSE(savedblock::readHeader(nullptr, 100).has_value()); }

} // namespace
