"""How well an icon reads on a panel, from a picture of it on that panel (WCAG contrast ratios).

    edge_contrast(width, height, pixel, panel)   # pixel(x, y) -> (r, g, b); panel: (r, g, b)

The icon is every pixel that differs from the panel; its edge, the icon pixels next to the panel. At
each edge pixel the icon reads as well as the best contrast against the panel within reach pixels
(a black rim on a dark panel reads by the light symbol just inside it). The answer is the worst of
those over the edge, and the number of edge pixels.
"""


def luminance(rgb):
    def channel(value):
        c = value / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(v) for v in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def edge_contrast(width, height, pixel, panel, reach=2):
    colours = [[pixel(x, y) for x in range(width)] for y in range(height)]
    icon = [[max(abs(c - p) for c, p in zip(colours[y][x], panel)) > 12 for x in range(width)] for y in range(height)]
    ratio = [[contrast(colours[y][x], panel) if icon[y][x] else 1.0 for x in range(width)] for y in range(height)]
    worst, edge = None, 0
    for y in range(height):
        for x in range(width):
            if not icon[y][x]:
                continue
            neighbours = [(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))]
            if all(0 <= nx < width and 0 <= ny < height and icon[ny][nx] for nx, ny in neighbours):
                continue
            edge += 1
            best = max(ratio[ny][nx] for ny in range(max(0, y - reach), min(height, y + reach + 1))
                       for nx in range(max(0, x - reach), min(width, x + reach + 1)))
            worst = best if worst is None else min(worst, best)
    return worst, edge
