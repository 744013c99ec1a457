# SPDX-License-Identifier: AGPL-3.0-or-later
"""The programs a test starts run with no X display, as on a server or from cron, whatever
display the person running the tests has: with DISPLAY unset they open no X connection at all
(level.Headless holds them to it), so no virtual display that other work starts and stops can
take them down."""
import os


def without_display():
    os.environ.pop("DISPLAY", None)
    os.environ.pop("WAYLAND_DISPLAY", None)
