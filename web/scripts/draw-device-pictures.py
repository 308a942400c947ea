#!/usr/bin/env python3
"""Draws the device pictures in public/ with ImageMagick's vector primitives.

The pictures are our own line drawings of the controllers. Run it again after
changing a drawing; the PNGs are committed, so building the front end does not
need ImageMagick.
"""
import pathlib
import subprocess

PUBLIC = pathlib.Path(__file__).resolve().parent.parent / "public"
CONVERT = "/usr/bin/convert"

CASE = "#2b303b"
CASE_EDGE = "#151820"
FACE = "#3a4150"
ACCENT = "#e2671b"
TERMINAL = "#2f8f4e"
SCREW = "#9aa3b2"
LAMP_OFF = "#1b1e25"


def draw(name, width, height, shapes):
    args = [CONVERT, "-size", f"{width}x{height}", "xc:none", "-strokewidth", "3"]
    for fill, stroke, primitive in shapes:
        args += ["-fill", fill, "-stroke", stroke, "-draw", primitive]
    args.append(f"PNG32:{PUBLIC / name}")
    subprocess.run(args, check=True)


def terminals(x0, y0, count, pitch, w, h):
    out = []
    for i in range(count):
        x = x0 + i * pitch
        out.append((TERMINAL, "#1d5c32", f"roundrectangle {x},{y0} {x + w},{y0 + h} 4,4"))
        out.append((SCREW, "#5b6270", f"circle {x + w / 2},{y0 + h / 3} {x + w / 2 + 6},{y0 + h / 3}"))
    return out


def brava_card():
    w, h = 777, 506
    shapes = [
        (CASE, CASE_EDGE, f"roundrectangle 40,60 {w - 40},{h - 70} 28,28"),
        (FACE, CASE_EDGE, f"roundrectangle 70,90 {w - 70},{h - 150} 18,18"),
        (ACCENT, ACCENT, "roundrectangle 100,115 300,135 8,8"),
        ("#66d17a", "#2f8f4e", "circle 620,125 630,125"),
        ("#f0c24b", "#a5801f", "circle 660,125 670,125"),
    ]
    shapes += terminals(95, h - 135, 8, 74, 58, 56)
    for x, y in ((60, 80), (w - 60, 80), (60, h - 90), (w - 60, h - 90)):
        shapes.append((SCREW, "#5b6270", f"circle {x},{y} {x + 9},{y}"))
    draw("zelvo-hubra.png", w, h, shapes)


def varlo_card():
    w, h = 724, 543
    shapes = [
        ("#3d5566", "#1d2a33", f"roundrectangle 60,40 {w - 60},{h - 110} 46,46"),
        ("none", "#8fb3c7", f"roundrectangle 85,65 {w - 85},{h - 135} 34,34"),
        ("#4a6a7e", "#1d2a33", f"roundrectangle 150,130 {w - 150},{h - 210} 20,20"),
        (ACCENT, ACCENT, "roundrectangle 190,160 360,178 8,8"),
    ]
    for x in (200, 300, 400, 500):
        shapes.append(("#22313b", "#0f171c", f"roundrectangle {x - 26},{h - 112} {x + 26},{h - 60} 8,8"))
        shapes.append(("#111", "#000", f"circle {x},{h - 40} {x + 14},{h - 40}"))
    for x, y in ((100, 80), (w - 100, 80), (100, h - 150), (w - 100, h - 150)):
        shapes.append((SCREW, "#5b6270", f"circle {x},{y} {x + 10},{y}"))
    draw("zelvo-varlo.png", w, h, shapes)


def lumo_card():
    w, h = 636, 618
    shapes = [
        (CASE, CASE_EDGE, f"roundrectangle 90,70 {w - 90},{h - 90} 40,40"),
        (FACE, CASE_EDGE, f"roundrectangle 120,100 {w - 120},{h - 200} 26,26"),
        (ACCENT, ACCENT, "roundrectangle 150,125 330,143 8,8"),
        ("#4b5262", CASE_EDGE, "circle 318,270 318,190"),
        ("#e24b3b", "#8c2519", f"circle {w - 170},{h - 145} {w - 170},{h - 120}"),
    ]
    for dx in range(-60, 61, 30):
        for dy in range(-60, 61, 30):
            if dx * dx + dy * dy <= 3800:
                shapes.append(("#20242c", "#20242c", f"circle {318 + dx},{270 + dy} {324 + dx},{270 + dy}"))
    shapes += terminals(150, h - 175, 2, 74, 58, 56)
    draw("lumo.png", w, h, shapes)


# Lamp centres in percent of the picture, and radii in percent of its width:
# the demo tab lays its live lamps over these sockets.
PANEL_LAMPS = [
    (37.03, 65.75, 1.41), (46.91, 65.75, 1.41), (56.64, 65.75, 1.41), (66.75, 65.75, 1.41),
    (37.03, 52.59, 1.41), (46.91, 52.59, 1.41), (56.64, 52.59, 1.41), (66.75, 52.59, 1.41),
    (30.84, 65.72, 1.23), (26.34, 37.87, 0.9), (26.35, 47.61, 0.9),
]


def brava_panel():
    w, h = 795, 494  # 1591:989
    shapes = [
        (CASE, CASE_EDGE, f"roundrectangle 20,20 {w - 20},{h - 20} 30,30"),
        (FACE, CASE_EDGE, f"roundrectangle 150,130 {w - 150},{h - 110} 16,16"),
        (ACCENT, ACCENT, "roundrectangle 190,150 420,168 8,8"),
    ]
    shapes += terminals(70, h - 90, 10, 68, 50, 52)
    for x, y in ((50, 50), (w - 50, 50), (50, h - 50), (w - 50, h - 50)):
        shapes.append((SCREW, "#5b6270", f"circle {x},{y} {x + 9},{y}"))
    for px, py, pr in PANEL_LAMPS:
        cx, cy, r = px * w / 100, py * h / 100, pr * w / 100
        shapes.append((LAMP_OFF, "#0c0d10", f"circle {cx:.1f},{cy:.1f} {cx + r:.1f},{cy:.1f}"))
    draw("zelvo-brava-panel.png", w, h, shapes)


if __name__ == "__main__":
    brava_card()
    varlo_card()
    lumo_card()
    brava_panel()
