"""What `cmake --install`, `cpack -G DEB` and `cpack -G RPM` deliver from a built tree: the program, its launcher and
autostart entries, the AppStream description, the icons and the GNOME Shell extension, valid for the desktop's own
checkers.

Run: test_package.py BUILD_DIR SOURCE_DIR APP_ID VERSION [unittest arguments]
"""

import configparser
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import gi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from contrast import edge_contrast  # noqa: E402

BUILD = SOURCE = APP_ID = VERSION = None
# The panel looks the status icons up by these names (the symbols the program shows).
STATUS_ICONS = ["reroder-mic-symbolic", "reroder-mic-fill-symbolic", "reroder-mic-slash-symbolic",
                "reroder-mic-slash-fill-symbolic", "reroder-checkmark-symbolic", "reroder-info-circle-fill-symbolic"]


# The GNOME Shell extension's folders, as 45 and later and as 43-44 load it.
EXTENSIONS = ("focus@reroder.org", "focus-legacy@reroder.org")


def expected_files():
    """Every file an install holds, relative to the prefix, with the source file it must equal (or None)."""
    icons = "share/icons/hicolor/scalable"
    files = {
        "bin/reroder": None,
        f"share/applications/{APP_ID}.desktop": None,
        f"share/metainfo/{APP_ID}.metainfo.xml": None,
        f"etc/xdg/autostart/{APP_ID}.desktop": None,
        "share/man/man1/reroder.1.gz": None,
        "share/doc/reroder/copyright": os.path.join(SOURCE, "data", "copyright"),
        "share/doc/reroder/changelog.gz": None,
        f"{icons}/apps/{APP_ID}.svg": os.path.join(SOURCE, "data", f"{APP_ID}.svg"),
    }
    for name in STATUS_ICONS:
        # Made from the bundled symbols, which they hold (see the build tree's test).
        files[f"{icons}/status/{name}.svg"] = None
    for uuid in EXTENSIONS:
        for name in ("metadata.json", "extension.js"):
            files[f"share/gnome-shell/extensions/{uuid}/{name}"] = os.path.join(SOURCE, "data", "gnome-shell", uuid, name)
    return files


def symbol_of(name):
    """The bundled symbol an installed status icon is made from."""
    return os.path.join(SOURCE, "resources", name[len("reroder-"):-len("-symbolic")].replace("-", ".") + ".svg")


def read(path, mode="r"):
    with open(path, mode) as source:
        return source.read()


