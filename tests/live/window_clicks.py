# SPDX-License-Identifier: AGPL-3.0-or-later
"""The live app's window driven as a user drives it, with xdotool on the test's virtual display.
Every step waits for a window to be shown or to go, never for a while."""
import os
import subprocess
import time


def xdotool(display, *arguments):
    return subprocess.run(["xdotool", *arguments], env=dict(os.environ, DISPLAY=display), capture_output=True,
                          text=True, timeout=15).stdout.split()


def geometry(display, window):
    """Left, top, width and height; zeros for a window that has gone meanwhile."""
    shell = dict(line.split("=", 1) for line in xdotool(display, "getwindowgeometry", "--shell", window))
    return tuple(int(shell.get(key, 0)) for key in ("X", "Y", "WIDTH", "HEIGHT"))


def shown(display):
    return set(xdotool(display, "search", "--onlyvisible", "--name", ""))


def wait_for(condition, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if (found := condition()):
            return found
        time.sleep(0.05)
    return None


class AppWindow:
    """The app's window: its bar's controls lie where LiveWindow's Bar puts them."""

    PRESETS = (95, 17)  # the preset menu, at the bar's left
    SAVE = (255, 17)    # Save preset..., beside it
    ITEM_HEIGHT = 24    # a row of the framework's popup menu, and its last row's distance from the bottom
    LAST_ROW = 15

    def __init__(self, display):
        self.display = display
        # The framework names a small helper window after the program too: the app's is the large one.
        def app_window():
            for window in xdotool(display, "search", "--onlyvisible", "--name", "^Quillon$"):
                if geometry(display, window)[2] >= 500:
                    return window
            return None

        self.window = wait_for(app_window)
        if self.window is None:
            raise RuntimeError("the app's window did not show")

    def click(self, x, y):
        xdotool(self.display, "mousemove", str(x), str(y), "click", "1")

    def click_bar(self, where):
        left, top, _, _ = geometry(self.display, self.window)
        self.click(left + where[0], top + where[1])

    def choose_preset(self, rows_from_bottom):
        """Opens the preset menu and clicks the row this many rows above its last (0: the last)."""
        before = shown(self.display)
        self.click_bar(self.PRESETS)
        menu = wait_for(lambda: shown(self.display) - before)
        if not menu:
            raise RuntimeError("the preset menu did not open")
        menu = menu.pop()
        left, top, width, height = geometry(self.display, menu)
        row = (left + width // 4, top + height - self.LAST_ROW - rows_from_bottom * self.ITEM_HEIGHT)
        # The framework's menu takes no click in its first quarter second (the click that opened it
        # must not choose): a click it did not take leaves it open, and is made again.
        for _ in range(5):
            self.click(*row)
            if wait_for(lambda: menu not in shown(self.display), 2):
                return
        raise RuntimeError("the preset menu took no click")

    def save_preset(self, name):
        """Save preset..., the name typed over the one offered, Return."""
        self.click_bar(self.SAVE)
        dialog = wait_for(lambda: xdotool(self.display, "search", "--onlyvisible", "--name", "^Save preset$"))
        if not dialog:
            raise RuntimeError("the Save preset dialog did not open")
        xdotool(self.display, "windowfocus", "--sync", dialog[0])
        xdotool(self.display, "type", name)
        xdotool(self.display, "key", "Return")
