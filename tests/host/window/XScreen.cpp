// SPDX-License-Identifier: AGPL-3.0-or-later
#include "tests/host/window/XScreen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace xscreen
{
namespace
{
// JUCE installs its lenient X error handler only in an application object; in a test
// program Xlib's default handler would end the process at the first harmless error, such as
// JUCE asking for a window manager's property on a server that runs none.
int ignoreError(Display*, XErrorEvent*) { return 0; }

Display* display()
{
    static Display* connection = []
    {
        XSetErrorHandler(ignoreError);
        return XOpenDisplay(nullptr);
    }();
    return connection;
}

void collect(Display* d, Window window, std::vector<Box>& boxes)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, window, &root, &parent, &children, &count) == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes attributes {};
        XGetWindowAttributes(d, children[i], &attributes);
        boxes.push_back({ attributes.x, attributes.y, attributes.width, attributes.height });
        collect(d, children[i], boxes);
    }
    XFree(children);
}
} // namespace

bool displayAvailable() { return display() != nullptr; }

bool grab(std::uintptr_t window, int width, int height, std::vector<std::uint32_t>& pixels)
{
    Display* d = display();
    if (d == nullptr)
        return false;
    XSync(d, False);
    int x = 0, y = 0;
    Window child = 0;
    const Window root = DefaultRootWindow(d);
    XTranslateCoordinates(d, static_cast<Window>(window), root, 0, 0, &x, &y, &child);
    XImage* image =
        XGetImage(d, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr)
        return false;
    pixels.clear();
    pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xffffffu));
    XDestroyImage(image);
    return true;
}

std::vector<Box> innerWindows(std::uintptr_t window)
{
    std::vector<Box> boxes;
    if (Display* d = display())
        collect(d, static_cast<Window>(window), boxes);
    return boxes;
}
} // namespace xscreen
