#!/usr/bin/env python3
"""Draws PulseVane's icons into src/app/icons/ (or the folder given with --out).

  online.png         tray icon while online: a plug pushed into its socket
  offline.png        tray icon while offline: the plug pulled out of its socket
  pulsevane.svg      the application icon, scalable
  pulsevane-256.png  the application icon at 256 x 256
  pulsevane-48.png   the application icon at 48 x 48

The tray icons are 50 x 50 pixels in one colour (black, the shape carried by
the alpha channel) so that a tray can recolour them to suit its theme. Every
picture is drawn from the geometry below, anti-aliased by supersampling, and
written as 8-bit RGBA PNG at 72 dpi with nothing but the standard library.
The output depends only on this file: run it again after changing a shape and
commit the results.
"""

import argparse
import os
import struct
import zlib

# ---------------------------------------------------------------- shapes
# A shape answers whether a point lies inside it; its box lets the
# rasteriser skip it quickly. Coordinates are in the design's units, y down.


class Shape:
    def __init__(self, box, inside):
        self.box = box  # (x0, y0, x1, y1)
        self.inside = inside

    def contains(self, x, y):
        x0, y0, x1, y1 = self.box
        return x0 <= x <= x1 and y0 <= y <= y1 and self.inside(x, y)


def rounded_rect(x0, y0, x1, y1, r):
    def inside(x, y):
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    return Shape((x0, y0, x1, y1), inside)


def capsule(ax, ay, bx, by, r):
    """A line from a to b, r thick on either side, with round ends."""
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def inside(x, y):
        t = 0.0 if length2 == 0 else ((x - ax) * dx + (y - ay) * dy) / length2
        t = min(max(t, 0.0), 1.0)
        px, py = ax + t * dx - x, ay + t * dy - y
        return px * px + py * py <= r * r

    return Shape((min(ax, bx) - r, min(ay, by) - r, max(ax, bx) + r, max(ay, by) + r), inside)


def convex_polygon(points):
    """A convex polygon, its points in clockwise order (y down)."""
    edges = list(zip(points, points[1:] + points[:1]))

    def inside(x, y):
        return all((bx - ax) * (y - ay) - (by - ay) * (x - ax) >= 0 for (ax, ay), (bx, by) in edges)

    xs, ys = [p[0] for p in points], [p[1] for p in points]
    return Shape((min(xs), min(ys), max(xs), max(ys)), inside)


def polyline(points, r):
    return [capsule(*a, *b, r) for a, b in zip(points, points[1:])]


class Figure:
    """The union of some shapes less the union of others, with a last layer
    of shapes on top that nothing cuts."""

    def __init__(self, add, cut=(), top=()):
        self.add = list(add)
        self.cut = list(cut)
        self.top = list(top)

    def contains(self, x, y):
        if any(s.contains(x, y) for s in self.top):
            return True
        return any(s.contains(x, y) for s in self.add) and not any(s.contains(x, y) for s in self.cut)


# ---------------------------------------------------------------- rasteriser


def rasterise(size, design, colour_at, samples):
    """Renders size x size pixels of a design-units square. colour_at(x, y)
    gives the straight (r, g, b, a) colour, 0..1, at a point; each pixel
    averages samples x samples points of it, premultiplied. Returns rows of
    8-bit RGBA bytes."""
    scale = design / size
    step = 1.0 / samples
    offsets = [(i + 0.5) * step for i in range(samples)]
    n = samples * samples
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for oy in offsets:
                y = (py + oy) * scale
                for ox in offsets:
                    cr, cg, cb, ca = colour_at((px + ox) * scale, y)
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            if a == 0:
                row += b"\0\0\0\0"
            else:
                row += bytes((round(255 * r / a), round(255 * g / a), round(255 * b / a), round(255 * a / n)))
        rows.append(bytes(row))
    return rows


def png(rows):
    """An 8-bit RGBA PNG of the rows, 72 dpi (2835 pixels per metre)."""
    height, width = len(rows), len(rows[0]) // 4

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 (none) on every row
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


# ---------------------------------------------------------------- tray icons
# A side view on a 50-unit square: the cable enters at the left, runs into
# the plug's body, whose two prongs point right at the socket; the socket is
# a taller block with its own cable leaving at the right. Its left side is
# the face with the two slots.

TRAY = 50
AXIS = 25.0  # the cables' centre line
CABLE = 2.0  # half the cables' thickness
PRONG_LENGTH = 7.0
PRONG_HALF = 1.5
PRONG_OFFSET = 5.5  # each prong's centre from the axis
SLOT_HALF = 2.5  # the slots are a little wider than the prongs


