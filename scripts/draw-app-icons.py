#!/usr/bin/env python3
"""Draws the application icons in resources/icons/ with ImageMagick.

The drawing is the page icon's (web/public/zelvo-icon.svg): a dark rounded
tile, a teal ring and an amber Z. Each size is drawn four times larger and
scaled down, so edges are smooth at 32 px too. Run it again after changing
the drawing; the PNGs are committed, so the build does not need ImageMagick.
The build embeds them into the executable (src/lib/CMakeLists.txt) for the
window and the About dialog.
"""
import pathlib
import subprocess

ICONS = pathlib.Path(__file__).resolve().parent.parent / "resources" / "icons"
CONVERT = "/usr/bin/convert"

TILE = "#1d2b45"
RING = "#3fd0c9"
LETTER = "#f4b942"

# name -> edge length in pixels
SIZES = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}


def draw(name, size):
    big = size * 4
    u = big / 64  # the page icon's 64-unit grid
    shapes = [
        ("-fill", TILE, "-stroke", "none",
         "-draw", f"roundrectangle {2 * u},{2 * u} {62 * u},{62 * u} {14 * u},{14 * u}"),
        ("-fill", "none", "-stroke", RING, "-strokewidth", f"{4 * u}",
         "-draw", f"circle {32 * u},{32 * u} {51 * u},{32 * u}"),
        ("-fill", "none", "-stroke", LETTER, "-strokewidth", f"{5 * u}",
         "-draw", "stroke-linecap round stroke-linejoin round "
         f"polyline {22 * u},{22 * u} {42 * u},{22 * u} {22 * u},{42 * u} {42 * u},{42 * u}"),
    ]
    args = [CONVERT, "-size", f"{big}x{big}", "xc:none"]
    for shape in shapes:
        args += shape
    args += ["-filter", "Lanczos", "-resize", f"{size}x{size}", "-strip", f"PNG32:{ICONS / name}"]
    subprocess.run(args, check=True)


if __name__ == "__main__":
    for name, size in SIZES.items():
        draw(name, size)
