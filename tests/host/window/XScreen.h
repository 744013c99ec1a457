// SPDX-License-Identifier: AGPL-3.0-or-later
#pragma once

#include <cstdint>
#include <vector>

// Reads windows back from the X server, apart from the test code so that Xlib's macros meet
// nothing else. Window ids are the X server's, as JUCE's peers hand them out.
namespace xscreen
{
struct Box
{
    int x = 0, y = 0, width = 0, height = 0;
};

// 0xRRGGBB pixels of the window's top left width x height, row by row, as shown on the screen.
bool grab(std::uintptr_t window, int width, int height, std::vector<std::uint32_t>& pixels);

// The boxes of the windows inside a window, each relative to its own parent, depth first.
std::vector<Box> innerWindows(std::uintptr_t window);

bool displayAvailable();
} // namespace xscreen