def plug_and_socket(face, gap, plugged):
    """The socket's face at x = face, the plug's body ending gap units before
    it; plugged: its prongs are inside the socket."""
    body_right = face - gap
    body_left = body_right - 11.0
    neck_left = body_left - 3.0
    socket_right = face + 10.0
    add = [
        capsule(-2.0, AXIS, neck_left, AXIS, CABLE),  # cable to the plug
        rounded_rect(neck_left, AXIS - 4.0, body_left + 1.0, AXIS + 4.0, 1.0),  # strain relief
        # The plug's body, its back tapered towards the cable.
        convex_polygon([(body_left, AXIS - 6.0), (body_left + 4.0, AXIS - 10.0), (body_right, AXIS - 10.0),
                        (body_right, AXIS + 10.0), (body_left + 4.0, AXIS + 10.0), (body_left, AXIS + 6.0)]),
        rounded_rect(face, AXIS - 14.0, socket_right, AXIS + 14.0, 3.0),  # socket
        capsule(socket_right - 1.0, AXIS, TRAY + 2.0, AXIS, CABLE),  # the socket's cable
    ]
    cut = []
    prongs = []
    for side in (-1, 1):
        centre = AXIS + side * PRONG_OFFSET
        prongs.append(rounded_rect(body_right - 1.0, centre - PRONG_HALF, body_right + PRONG_LENGTH,
                                   centre + PRONG_HALF, 0.75))
        if not plugged:
            # The empty slots in the socket's face.
            cut.append(rounded_rect(face - 1.0, centre - SLOT_HALF, face + 3.0, centre + SLOT_HALF, 0.75))
    if plugged:
        # A thin seam keeps the plug's body and the socket apart to the eye;
        # the prongs bridge it.
        cut.append(rounded_rect(body_right, AXIS - 15.0, face, AXIS + 15.0, 0.0))
    return Figure(add, cut, prongs)


def one_colour(figure):
    def colour_at(x, y):
        return (0.0, 0.0, 0.0, 1.0 if figure.contains(x, y) else 0.0)

    return colour_at


ONLINE = plug_and_socket(face=30.0, gap=2.0, plugged=True)
OFFLINE = plug_and_socket(face=37.0, gap=PRONG_LENGTH + 4.0, plugged=False)

# ---------------------------------------------------------------- application icon
# A rounded square with a blue-green gradient and a white pulse line, on a
# 256-unit square. The SVG and the PNGs are drawn from the same numbers.

APP = 256
APP_INSET = 16.0
APP_RADIUS = 48.0
APP_TOP = (0x1f, 0xb5, 0xa8)  # gradient from top ...
APP_BOTTOM = (0x1b, 0x5f, 0xc9)  # ... to bottom
PULSE = [(40, 140), (88, 140), (108, 104), (132, 188), (160, 72), (180, 140), (216, 140)]
PULSE_WIDTH = 18.0

APP_SQUARE = rounded_rect(APP_INSET, APP_INSET, APP - APP_INSET, APP - APP_INSET, APP_RADIUS)
APP_PULSE = Figure(polyline(PULSE, PULSE_WIDTH / 2))


def app_colour(x, y):
    if not APP_SQUARE.contains(x, y):
        return (0.0, 0.0, 0.0, 0.0)
    if APP_PULSE.contains(x, y):
        return (1.0, 1.0, 1.0, 1.0)
    t = (y - APP_INSET) / (APP - 2 * APP_INSET)
    return tuple((top + (bottom - top) * t) / 255 for top, bottom in zip(APP_TOP, APP_BOTTOM)) + (1.0,)


def app_svg():
    def hex_colour(c):
        return "#%02x%02x%02x" % c

    side = APP - 2 * APP_INSET
    points = " ".join("%g,%g" % p for p in PULSE)
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="{APP}" height="{APP}" viewBox="0 0 {APP} {APP}">
  <title>PulseVane</title>
  <defs>
    <linearGradient id="bg" x1="0" y1="{APP_INSET:g}" x2="0" y2="{APP - APP_INSET:g}" gradientUnits="userSpaceOnUse">
      <stop offset="0" stop-color="{hex_colour(APP_TOP)}"/>
      <stop offset="1" stop-color="{hex_colour(APP_BOTTOM)}"/>
    </linearGradient>
  </defs>
  <rect x="{APP_INSET:g}" y="{APP_INSET:g}" width="{side:g}" height="{side:g}" rx="{APP_RADIUS:g}" fill="url(#bg)"/>
  <polyline points="{points}" fill="none" stroke="#ffffff" stroke-width="{PULSE_WIDTH:g}" stroke-linecap="round" stroke-linejoin="round"/>
</svg>
"""


# ---------------------------------------------------------------- main


def main():
    default_out = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src", "app", "icons")
    parser = argparse.ArgumentParser(description="Draws PulseVane's icons.")
    parser.add_argument("--out", default=default_out, help="folder to write to (default: src/app/icons)")
    out = os.path.normpath(parser.parse_args().out)
    os.makedirs(out, exist_ok=True)

    pictures = {
        "online.png": lambda: png(rasterise(TRAY, TRAY, one_colour(ONLINE), 8)),
        "offline.png": lambda: png(rasterise(TRAY, TRAY, one_colour(OFFLINE), 8)),
        "pulsevane-256.png": lambda: png(rasterise(256, APP, app_colour, 4)),
        "pulsevane-48.png": lambda: png(rasterise(48, APP, app_colour, 8)),
        "pulsevane.svg": lambda: app_svg().encode(),
    }
    for name, draw in pictures.items():
        path = os.path.join(out, name)
        with open(path, "wb") as f:
            f.write(draw())
        print(path)


if __name__ == "__main__":
    main()
