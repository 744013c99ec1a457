// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The tools' command lines: options, their values and the files named, with a one-line
// message for each mistake. Plain C++, so that the tools without JUCE share it too.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::cli
{

// How the tools report: library code returns what went wrong or throws one of these, and never
// ends the program; each program's main() hands its work to runProgram, which alone turns the
// outcome into the exit status, so that every destructor runs on the way out (a half-written
// file is removed, not left behind by an exit in the middle).

// A mistake on the command line; what() says which, in one line. Exit status 2.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Something the program could not do; what() says what, in one line. Exit status 1.
class Failure : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Thrown once --help has printed the program's reference. Exit status 0.
struct HelpShown
{};

// Runs a program's work and returns its exit status: what `work` returns; 0 after --help;
// "PROGRAM: MESSAGE (see --help)" on stderr and 2 for a UsageError; "PROGRAM: MESSAGE" and 1
// for a Failure.
int runProgram(const char* program, const std::function<int()>& work);

// A name or value as messages show it: "\"text\"".
std::string quoted(const std::string& text);
// Choices as a message lists them: "a, b or c".
std::string oneOf(const std::vector<std::string>& choices);

// The whole text as a finite decimal number ("45", "-3.5", "+2", "1e-3"); nothing for
// anything else, hexadecimal, "inf" and "nan" included.
std::optional<double> parseNumber(std::string_view text);

// Walks the arguments in order. Each option takes the argument after it as its value, even
// one that starts with '-' ("--low -30").
class Arguments
{
public:
    // `printHelp` prints the program's whole reference, for --help and -h.
    Arguments(int argc, const char* const* argv, void (*printHelp)());

    // Moves to the next argument; false after the last. At --help or -h it prints the help and
    // throws HelpShown.
    bool next();
    const std::string& current() const { return arguments[at]; }

    bool is(std::string_view option) const { return current() == option; }
    bool is(std::string_view option, std::string_view alias) const { return is(option) || is(alias); }
    // Anything that starts with '-', except "-" alone.
    bool isOption() const { return current().size() > 1 && current()[0] == '-'; }

    // The current option's value.
    std::string value();
    // Its value as a number from `low` to `high`; infinite bounds (HUGE_VAL) leave it open.
    double number(double low, double high);
    // Its value as a whole number from `low` to `high`.
    long long whole(long long low, long long high);
    // Whether an argument follows that is not an option, for an option whose value may be left out.
    bool valueFollows() const;

    [[noreturn]] void unknownOption() const;

private:
    std::vector<std::string> arguments;
    std::size_t at = 0; // arguments[0] is the program
    void (*printHelp)();
};

// One "--set ID=VALUE", split at its first '=', with the spaces around either part taken off.
struct Setting
{
    std::string id, value;
};

// The parts of one setting; a UsageError when it has no '=' or no ID. A tool can check its
// settings with it as it reads them, before any plug-in is loaded.
Setting parseSetting(std::string_view text);

} // namespace quillon::cli
