// SPDX-License-Identifier: AGPL-3.0-or-later
// The editor's window as the X server holds it, and where two such pictures differ.
#pragma once

#include "tests/host/window/XScreen.h"

#include <juce_graphics/juce_graphics.h>

#include <gtest/gtest.h>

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

inline bool anyChangeIn(const Picture& a, const Picture& b, Area area)
{
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (a.at(x, y) != b.at(x, y))
                return true;
    return false;
}
} // namespace editor_pictures