def desktop_entry(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str
    parser.read(path)
    return parser["Desktop Entry"]


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.prefix = tempfile.mkdtemp(prefix="reroder-install-")
        self.addCleanup(shutil.rmtree, self.prefix, True)

    def test_install_into_a_prefix_holds_every_file_and_the_desktop_accepts_them(self):
        done = run(["cmake", "--install", BUILD, "--prefix", self.prefix])
        self.assertEqual(done.returncode, 0, done.stderr)
        for relative, source in expected_files().items():
            with self.subTest(relative):
                path = os.path.join(self.prefix, relative)
                self.assertTrue(os.path.isfile(path), f"{relative} not installed")
                if source:
                    self.assertEqual(read(path, "rb"), read(source, "rb"))
                if path.endswith(".svg"):
                    self.assertTrue(ElementTree.parse(path).getroot().tag.endswith("svg"))

        # The installed program runs from there, and the entries start it by the name on PATH.
        version = run([os.path.join(self.prefix, "bin", "reroder"), "--version"])
        self.assertEqual((version.returncode, version.stdout), (0, f"reroder {VERSION}\n"))
        for relative in (f"share/applications/{APP_ID}.desktop", f"etc/xdg/autostart/{APP_ID}.desktop"):
            entry = desktop_entry(os.path.join(self.prefix, relative))
            self.assertEqual((entry["Exec"], entry["Icon"], entry["Type"]), ("reroder", APP_ID, "Application"))
            checked = run(["desktop-file-validate", os.path.join(self.prefix, relative)])
            self.assertEqual((checked.returncode, checked.stdout), (0, ""), relative)

        # man finds the page under the prefix and formats it without a warning.
        page = run(["man", "--warnings", "-l", "-Tutf8", os.path.join(self.prefix, "share/man/man1/reroder.1.gz")],
                   env={**os.environ, "MANWIDTH": "80"})
        self.assertEqual((page.returncode, page.stderr), (0, ""))
        # Bold and underline come as overstrikes: "c\bc".
        self.assertRegex(re.sub(".\b", "", page.stdout), rf"(?s)^RERODER\(1\).*--version.*Reroder {re.escape(VERSION)}")

        metainfo = os.path.join(self.prefix, "share", "metainfo", f"{APP_ID}.metainfo.xml")
        checked = run(["appstreamcli", "validate", "--no-net", metainfo])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        root = ElementTree.parse(metainfo).getroot()
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual(root.findtext("launchable"), f"{APP_ID}.desktop")
        self.assertEqual(root.find("releases/release").get("version"), VERSION)

    def test_the_autostart_entry_goes_where_xdg_autostart_reads_it_for_the_prefix(self):
        # Installed with DESTDIR into the temporary folder, never into the system's own /etc.
        cases = {  # prefix: where the entry lands
            "/usr/local": "/etc/xdg/autostart",
            "/usr": "/etc/xdg/autostart",
            "/opt/reroder": "/opt/reroder/etc/xdg/autostart",
        }
        for prefix, folder in cases.items():
            with self.subTest(prefix):
                root = tempfile.mkdtemp(dir=self.prefix)
                done = run(["cmake", "--install", BUILD, "--prefix", prefix], env={**os.environ, "DESTDIR": root})
                self.assertEqual(done.returncode, 0, done.stderr)
                entries = [os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files
                           if "/autostart" in d]
                self.assertEqual(entries, [f"{folder.lstrip('/')}/{APP_ID}.desktop"])
                self.assertTrue(os.path.isfile(os.path.join(root, prefix.lstrip("/"), "bin", "reroder")))

    def test_the_changelog_starts_with_this_version(self):
        with gzip.open(os.path.join(BUILD, "share", "doc", "reroder", "changelog.gz"), "rt") as changelog:
            self.assertRegex(changelog.readline(), rf"^reroder \({re.escape(VERSION)}\) ")

    def test_the_build_tree_holds_the_same_files_for_its_own_program(self):
        for relative, source in expected_files().items():
            if relative.startswith("share/") and source:
                with self.subTest(relative):
                    self.assertEqual(read(os.path.join(BUILD, relative), "rb"), read(source, "rb"))
        # Each status icon holds its symbol's shapes as they are, in the colour scheme's text colour.
        for name in STATUS_ICONS:
            with self.subTest(name):
                installed = read(os.path.join(BUILD, "share", "icons", "hicolor", "scalable", "status", name + ".svg"))
                shapes = [line for line in read(symbol_of(name)).splitlines() if 'class="ColorScheme-Text"' in line]
                self.assertTrue(shapes)
                for shape in shapes:
                    self.assertIn(shape, installed)
        self.assertTrue(os.path.isfile(os.path.join(BUILD, "share", "metainfo", f"{APP_ID}.metainfo.xml")))
        entry_path = os.path.join(BUILD, "share", "applications", f"{APP_ID}.desktop")
        entry = desktop_entry(entry_path)
        self.assertTrue(os.path.samefile(entry["Exec"], os.path.join(BUILD, "reroder")), entry["Exec"])
        checked = run(["desktop-file-validate", entry_path])
        self.assertEqual((checked.returncode, checked.stdout), (0, ""))

    def test_a_panel_recolours_the_status_icons_without_changing_their_shape(self):
        # Each way a panel draws an icon it is sent by name, in its text colour on its own colour: on the
        # panel it must look like the bundled symbol in that colour, without the outline the files carry
        # for panels that draw them as they are. GTK 3 panels (xfce4-panel) fill every shape of a
        # "-symbolic" icon and leave strokes as they are (a stroked outline would come out filled and in
        # its old colour). Qt panels that follow the colour scheme (KDE's loader, LXQt's libqtxdg)
        # recolour what the SVG marks with the scheme's classes: the symbol as text, the outline as the
        # panel's background.
        here = os.path.dirname(os.path.abspath(__file__))
        gtk, qt = os.path.join(here, "symbolic_render.py"), os.path.join(here, "qt_render.py")
        environment = {k: v for k, v in os.environ.items() if k != "QT_QPA_PLATFORMTHEME"}
        lxqt = {"QT_QPA_PLATFORMTHEME": "lxqt"}
        panels = [  # the panel, how it draws, its text colour and its own
            ("GTK 3, dark text", gtk, {}, "#202020", "#e8e8e8"),
            ("GTK 3, light text", gtk, {}, "#f0f0f0", "#2980b9"),
            ("Qt following the colour scheme (libqtxdg)", qt, lxqt, "#ffffff", "#303030"),
            ("Qt following the colour scheme, dark text", qt, lxqt, "#202020", "#f0f0f0"),
        ]
        pairs = [f"{name}={symbol_of(name)}" for name in STATUS_ICONS]
        for panel, helper, extra, text, background in panels:
            done = run(["/usr/bin/python3", helper, os.path.join(BUILD, "share", "icons"), text, background, *pairs],
                       env={**environment, **extra})
            self.assertEqual(done.returncode, 0, f"{panel}: {done.stderr}")
            self.assertEqual(len(done.stdout.splitlines()), len(STATUS_ICONS), panel)
            for line in done.stdout.splitlines():
                name, different = line.split()
                with self.subTest(panel=panel, icon=name):
                    self.assertEqual(int(different), 0, "pixels unlike the symbol in the text colour")

    def test_drawn_as_they_are_the_status_icons_read_on_any_plain_panel(self):
        # What waybar and plain Qt panels do: the file as it is, at the sizes panels ask for (waybar's
        # default is 16). The edge of the icon must read at 3:1 or better against the panel. (The files
        # as they were, grey #808080, read at 1.09:1 on waybar's default and not at all on middle grey.)
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
        panels = {"waybar's default": "#2980b9", "white": "#ffffff", "light": "#f0f0f0", "middle grey": "#808080",
                  "dark": "#202020", "black": "#000000", "saturated red": "#c01c28"}
        for name in STATUS_ICONS:
            path = os.path.join(BUILD, "share", "icons", "hicolor", "scalable", "status", name + ".svg")
            for panel, colour in panels.items():
                value = int(colour[1:], 16)
                rgb = (value >> 16, (value >> 8) & 0xFF, value & 0xFF)
                for size in (16, 22, 24, 32):
                    with self.subTest(icon=name, panel=panel, size=size):
                        picture = GdkPixbuf.Pixbuf.new_from_file_at_size(path, size, size)
                        flat = picture.composite_color_simple(size, size, GdkPixbuf.InterpType.BILINEAR, 255, size,
                                                              value, value)
                        data, stride, channels = flat.get_pixels(), flat.get_rowstride(), flat.get_n_channels()
                        # Within the outline's width (1.6 of the symbol's 24 units) and a pixel of the edge.
                        worst, edge = edge_contrast(size, size, lambda x, y: tuple(data[y * stride + x * channels:y * stride + x * channels + 3]),
                                                    rgb, reach=round(size * 1.6 / 24) + 1)
                        self.assertGreater(edge, 0, "nothing drawn")
                        self.assertGreaterEqual(worst, 3.0)

    def test_the_debian_package_lists_every_file_and_its_dependencies(self):
        done = run(["cpack", "-G", "DEB", "-B", self.prefix, "--config", os.path.join(BUILD, "CPackConfig.cmake")])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        packages = [f for f in os.listdir(self.prefix) if f.endswith(".deb")]
        self.assertEqual(len(packages), 1, packages)
        package = os.path.join(self.prefix, packages[0])

        listing = run(["dpkg-deb", "-c", package])
        self.assertEqual(listing.returncode, 0, listing.stderr)
        # The last column of each line: "./usr/bin/reroder".
        listed = {line.split()[-1].lstrip(".") for line in listing.stdout.splitlines()}
        # Under the /usr prefix, except the autostart entry: desktops read it from /etc.
        for relative in expected_files():
            self.assertIn(("/" if relative.startswith("etc/") else "/usr/") + relative, listed)

        fields = {name: run(["dpkg-deb", "-f", package, name]).stdout.strip()
                  for name in ("Package", "Version", "Depends")}
        self.assertEqual((fields["Package"], fields["Version"]), ("reroder", VERSION))
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        for library in ("libpulse0", "libpipewire-0.3-0", "libqt6widgets6", "libqt6dbus6", "libqt6svg6", "libxcb1",
                        "libxcb-res0"):
            self.assertIn(library, depends)
        control = os.path.join(self.prefix, "control")
        self.assertEqual(run(["dpkg-deb", "-e", package, control]).returncode, 0)
        self.assertEqual(read(os.path.join(control, "conffiles")).split(), [f"/etc/xdg/autostart/{APP_ID}.desktop"])

        # Debian's own checker finds neither an error nor a warning (notes and hints may stay).
        checked = run(["lintian", "--fail-on", "error,warning", package])
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual([line for line in checked.stdout.splitlines() if line[:2] in ("E:", "W:")], [])
        unpacked = os.path.join(self.prefix, "unpacked")
        self.assertEqual(run(["dpkg-deb", "-x", package, unpacked]).returncode, 0)
        self.assertNotIn("not stripped", run(["file", os.path.join(unpacked, "usr/bin/reroder")]).stdout)

    def test_the_rpm_lists_every_file(self):
        done = run(["cpack", "-G", "RPM", "-B", self.prefix, "--config", os.path.join(BUILD, "CPackConfig.cmake")])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        packages = [f for f in os.listdir(self.prefix) if f.endswith(".rpm")]
        self.assertEqual(len(packages), 1, packages)
        package = os.path.join(self.prefix, packages[0])
        query = run(["rpm", "-qlp", package])
        self.assertEqual(query.returncode, 0, query.stderr)
        listed = set(query.stdout.split())
        for relative in expected_files():
            self.assertIn(("/" if relative.startswith("etc/") else "/usr/") + relative, listed)
        # Nothing of the system's own folders is claimed, which would clash with its packages.
        self.assertEqual({p for p in listed if p != "/usr/share/doc/reroder" and not p.startswith("/usr/lib/.build-id")},
                         {("/" if r.startswith("etc/") else "/usr/") + r for r in expected_files()} |
                         {"/usr/share/gnome-shell/extensions/" + uuid for uuid in EXTENSIONS})
        fields = run(["rpm", "-qp", "--queryformat", "%{NAME} %{VERSION}", package]).stdout
        self.assertEqual(fields, f"reroder {VERSION}")
        self.assertEqual(run(["rpm", "-qcp", package]).stdout.split(), [f"/etc/xdg/autostart/{APP_ID}.desktop"])
        requires = run(["rpm", "-qRp", package]).stdout
        for library in ("libpulse.so.0", "libpipewire-0.3.so.0", "libQt6Widgets.so.6", "libxcb-res.so.0", "qt6-qtsvg"):
            self.assertIn(library, requires)


if __name__ == "__main__":
    BUILD, SOURCE, APP_ID, VERSION = sys.argv[1:5]
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
