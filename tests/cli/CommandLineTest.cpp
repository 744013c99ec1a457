// SPDX-License-Identifier: AGPL-3.0-or-later
// The tools' argument walker, through a parser written the way each tool writes its own: what a
// good command line sets, and the one-line message that a bad one gets.
#include "tools/cli/CommandLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace
{
using quillon::cli::Arguments;

struct Options
{
    double seconds = 10.0;
    double offset = 0.0;
    long long block = 512;
    std::string name;
    bool flag = false;
    double soak = 0.0;
    std::vector<std::string> files;
};

void printHelp() { std::cout << "help\n"; }

Options parse(const std::vector<std::string>& commandLine)
{
    std::vector<const char*> argv { "tool" };
    for (const auto& argument : commandLine)
        argv.push_back(argument.c_str());
    Options o;
    Arguments args(static_cast<int>(argv.size()), argv.data(), printHelp);
    while (args.next())
    {
        if (args.is("--seconds", "-s"))
            o.seconds = args.number(0.5, 100.0);
        else if (args.is("--offset"))
            o.offset = args.number(-HUGE_VAL, HUGE_VAL);
        else if (args.is("--block"))
            o.block = args.whole(16, 8192);
        else if (args.is("--name"))
            o.name = args.value();
        else if (args.is("--flag"))
            o.flag = true;
        else if (args.is("--soak"))
            o.soak = args.valueFollows() ? args.number(1.0, 1e6) : 3600.0;
        else if (args.isOption())
            args.unknownOption();
        else
            o.files.push_back(args.current());
    }
    return o;
}

std::string joined(const std::vector<std::string>& commandLine)
{
    std::string text;
    for (const auto& argument : commandLine)
        text += "[" + argument + "] ";
    return text;
}

struct GoodCase
{
    std::vector<std::string> commandLine;
    double seconds;
    double offset;
    long long block;
    std::string name;
    bool flag;
    double soak;
    std::vector<std::string> files;
};

class GoodCommandLine : public testing::TestWithParam<GoodCase>
{};

TEST_P(GoodCommandLine, SetsWhatItSays)
{
    const auto& c = GetParam();
    Options o;
    ASSERT_NO_THROW(o = parse(c.commandLine)) << joined(c.commandLine);
    EXPECT_EQ(o.seconds, c.seconds) << joined(c.commandLine);
    EXPECT_EQ(o.offset, c.offset) << joined(c.commandLine);
    EXPECT_EQ(o.block, c.block) << joined(c.commandLine);
    EXPECT_EQ(o.name, c.name) << joined(c.commandLine);
    EXPECT_EQ(o.flag, c.flag) << joined(c.commandLine);
    EXPECT_EQ(o.soak, c.soak) << joined(c.commandLine);
    EXPECT_EQ(o.files, c.files) << joined(c.commandLine);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, GoodCommandLine,
    testing::Values(GoodCase { {}, 10.0, 0.0, 512, "", false, 0.0, {} },
                    GoodCase { { "--seconds", "2.5", "--block", "64" }, 2.5, 0.0, 64, "", false, 0.0, {} },
                    GoodCase { { "-s", "1e1" }, 10.0, 0.0, 512, "", false, 0.0, {} },
                    GoodCase { { "--seconds", "+0.5", "--seconds", "100" }, 100.0, 0.0, 512, "", false, 0.0, {} },
                    GoodCase { { "--block", "16" }, 10.0, 0.0, 16, "", false, 0.0, {} },
                    GoodCase { { "--block", "8192.0" }, 10.0, 0.0, 8192, "", false, 0.0, {} },
                    // A value may start with '-': a negative level, or a name that looks like an option.
                    GoodCase { { "--offset", "-30" }, 10.0, -30.0, 512, "", false, 0.0, {} },
                    GoodCase { { "--offset", "-1.5e-3" }, 10.0, -0.0015, 512, "", false, 0.0, {} },
                    GoodCase { { "--name", "--flag" }, 10.0, 0.0, 512, "--flag", false, 0.0, {} },
                    GoodCase { { "--name", "--help" }, 10.0, 0.0, 512, "--help", false, 0.0, {} },
                    GoodCase { { "--name", "" }, 10.0, 0.0, 512, "", false, 0.0, {} },
                    // An option whose value may be left out takes the next argument only when it is no option.
                    GoodCase { { "--soak" }, 10.0, 0.0, 512, "", false, 3600.0, {} },
                    GoodCase { { "--soak", "60" }, 10.0, 0.0, 512, "", false, 60.0, {} },
                    GoodCase { { "--soak", "--flag" }, 10.0, 0.0, 512, "", true, 3600.0, {} },
                    GoodCase { { "a.wav", "--flag", "b.wav" }, 10.0, 0.0, 512, "", true, 0.0, { "a.wav", "b.wav" } },
                    GoodCase { { "-" }, 10.0, 0.0, 512, "", false, 0.0, { "-" } }));

struct BadCase
{
    std::vector<std::string> commandLine;
    std::string message; // the whole one-line message
};

class BadCommandLine : public testing::TestWithParam<BadCase>
{};

TEST_P(BadCommandLine, IsRefusedWithOneLineThatSaysWhy)
{
    const auto& c = GetParam();
    try
    {
        parse(c.commandLine);
        ADD_FAILURE() << "accepted: " << joined(c.commandLine);
    }
    catch (const quillon::cli::UsageError& e)
    {
        EXPECT_EQ(std::string(e.what()), c.message) << joined(c.commandLine);
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, BadCommandLine,
    testing::Values(BadCase { { "--seconds" }, "--seconds needs a value" },
                    BadCase { { "--flag", "--name" }, "--name needs a value" },
                    BadCase { { "--seconds", "abc" }, "--seconds takes a number from 0.5 to 100, not \"abc\"" },
                    BadCase { { "--seconds", "0.4" }, "--seconds takes a number from 0.5 to 100, not \"0.4\"" },
                    BadCase { { "--seconds", "100.01" }, "--seconds takes a number from 0.5 to 100, not \"100.01\"" },
                    BadCase { { "--seconds", "" }, "--seconds takes a number from 0.5 to 100, not \"\"" },
                    BadCase { { "--seconds", "12abc" }, "--seconds takes a number from 0.5 to 100, not \"12abc\"" },
                    BadCase { { "--seconds", "1-2" }, "--seconds takes a number from 0.5 to 100, not \"1-2\"" },
                    BadCase { { "--seconds", " 5" }, "--seconds takes a number from 0.5 to 100, not \" 5\"" },
                    BadCase { { "--seconds", "0x10" }, "--seconds takes a number from 0.5 to 100, not \"0x10\"" },
                    BadCase { { "--offset", "nan" }, "--offset takes a number, not \"nan\"" },
                    BadCase { { "--offset", "inf" }, "--offset takes a number, not \"inf\"" },
                    BadCase { { "--offset", "-1e999" }, "--offset takes a number, not \"-1e999\"" },
                    BadCase { { "--offset", "." }, "--offset takes a number, not \".\"" },
                    BadCase { { "--block", "2.5" }, "--block takes a whole number from 16 to 8192, not \"2.5\"" },
                    BadCase { { "--block", "8193" }, "--block takes a whole number from 16 to 8192, not \"8193\"" },
                    BadCase { { "--block", "-512" }, "--block takes a whole number from 16 to 8192, not \"-512\"" },
                    BadCase { { "--soak", "0.5" }, "--soak takes a number from 1 to 1000000, not \"0.5\"" },
                    BadCase { { "--bogus" }, "unknown option \"--bogus\"" },
                    BadCase { { "a.wav", "-x" }, "unknown option \"-x\"" },
                    BadCase { { "--flag=1" }, "unknown option \"--flag=1\"" }));

// Counts its own destruction: the program's work must unwind, whatever ends it.
struct Unwound
{
    int& count;
    ~Unwound() { ++count; }
};

struct OutcomeCase
{
    const char* name;
    std::function<int()> work;
    int status;
    std::string stderrText;
};

class ProgramOutcome : public testing::TestWithParam<OutcomeCase>
{};

// runProgram alone turns how a program's work ended into its exit status and its one line on
// stderr, after everything the work held was destroyed.
TEST_P(ProgramOutcome, BecomesItsExitStatusAfterTheWorkUnwinds)
{
    const auto& c = GetParam();
    int unwound = 0;
    testing::internal::CaptureStderr();
    const int status = quillon::cli::runProgram("tool",
                                                [&]
                                                {
                                                    const Unwound held { unwound };
                                                    return c.work();
                                                });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(unwound, 1);
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, ProgramOutcome,
    testing::Values(OutcomeCase { "Done", [] { return 0; }, 0, "" },
                    OutcomeCase { "OwnStatus", [] { return 130; }, 130, "" },
                    OutcomeCase { "Help",
                                  []
                                  {
                                      parse({ "--seconds", "3", "--help", "--bogus" });
                                      return 5;
                                  },
                                  0, "" },
                    OutcomeCase { "UsageError",
                                  []
                                  {
                                      parse({ "--bogus" });
                                      return 0;
                                  },
                                  2, "tool: unknown option \"--bogus\" (see --help)\n" },
                    OutcomeCase { "Failure", []() -> int { throw quillon::cli::Failure("cannot write \"out.wav\""); },
                                  1, "tool: cannot write \"out.wav\"\n" }),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
