#!/usr/bin/python3
"""Makes an installed status icon from a bundled symbol: the symbol's shapes as they are, in white,
over a black outline OUTLINE units wide around them.

    outline_icon.py SYMBOL.svg OUT.svg

A panel that draws the file as it is (waybar) shows a white symbol with a black edge, which reads on
light, dark and coloured panels alike. Panels that recolour keep doing so: GTK fills the symbol's
paths and rects in its text colour and leaves the outline's polygons (not among the elements it
recolours) black; KDE's and LXQt's loaders give the outline (class ColorScheme-Background) the
panel's background colour and the symbol (ColorScheme-Text) its text colour.
"""

import math
import re
import sys
import xml.etree.ElementTree as ElementTree

from shapely.geometry import LineString, Polygon, box
from shapely.ops import split, unary_union

# In the symbols' 24-unit grid: a pixel at 16 px, as waybar draws tray icons by default.
OUTLINE = 1.6
SVG = "{http://www.w3.org/2000/svg}"
TOKEN = re.compile(r"[A-Za-z]|[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")


def arc_points(start, rx, ry, rotation, large, sweep, end, steps=48):
    """Points along an SVG elliptical arc (endpoint form), after start, ending at end."""
    (x1, y1), (x2, y2) = start, end
    phi = math.radians(rotation)
    cos, sin = math.cos(phi), math.sin(phi)
    dx, dy = (x1 - x2) / 2, (y1 - y2) / 2
    xp, yp = cos * dx + sin * dy, -sin * dx + cos * dy
    rx, ry = abs(rx), abs(ry)
    scale = (xp * xp) / (rx * rx) + (yp * yp) / (ry * ry)
    if scale > 1:
        rx, ry = rx * math.sqrt(scale), ry * math.sqrt(scale)
    num = rx * rx * ry * ry - rx * rx * yp * yp - ry * ry * xp * xp
    factor = math.sqrt(max(0.0, num / (rx * rx * yp * yp + ry * ry * xp * xp)))
    if large == sweep:
        factor = -factor
    cxp, cyp = factor * rx * yp / ry, -factor * ry * xp / rx
    cx, cy = cos * cxp - sin * cyp + (x1 + x2) / 2, sin * cxp + cos * cyp + (y1 + y2) / 2
    theta = math.atan2((yp - cyp) / ry, (xp - cxp) / rx)
    delta = math.atan2((-yp - cyp) / ry, (-xp - cxp) / rx) - theta
    if sweep and delta < 0:
        delta += 2 * math.pi
    elif not sweep and delta > 0:
        delta -= 2 * math.pi
    points = []
    for i in range(1, steps + 1):
        angle = theta + delta * i / steps
        ex, ey = rx * math.cos(angle), ry * math.sin(angle)
        points.append((cos * ex - sin * ey + cx, sin * ex + cos * ey + cy))
    points[-1] = end
    return points


def path_rings(d):
    """The closed rings of a path made of M, L, H, V, A and Z commands (either case)."""
    tokens = TOKEN.findall(d)
    rings, ring, at, start, i, command = [], [], (0.0, 0.0), (0.0, 0.0), 0, None
    while i < len(tokens):
        if tokens[i].isalpha():
            command = tokens[i]
            i += 1
            if command in "zZ":
                rings.append(ring)
                ring, at = [], start
                continue
        relative = command.islower()
        upper = command.upper()
        take = {"M": 2, "L": 2, "H": 1, "V": 1, "A": 7}[upper]
        args = [float(t) for t in tokens[i:i + take]]
        i += take
        if upper in "ML":
            point = (at[0] + args[0], at[1] + args[1]) if relative else (args[0], args[1])
            if upper == "M":
                if ring:
                    rings.append(ring)
                ring, start = [point], point
                command = "l" if relative else "L"
            else:
                ring.append(point)
        elif upper == "H":
            point = (at[0] + args[0] if relative else args[0], at[1])
            ring.append(point)
        elif upper == "V":
            point = (at[0], at[1] + args[0] if relative else args[0])
            ring.append(point)
        else:
            end = (at[0] + args[5], at[1] + args[6]) if relative else (args[5], args[6])
            ring += arc_points(at, args[0], args[1], args[2], args[3] != 0, args[4] != 0, end)
            point = end
        at = point
    if ring:
        rings.append(ring)
    return [r for r in rings if len(r) >= 3]


def shape_of(element):
    tag = element.tag.replace(SVG, "")
    if tag == "rect":
        x, y, w, h = (float(element.get(k)) for k in ("x", "y", "width", "height"))
        r = min(float(element.get("rx", 0)), w / 2, h / 2)
        return box(x + r, y + r, x + w - r, y + h - r).buffer(r, 64) if r else box(x, y, x + w, y + h)
    if tag == "path":
        area = None
        for ring in path_rings(element.get("d")):
            polygon = Polygon(ring).buffer(0)
            # Even-odd: each ring toggles what it covers; the symbols' nonzero paths are single rings.
            area = polygon if area is None else area.symmetric_difference(polygon)
        return area
    raise SystemExit(f"unsupported element <{tag}>")


def simple_pieces(geometry):
    """The geometry as polygons without holes (a <polygon> has one ring): each holed polygon is cut
    across its holes, the pieces overlapping a little so that no seam shows."""
    pending = list(getattr(geometry, "geoms", [geometry]))
    pieces = []
    while pending:
        polygon = pending.pop()
        if not polygon.interiors:
            pieces.append(polygon)
            continue
        x = polygon.interiors[0].centroid.x
        minx, miny, maxx, maxy = polygon.bounds
        cut = split(polygon, LineString([(x, miny - 1), (x, maxy + 1)]))
        pending += [part.buffer(0.02, join_style=2) for part in cut.geoms]
    return pieces


def main(source, target):
    tree = ElementTree.parse(source)
    root = tree.getroot()
    shapes = [e for e in root.iter() if e.get("class") == "ColorScheme-Text"]
    symbol = unary_union([shape_of(e) for e in shapes])
    outline = simple_pieces(symbol.buffer(OUTLINE, 32))
    text = open(source).read()
    text = text.replace(".ColorScheme-Text { color:#808080; }",
                        ".ColorScheme-Text { color:#ffffff; } .ColorScheme-Background { color:#000000; }")
    # GTK draws a symbolic icon as the file included into an SVG of its own, and paints all of it in
    # the panel's text colour, outline too: an outline inside another SVG is left out, so GTK draws
    # the symbol alone. A style of its own, as KDE's and LXQt's loaders replace the colour scheme's.
    text = text.replace("</defs>", '<style type="text/css">svg svg .ColorScheme-Background { display:none; }'
                                   "</style></defs>", 1)
    polygons = "".join(
        '  <polygon class="ColorScheme-Background" fill="currentColor" points="'
        + " ".join(f"{x:.2f},{y:.2f}" for x, y in polygon.exterior.coords[:-1]) + '"/>\n'
        for polygon in outline)
    head, tail = text.split("</defs>\n", 1)
    if ".ColorScheme-Background" not in head:
        raise SystemExit(f"{source}: no style to set the colours in")
    with open(target, "w") as out:
        out.write(head + "</defs>\n" + polygons + tail)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
