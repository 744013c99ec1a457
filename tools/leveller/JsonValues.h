// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

// The few pieces the report and the page's server build their JSON from, with the framework's
// own writer.

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace quillon::level
{

// An object of the members in the order given.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members);
// Our strings are UTF-8; the framework's take it so only when told.
juce::String text(const std::string& utf8);

struct FileReport;
// A file's record as the page's row holds it: the JSON report's object without the output's
// path or the series once a second (the page's curves are a file of their own), and its notes
// a list rather than one line.
juce::var rowReport(const FileReport& report);

} // namespace quillon::level
