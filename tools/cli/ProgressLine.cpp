// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tools/cli/ProgressLine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace quillon::cli
{

ProgressLine::ProgressLine(bool wanted) : onTerminal(wanted && isatty(STDERR_FILENO) != 0) {}

void ProgressLine::draw(const std::string& text)
{
    if (!onTerminal)
        return;
    std::fprintf(stderr, "\r\033[K%s", text.c_str());
    std::fflush(stderr);
    drawn = true;
}

void ProgressLine::clear()
{
    if (drawn)
        std::fprintf(stderr, "\r\033[K");
    drawn = false;
}

std::string ProgressLine::bar(double fraction, int width)
{
    const int filled = static_cast<int>((fraction > 0.0 ? std::min(fraction, 1.0) : 0.0) * width); // NaN: none
    return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '-')
        + "]";
}

} // namespace quillon::cli
