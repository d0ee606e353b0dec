"""Draws status icons as a GTK 3 panel does and compares them with the bundled symbols.

    symbolic_render.py ICON_FOLDER TEXT_COLOUR PANEL_COLOUR NAME=SYMBOL.svg...

The panel's text colour is TEXT_COLOUR, its background PANEL_COLOUR. For each name, one line: NAME
DIFFERENT, where DIFFERENT counts the pixels where the icon GTK draws, on the panel, differs by more
than a sixth of full scale from the bundled symbol SYMBOL.svg drawn in the text colour on the panel.
"""

import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GdkPixbuf, Gtk  # noqa: E402

SIZE = 48


def on_panel(pixbuf, panel):
    flat = pixbuf.composite_color_simple(SIZE, SIZE, GdkPixbuf.InterpType.BILINEAR, 255, SIZE, panel, panel)
    data, stride, channels = flat.get_pixels(), flat.get_rowstride(), flat.get_n_channels()
    return [tuple(data[y * stride + x * channels:y * stride + x * channels + 3])
            for y in range(SIZE) for x in range(SIZE)]


def main(folder, text, panel, pairs):
    theme = Gtk.IconTheme.new()
    # The system's hicolor folder holds the theme's index, which names the folders to look in.
    theme.set_search_path([folder, "/usr/share/icons"])
    colour = Gdk.RGBA()
    colour.parse(text)
    panel_value = int(panel.lstrip("#"), 16)
    for pair in pairs:
        name, symbol = pair.split("=", 1)
        info = theme.lookup_icon(name, SIZE, Gtk.IconLookupFlags.FORCE_SIZE)
        if info is None:
            print(f"{name}: not found in {folder}", file=sys.stderr)
            return 1
        recoloured, _ = info.load_symbolic(colour, None, None, None)
        with open(symbol) as source:
            inked = source.read().replace("#808080", text).encode()
        loader = GdkPixbuf.PixbufLoader()
        loader.set_size(SIZE, SIZE)
        loader.write(inked)
        loader.close()
        pairs_of = zip(on_panel(recoloured, panel_value), on_panel(loader.get_pixbuf(), panel_value))
        print(name, sum(1 for a, b in pairs_of if max(abs(p - q) for p, q in zip(a, b)) > 42))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
