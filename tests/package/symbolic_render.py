"""Draws status icons as a GTK 3 panel does and compares them with the pictures as drawn.

    symbolic_render.py ICON_FOLDER TEXT_COLOUR EXPECTED_COLOUR NAME...

The panel's text colour is TEXT_COLOUR. For each name, one line: NAME CHANGED OFF_COLOUR, where CHANGED
counts the pixels whose coverage differs by more than a quarter between the plain and the recoloured
drawing, and OFF_COLOUR the opaque pixels of the recoloured drawing that are not in EXPECTED_COLOUR.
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


def main(folder, text, expected, names):
    theme = Gtk.IconTheme.new()
    # The system's hicolor folder holds the theme's index, which names the folders to look in.
    theme.set_search_path([folder, "/usr/share/icons"])
    colour, want = Gdk.RGBA(), Gdk.RGBA()
    colour.parse(text)
    want.parse(expected)
    want = [round(channel * 255) for channel in (want.red, want.green, want.blue)]
    for name in names:
        info = theme.lookup_icon(name, SIZE, Gtk.IconLookupFlags.FORCE_SIZE)
        if info is None:
            print(f"{name}: not found in {folder}", file=sys.stderr)
            return 1
        recoloured, _ = info.load_symbolic(colour, None, None, None)
        plain = GdkPixbuf.Pixbuf.new_from_file_at_size(info.get_filename(), SIZE, SIZE)
        changed = sum(1 for a, b in zip(pixels(plain), pixels(recoloured)) if abs(a[3] - b[3]) > 64)
        off_colour = sum(1 for r, g, b, a in pixels(recoloured)
                         if a > 200 and max(abs(r - want[0]), abs(g - want[1]), abs(b - want[2])) > 25)
        print(name, changed, off_colour)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
