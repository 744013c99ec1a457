// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <string>

namespace quillon::cli
{

// A progress line on stderr, drawn over itself, and only when stderr is a terminal: a log
// that a run's output is sent to gets none of it.
class ProgressLine
{
public:
    explicit ProgressLine(bool wanted);

    bool enabled() const { return onTerminal; }
    // Draws `text` in place of the line drawn before.
    void draw(const std::string& text);
    // Takes the line away, so that what is printed next starts on a clean line.
    void clear();

    // "[######------]": `fraction` (0 to 1) of `width` filled.
    static std::string bar(double fraction, int width);

private:
    bool onTerminal;
    bool drawn = false;
};

} // namespace quillon::cli
