// SPDX-License-Identifier: AGPL-3.0-or-later
// The editor's window as the X server holds it, and where two such pictures differ.
#pragma once

#include "tests/host/window/XScreen.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace editor_pictures
{
constexpr int editorWidth = 1000;
constexpr int editorHeight = 360;

using Area = juce::Rectangle<int>;

// The window's pixels as the X server holds them, 0xRRGGBB row by row.
struct Picture
{
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y * editorWidth + x)]; }
};

inline Picture grab(std::uintptr_t window)
{
    Picture picture;
    EXPECT_TRUE(xscreen::grab(window, editorWidth, editorHeight, picture.pixels));
    return picture;
}

// Where a picture differs from another: the smallest rectangle around every changed pixel.
inline Area changedArea(const Picture& a, const Picture& b)
{
    Area changed;
    for (int y = 0; y < editorHeight; ++y)
        for (int x = 0; x < editorWidth; ++x)
            if (a.at(x, y) != b.at(x, y))
                changed = changed.isEmpty() ? Area(x, y, 1, 1) : changed.getUnion(Area(x, y, 1, 1));
    return changed;
}

// A window the editor has painted: until then it is a single colour.
inline bool painted(const Picture& p)
{
    return !p.pixels.empty()
        && std::any_of(p.pixels.begin(), p.pixels.end(), [&](std::uint32_t c) { return c != p.pixels.front(); });
}

// Runs the message loop until the picture that `take` grabs shows what `shown` looks for, and
// returns it: a test waits for what it checks, however busy the machine. The minute only keeps
// a window that never shows it from hanging the test.
template <typename Take, typename Condition>
Picture waitUntilShown(Take take, Condition shown)
{
    Picture now = take();
    for (int waited = 0; waited < 60000 && !shown(now); waited += 20)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        now = take();
    }
    return now;
}

inline bool anyChangeIn(const Picture& a, const Picture& b, Area area)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (a.at(x, y) != b.at(x, y))
                return true;
    return false;
}
} // namespace editor_pictures
