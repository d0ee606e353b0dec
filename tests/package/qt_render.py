"""Draws status icons through Qt's icon loading, as a Qt panel does, and compares them with the pictures.

    qt_render.py ICON_FOLDER TEXT_COLOUR EXPECTED_COLOUR NAME...

The icons are those of ICON_FOLDER's hicolor theme, offered as a theme that follows the colour scheme
(FollowsColorScheme=true): KDE's loader recolours any SVG when the desktop's theme (Breeze) says so,
LXQt's (libqtxdg, active under QT_QPA_PLATFORMTHEME=lxqt) those of a theme that says so. Without a
platform theme, Qt draws the files as they are. The application palette's text colour is TEXT_COLOUR.
For each name, one line: NAME CHANGED OFF_COLOUR, where CHANGED counts the pixels whose coverage
differs by more than a quarter between the file drawn as it is and the loader's drawing, and OFF_COLOUR
the opaque pixels of the loader's drawing that are not in EXPECTED_COLOUR.
"""

import os
import shutil
import sys
import tempfile

# Qt reads the environment set below when the application object is made.
from PyQt5.QtCore import QSize
from PyQt5.QtGui import QColor, QIcon, QImage, QImageReader, QPalette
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


def main(icons, text, expected, names):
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
        app.setPalette(palette)
        want = QColor(expected)

        for name in names:
            icon = QIcon.fromTheme(name)
            if icon.isNull():
                print(f"{name}: not found in {theme}", file=sys.stderr)
                return 1
            drawn = icon.pixmap(SIZE, SIZE).toImage().convertToFormat(QImage.Format_ARGB32)
            reader = QImageReader(os.path.join(theme, "scalable", "status", name + ".svg"))
            reader.setScaledSize(QSize(SIZE, SIZE))
            plain = reader.read().convertToFormat(QImage.Format_ARGB32)
            changed = off_colour = 0
            for y in range(SIZE):
                for x in range(SIZE):
                    a, b = QColor.fromRgba(plain.pixel(x, y)), QColor.fromRgba(drawn.pixel(x, y))
                    changed += abs(a.alpha() - b.alpha()) > 64
                    off_colour += b.alpha() > 200 and max(abs(b.red() - want.red()), abs(b.green() - want.green()),
                                                          abs(b.blue() - want.blue())) > 25
            print(name, changed, off_colour)
        return 0
    finally:
        shutil.rmtree(root, True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]))
