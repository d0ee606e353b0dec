"""Draws status icons as a GTK 3 panel does and compares them with the pictures as drawn.

    symbolic_render.py ICON_FOLDER NAME...

For each name, one line: NAME CHANGED OFF_COLOUR, where CHANGED counts the pixels whose coverage
differs by more than a quarter between the plain and the recoloured drawing, and OFF_COLOUR the
opaque pixels of the recoloured drawing that are not in the panel's text colour (white here).
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, Gtk  # noqa: E402

SIZE = 48


def pixels(pixbuf):
    data, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    return [tuple(data[y * stride + x * channels:y * stride + x * channels + 4])
            for y in range(pixbuf.get_height()) for x in range(pixbuf.get_width())]


def main(folder, names):
    theme = Gtk.IconTheme.new()
    # The system's hicolor folder holds the theme's index, which names the folders to look in.
    theme.set_search_path([folder, "/usr/share/icons"])
    white = Gdk.RGBA()
    white.parse("#ffffff")
    for name in names:
        info = theme.lookup_icon(name, SIZE, Gtk.IconLookupFlags.FORCE_SIZE)
        if info is None:
            print(f"{name}: not found in {folder}", file=sys.stderr)
            return 1
        recoloured, _ = info.load_symbolic(white, None, None, None)
        plain = GdkPixbuf.Pixbuf.new_from_file_at_size(info.get_filename(), SIZE, SIZE)
        changed = sum(1 for a, b in zip(pixels(plain), pixels(recoloured)) if abs(a[3] - b[3]) > 64)
        off_colour = sum(1 for r, g, b, a in pixels(recoloured) if a > 200 and min(r, g, b) < 230)
        print(name, changed, off_colour)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
