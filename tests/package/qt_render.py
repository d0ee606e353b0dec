"""Draws status icons through Qt's icon loading, as a Qt panel does, and compares them with the
bundled symbols.

    qt_render.py ICON_FOLDER TEXT_COLOUR PANEL_COLOUR NAME=SYMBOL.svg...

The icons are those of ICON_FOLDER's hicolor theme, offered as a theme that follows the colour scheme
(FollowsColorScheme=true): KDE's loader recolours any SVG when the desktop's theme (Breeze) says so,
LXQt's (libqtxdg, active under QT_QPA_PLATFORMTHEME=lxqt) those of a theme that says so. The
application palette's text colour is TEXT_COLOUR, its window (the panel's) colour PANEL_COLOUR. For
each name, one line: NAME DIFFERENT, where DIFFERENT counts the pixels where the loader's drawing, on
the panel, differs by more than a sixth of full scale from the bundled symbol SYMBOL.svg drawn in the
text colour on the panel.
"""

import os
import shutil
import sys
import tempfile

# Qt reads the environment set below when the application object is made.
from PyQt5.QtCore import QSize
from PyQt5.QtGui import QColor, QIcon, QImage, QImageReader, QPainter, QPalette
from PyQt5.QtWidgets import QApplication

SIZE = 48
THEME = "reroder-follows-colours"


def make_theme(icons, root):
    """The installed status icons as a theme of their own that follows the colour scheme."""
    theme = os.path.join(root, "icons", THEME)
    shutil.copytree(os.path.join(icons, "hicolor", "scalable", "status"), os.path.join(theme, "scalable", "status"))
    with open(os.path.join(theme, "index.theme"), "w") as index:
        index.write("[Icon Theme]\nName=Reroder probe\nInherits=hicolor\nFollowsColorScheme=true\n"
                    "Directories=scalable/status\n\n"
                    "[scalable/status]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\nContext=Status\n")
    # LXQt's platform theme takes the icon theme from here; icons follow the colour scheme by default,
    # written out so that no system file decides.
    os.makedirs(os.path.join(root, "config", "lxqt"))
    with open(os.path.join(root, "config", "lxqt", "lxqt.conf"), "w") as conf:
        conf.write(f"[General]\nicon_theme={THEME}\nicon_follow_color_scheme=true\n")
    return theme


def on_panel(image, panel):
    flat = QImage(SIZE, SIZE, QImage.Format_ARGB32)
    flat.fill(panel)
    painter = QPainter(flat)
    painter.drawImage(0, 0, image)
    painter.end()
    return [QColor(flat.pixel(x, y)) for y in range(SIZE) for x in range(SIZE)]


def main(icons, text, panel, pairs):
    root = tempfile.mkdtemp(prefix="reroder-qt-icons-")
    try:
        theme = make_theme(icons, root)
        os.environ["XDG_DATA_DIRS"] = root + ":/usr/share"
        os.environ["XDG_CONFIG_HOME"] = os.environ["XDG_CONFIG_DIRS"] = os.path.join(root, "config")
        os.environ["XDG_RUNTIME_DIR"] = root
        os.environ["QT_QPA_PLATFORM"] = "offscreen"
        app = QApplication([sys.argv[0]])
        if not os.environ.get("QT_QPA_PLATFORMTHEME"):
            # Qt's own loader: the theme named by hand, as nothing else names one.
            QIcon.setThemeSearchPaths([os.path.join(root, "icons"), "/usr/share/icons"])
            QIcon.setThemeName(THEME)
        elif QIcon.themeName() != THEME:
            print(f"the platform theme did not take the icon theme ({QIcon.themeName()!r})", file=sys.stderr)
            return 1
        palette = app.palette()
        palette.setColor(QPalette.WindowText, QColor(text))
        palette.setColor(QPalette.Window, QColor(panel))
        app.setPalette(palette)
        for pair in pairs:
            name, symbol = pair.split("=", 1)
            icon = QIcon.fromTheme(name)
            if icon.isNull():
                print(f"{name}: not found in {theme}", file=sys.stderr)
                return 1
            drawn = icon.pixmap(SIZE, SIZE).toImage().convertToFormat(QImage.Format_ARGB32)
            inked_path = os.path.join(root, "inked.svg")
            with open(symbol) as source, open(inked_path, "w") as out:
                out.write(source.read().replace("#808080", text))
            reader = QImageReader(inked_path)
            reader.setScaledSize(QSize(SIZE, SIZE))
            inked = reader.read().convertToFormat(QImage.Format_ARGB32)
            different = sum(1 for a, b in zip(on_panel(drawn, QColor(panel)), on_panel(inked, QColor(panel)))
                            if max(abs(a.red() - b.red()), abs(a.green() - b.green()), abs(a.blue() - b.blue())) > 42)
            print(name, different)
        return 0
    finally:
        shutil.rmtree(root, True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
