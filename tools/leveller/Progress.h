// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include "tools/leveller/Leveller.h"

#include <algorithm>
#include <functional>

namespace quillon::level
{

// A file's share of work done, step by step: each step fills its own stretch of the whole.
class Steps
{
public:
    explicit Steps(const Callbacks& c) : callbacks(c) {}

    std::function<void(double)> span(double from, double to, const char* step)
    {
        return [this, from, to, step](double fraction) { report(from + (to - from) * fraction, step); };
    }
    void report(double fraction, const char* step)
    {
        done = std::max(done, std::min(1.0, fraction));
        if (callbacks.progress)
            callbacks.progress({ done, step });
    }

private:
    const Callbacks& callbacks;
    double done = 0.0;
};

} // namespace quillon::level
