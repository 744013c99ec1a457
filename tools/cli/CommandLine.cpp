// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/cli/CommandLine.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace quillon::cli
{
namespace
{
// "%.15g" drops trailing zeros, so 8 prints as "8" and 0.5 as "0.5"; 32 characters hold any double
// in this form.
std::string numberText(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return text;
}

// " from 1 to 8", or nothing for a range open on a side.
std::string rangeText(double low, double high)
{
    return std::isfinite(low) && std::isfinite(high) ? " from " + numberText(low) + " to " + numberText(high) : "";
}
} // namespace

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// Commas go between the names and "or" before the last one: {a} gives "a", {a, b} gives "a or b",
// and an empty list gives "".
std::string oneOf(const std::vector<std::string>& choices)
{
    std::string text;
    for (size_t i = 0; i < choices.size(); ++i)
        text += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    return text;
}

// The character filter refuses "inf", "0x1" and " 5"; the digit test refuses "." and "+". strtod
// must then use the whole text, so "1e5e" fails. Overflow ("1e999") sets ERANGE and is refused
// too.
std::optional<double> parseNumber(std::string_view text)
{
    // strtod alone would take hexadecimal, "inf", "nan" and leading spaces.
    if (text.empty() || text.find_first_not_of("0123456789.+-eE") != std::string_view::npos
        || text.find_first_of("0123456789") == std::string_view::npos)
        return std::nullopt;
    const std::string copy(text);
    char* end = nullptr;
    // Cleared so that an ERANGE left over from an earlier call is not taken as this conversion's.
    errno = 0;
    const double v = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size() || errno == ERANGE || !std::isfinite(v))
        return std::nullopt;
    return v;
}

Arguments::Arguments(int argc, const char* const* argv, void (*printHelp_)())
    : arguments(argv, argv + argc), printHelp(printHelp_)
{}

bool Arguments::next()
{
    // Checking before moving on keeps at on the last argument after a false return, so current()
    // stays valid.
    if (at + 1 >= arguments.size())
        return false;
    ++at;
    // Help is seen only at arguments next() steps onto; a "-h" that value() takes as an option's
    // value is not treated as help.
    if (is("--help", "-h"))
    {
        printHelp();
        throw HelpShown {};
    }
    return true;
}

// Takes the next argument, whatever it starts with. At the end of the list, the message names the
// current option.
std::string Arguments::value()
{
    if (at + 1 >= arguments.size())
        throw UsageError(current() + " needs a value");
    return arguments[++at];
}

double Arguments::number(double low, double high)
{
    // The option is copied before value() moves on, so the message names the option and not its
    // value.
    const std::string option = current();
    const std::string text = value();
    const auto v = parseNumber(text);
    if (!v || *v < low || *v > high)
        throw UsageError(option + " takes a number" + rangeText(low, high) + ", not " + quoted(text));
    return *v;
}

long long Arguments::whole(long long low, long long high)
{
    const std::string option = current();
    const std::string text = value();
    const auto v = parseNumber(text);
    const auto lowText = std::to_string(low), highText = std::to_string(high);
    // The whole-number test runs on the double, so "2.0" and "1e3" pass as 2 and 1000, while "2.5"
    // fails.
    if (!v || *v != std::floor(*v) || *v < static_cast<double>(low) || *v > static_cast<double>(high))
        throw UsageError(option + " takes a whole number from " + lowText + " to " + highText + ", not "
                         + quoted(text));
    return static_cast<long long>(*v);
}

bool Arguments::valueFollows() const
{
    // A lone "-" counts as a value, as in isOption.
    return at + 1 < arguments.size() && !(arguments[at + 1].size() > 1 && arguments[at + 1][0] == '-');
}

Setting parseSetting(std::string_view text)
{
    // Takes spaces and tabs off both ends; a part that is all blank becomes empty.
    const auto trimmed = [](std::string_view part)
    {
        const auto first = part.find_first_not_of(" \t");
        return first == std::string_view::npos
            ? std::string()
            : std::string(part.substr(first, part.find_last_not_of(" \t") + 1 - first));
    };
    const auto equals = text.find('=');
    Setting setting;
    // Without an '=' the id stays empty, so one error covers both cases. An empty value is
    // allowed: "gain=" gives the id "gain" and an empty value.
    if (equals != std::string_view::npos)
        setting = { trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1)) };
    if (setting.id.empty())
        throw UsageError("--set takes ID=VALUE, not " + quoted(std::string(text)));
    return setting;
}

void Arguments::unknownOption() const { throw UsageError("unknown option " + quoted(current())); }

int runProgram(const char* program, const std::function<int()>& work)
{
    // Any other exception passes out of runProgram unhandled.
    try
    {
        return work();
    }
    catch (const HelpShown&)
    {
        return 0;
    }
    catch (const UsageError& e)
    {
        std::cerr << program << ": " << e.what() << " (see --help)\n";
        return 2;
    }
    catch (const Failure& e)
    {
        std::cerr << program << ": " << e.what() << "\n";
        return 1;
    }
}

} // namespace quillon::cli
