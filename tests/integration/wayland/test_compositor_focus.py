"""Each compositor's focus source (through focus_probe) against the real compositor: kwin_wayland and
gnome-shell, each with XWayland, on a private session bus, with native Wayland and X11 stand-in windows.

Run: test_compositor_focus.py PROBE X11_GAME_DIR BUILD_DIR [unittest arguments]
"""

import os
import subprocess
import sys
import tempfile
import unittest

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from compositors import GnomeDesktop, KWinDesktop  # noqa: E402
from desktop import wait_until  # noqa: E402

PROBE = X11_GAMES = BUILD = None
TIMEOUT = 20
FOCUS_PATH = "/org/reroder/Reroder/Focus"
SHELL_FOCUS_PATH = "/org/reroder/Reroder/ShellFocus"


class Probe:
    def __init__(self, desk, kind):
        self.read_end, self._feed = os.pipe()
        self.app = desk.start_app([PROBE, kind], stdin=self.read_end)
        os.close(self.read_end)
        self.bus_name = self.app.wait_for_line(r"^bus (\S+)$", TIMEOUT).group(1)

    def reports(self):
        return [line for line in self.app.lines if line.startswith("pid ")]

    def wait_for(self, pid, what):
        """Waits until the latest report names pid (None: no window)."""
        wanted = f"pid {pid if pid is not None else 'none'}"
        wait_until(lambda: self.reports() and self.reports()[-1] == wanted, TIMEOUT, what=what)

    def end(self):
        os.close(self._feed)
        return self.app.wait_exit(TIMEOUT)


class FocusCases:
    """What both sources must do; each test class starts its compositor."""

    def x11_window(self, name):
        app = self.desk.start_app([os.path.join(X11_GAMES, name), "--title", f"X11 {name}"])
        app.wait_for_line(r"^window \d+$", TIMEOUT)
        return app

    def test_follows_native_and_xwayland_windows(self):
        probe = Probe(self.desk, self.kind)
        game = self.desk.start_wayland_window("java")
        probe.wait_for(game.pid, "the native game reported")
        other = self.desk.start_wayland_window("editor")
        probe.wait_for(other.pid, "another native window reported")
        game.raise_()
        probe.wait_for(game.pid, "the native game reported again")
        x11 = self.x11_window("editor")
        probe.wait_for(x11.pid, "the XWayland window reported")
        game.raise_()
        probe.wait_for(game.pid, "the native game reported after the XWayland window")
        self.assertEqual(probe.end(), 0)


class KWinFocusTest(FocusCases, unittest.TestCase):
    kind = "kwin"

    def setUp(self):
        self.desk = KWinDesktop()
        self.addCleanup(self.desk.close)
        self.desk.__enter__()

    def test_refuses_reports_from_anyone_but_kwin(self):
        probe = Probe(self.desk, self.kind)
        game = self.desk.start_wayland_window("java")
        probe.wait_for(game.pid, "the game reported")
        target = self.desk.bus.get_object(probe.bus_name, FOCUS_PATH, introspect=False)
        with self.assertRaises(dbus.DBusException) as refused:
            target.Report(dbus.Int32(os.getpid()), dbus_interface="org.reroder.Reroder.Focus")
        self.assertEqual(refused.exception.get_dbus_name(), "org.freedesktop.DBus.Error.AccessDenied")
        self.assertEqual(probe.reports()[-1], f"pid {game.pid}")

    def test_the_script_is_unloaded_at_the_end_and_loaded_again_after_a_restart(self):
        before = self.desk.script_ids()
        probe = Probe(self.desk, self.kind)
        wait_until(lambda: len(self.desk.script_ids()) == len(before) + 1, TIMEOUT, what="the script loaded")

        self.desk.restart_compositor()
        probe.wait_for(None, "no window while KWin is away")
        game = self.desk.start_wayland_window("java")
        probe.wait_for(game.pid, "the game reported by the restarted KWin")
        self.assertEqual(len(self.desk.script_ids()), len(before) + 1)

        self.assertEqual(probe.end(), 0)
        self.assertEqual(self.desk.script_ids(), before)
        # Nothing of the script is left in the runtime folder.
        self.assertEqual([f for f in os.listdir(self.desk.path("run")) if f.startswith("reroder-kwin-")], [])


class GnomeShellFocusTest(FocusCases, unittest.TestCase):
    kind = "gnome"

    @classmethod
    def setUpClass(cls):
        # The extension as an install puts it, in a private prefix.
        cls.prefix = tempfile.mkdtemp(prefix="reroder-gnome-")
        subprocess.run(["cmake", "--install", BUILD, "--prefix", cls.prefix], check=True, capture_output=True,
                       timeout=120)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["rm", "-rf", cls.prefix], check=True)

    def setUp(self):
        self.desk = GnomeDesktop(extensions=[os.path.join(self.prefix, "share")])
        self.addCleanup(self.desk.close)
        self.desk.__enter__()

    def test_takes_the_signal_only_from_the_shell(self):
        probe = Probe(self.desk, self.kind)
        game = self.desk.start_wayland_window("java")
        probe.wait_for(game.pid, "the game reported")
        forged = dbus.lowlevel.SignalMessage(SHELL_FOCUS_PATH, "org.reroder.Reroder.ShellFocus", "FocusChanged")
        forged.append(dbus.Int32(os.getpid()))
        self.desk.bus.send_message(forged)
        # The next report is the shell's, not the forged one.
        other = self.desk.start_wayland_window("editor")
        probe.wait_for(other.pid, "the other window reported")
        self.assertNotIn(f"pid {os.getpid()}", probe.reports())

    def test_an_extension_turned_off_leaves_no_window_in_front(self):
        probe = Probe(self.desk, self.kind)
        game = self.desk.start_wayland_window("java")
        probe.wait_for(game.pid, "the game reported")
        shell = self.desk.bus.get_object("org.gnome.Shell", "/org/gnome/Shell", introspect=False)
        shell.DisableExtension("focus-legacy@reroder.org", dbus_interface="org.gnome.Shell.Extensions")
        probe.wait_for(None, "no window once the extension is off")

    def test_without_the_extension_says_how_to_enable_it_once(self):
        self.desk.close()
        self.desk = GnomeDesktop()
        self.addCleanup(self.desk.close)
        self.desk.__enter__()
        probe = Probe(self.desk, self.kind)
        missing = probe.app.wait_for_line(r"^missing (.*)$", TIMEOUT).group(1)
        self.assertIn('gnome-extensions enable focus-legacy@reroder.org"', missing)
        self.desk.restart_compositor()
        self.x11_window("editor")
        probe.wait_for(None, "still nothing reported")
        self.assertEqual(sum(line.startswith("missing ") for line in probe.app.lines), 1)
        self.assertEqual(probe.end(), 0)


if __name__ == "__main__":
    PROBE, X11_GAMES, BUILD = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
