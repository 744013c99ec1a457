// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The tools' command lines: options, their values and the files named, with a one-line
// message for each mistake. Plain C++, so that the tools without JUCE share it too.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::cli
{

// A mistake on the command line; what() says which, in one line.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A name or value as messages show it: "\"text\"".
std::string quoted(const std::string& text);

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
    // ends the program with status 0.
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

// Ends the program for a mistake on the command line: "PROGRAM: MESSAGE (see --help)" on
// stderr and exit status 2.
[[noreturn]] void exitForUsage(const char* program, const std::string& message);

// Ends the program for something that could not be done: "PROGRAM: MESSAGE" on stderr and
// exit status 1.
[[noreturn]] void exitForFailure(const char* program, const std::string& message);

// Runs `parse` (which returns the options); a usage error ends the program by exitForUsage.
template <typename Parse>
auto parseOrExit(const char* program, Parse&& parse) -> decltype(parse())
{
    try
    {
        return parse();
    }
    catch (const UsageError& e)
    {
        exitForUsage(program, e.what());
    }
}

} // namespace quillon::cli
