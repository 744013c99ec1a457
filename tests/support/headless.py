# SPDX-License-Identifier: AGPL-3.0-or-later
"""The programs a test starts attach to no X display. With DISPLAY unset the framework tries
:0, and an X server that other work on the machine starts there (a virtual display of another
test) takes every program attached to it down when it stops ("X connection to :0.0 broken").
A display name that cannot be parsed is never opened."""
import os


def without_display():
    os.environ["DISPLAY"] = ":none"
