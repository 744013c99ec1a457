#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Draws the desktop icon (resources/quillon.png) from the faceplate picture.

The icon is the faceplate's Peak Reduction knob with its ring of dots, cut round, with a
pointer turned a little past twelve o'clock, as the editor paints it: the live app and the
leveller's page share it. 256 x 256 pixels, transparent outside the circle.

Usage: draw_icon.py [output.png]   (default: quillon.png beside this script)
Every run writes the same bytes.
"""

import math
import os
import sys

import numpy as np
from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 256
# The knob's centre and the crop's half-width in editor pixels (draw_faceplate.py: the knob at
# (240, 165), its dot ring 45.5 out), and the picture's scale and offset to the editor's.
KNOB_X, KNOB_Y, HALF = 240.0, 165.0, 56.0
SCALE = 2089 / 1000.0
TOP_OFFSET = (360.0 - 753 / SCALE) * 0.5
POINTER_DEGREES = 30.0  # clockwise from twelve o'clock
POINTER = (38, 36, 34)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "quillon.png")
    plate = Image.open(os.path.join(HERE, "faceplate.png")).convert("RGB")
    cx, cy = KNOB_X * SCALE, (KNOB_Y - TOP_OFFSET) * SCALE
    half = HALF * SCALE
    box = tuple(int(round(v)) for v in (cx - half, cy - half, cx + half, cy + half))
    icon = plate.crop(box).resize((SIZE, SIZE), Image.LANCZOS).convert("RGBA")

    # The pointer: a bar from near the centre to the knob's edge (the knob is 76 px across).
    draw = ImageDraw.Draw(icon)
    px_per_editor = SIZE / (2 * HALF)
    angle = math.radians(POINTER_DEGREES)
    inner, outer = 8 * px_per_editor, 33 * px_per_editor
    c = SIZE / 2
    start = (c + inner * math.sin(angle), c - inner * math.cos(angle))
    end = (c + outer * math.sin(angle), c - outer * math.cos(angle))
    draw.line([start, end], fill=POINTER + (255,), width=int(round(4 * px_per_editor)))

    # Round, with a soft edge one pixel wide.
    y, x = np.mgrid[0:SIZE, 0:SIZE] + 0.5
    distance = np.hypot(x - c, y - c)
    alpha = np.clip(c - 1 - distance, 0.0, 1.0) * 255.0
    pixels = np.array(icon)
    pixels[..., 3] = alpha.astype(np.uint8)
    Image.fromarray(pixels, "RGBA").save(out, optimize=True)


if __name__ == "__main__":
    main()
