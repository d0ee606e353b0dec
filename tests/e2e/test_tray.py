"""The real binary on a private desktop (Xvfb, private session bus, tray watcher stand-in): its tray
item, menu, start-up presentation, support link and the ways it ends.

Run: test_tray.py BINARY VERSION SUPPORT_HOST [unittest arguments]
"""

import fcntl
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import dbus
import dbus.bus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from audio import PulseAudioServer  # noqa: E402
from desktop import Desktop, wait_until  # noqa: E402
from syscalls import socket_calls  # noqa: E402

BINARY = VERSION = SUPPORT_HOST = None
SUPPORT_PATH = "/support/article/49.resolve-microphone-voice-chat-issues-on-macos"
START_TIMEOUT = 15


def pixel(pixmap, x, y):
    """(alpha, red, green, blue) at x, y of an IconPixmap entry, in 24-unit icon coordinates."""
    width, height, data = pixmap
    px, py = int(x * width / 24), int(y * height / 24)
    offset = (py * width + px) * 4
    return tuple(data[offset:offset + 4])


def largest(pixmaps):
    return max(pixmaps, key=lambda p: p[0] * p[1])


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.desk = Desktop()
        # Through self, so a desktop that a test replaces is closed too; registered before the start,
        # so a half-started desktop is closed as well.
        self.addCleanup(lambda: self.desk.close())
        self.desk.__enter__()

    def start(self):
        app = self.desk.start_app([BINARY])
        item = self.desk.wait_for_item(START_TIMEOUT)
        return app, item

    def wait_for_status(self, item, text):
        return wait_until(lambda: text in "\n".join(item.tooltip()), START_TIMEOUT, what=f"tooltip with {text!r}")

    def test_menu_has_the_five_items_in_order(self):
        _app, item = self.start()
        self.wait_for_status(item, "Status: Minecraft not in focus")
        menu = item.menu()
        expected = [  # title, enabled, has a submenu
            ("Status: Minecraft not in focus", False, False),
            ("Choose Input Source", True, True),
            ("More Info", True, False),
            ("Version: " + VERSION, False, False),
            ("Quit", True, False),
        ]
        self.assertEqual([(c.title, c.enabled, c.has_submenu) for c in menu.children], expected)
        for child in menu.children:
            self.assertTrue(child.visible, child)
            self.assertNotIn("shortcut", child.props, child)
            self.assertNotEqual(child.props.get("type"), "separator", child)
        with_icons = [c.title for c in menu.children if "icon-data" in c.props or "icon-name" in c.props]
        self.assertEqual(with_icons, ["Choose Input Source", "More Info"])

    def test_presents_the_not_in_focus_status(self):
        # The bundled pictures, whatever icons the machine has installed: no data folder but the
        # desktop's own (empty) one, so no theme offers a name.
        self.desk.start_app([BINARY], env={"XDG_DATA_DIRS": self.desk.path("data")})
        item = self.desk.wait_for_item(START_TIMEOUT)
        self.wait_for_status(item, "Status: Minecraft not in focus")
        self.assertEqual(str(item.properties()["IconName"]), "")
        image = largest(item.icon_pixmaps())
        self.assertGreaterEqual(image[0], 16)
        # The bundled mic.slash: grey strokes only (the start emoji is yellow), the slash's ends drawn,
        # the capsule hollow (mic.slash.fill would be solid there).
        width, height, data = image
        opaque = [tuple(data[i:i + 4]) for i in range(0, len(data), 4) if data[i] > 128]
        self.assertTrue(opaque)
        self.assertTrue(all(abs(r - g) < 8 and abs(g - b) < 8 for _a, r, g, b in opaque))
        self.assertGreater(pixel(image, 4.5, 4.5)[0], 128)
        self.assertGreater(pixel(image, 19.5, 19.5)[0], 128)
        self.assertLess(pixel(image, 12, 8)[0], 64)

    def test_names_the_icons_it_finds_installed(self):
        # The build tree lays out the icons as an install does; found there, the item names them, so a
        # panel can look them up (and recolour them) itself.
        share = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "share")
        app = self.desk.start_app([BINARY], env={"XDG_DATA_DIRS": f"{share}:/usr/share"})
        item = self.desk.wait_for_item(START_TIMEOUT)
        self.wait_for_status(item, "Status: Minecraft not in focus")
        name = wait_until(lambda: str(item.properties()["IconName"]), 5, what="an icon name")
        self.assertEqual(name, "reroder-mic-slash-symbolic")
        self.assertTrue(app.running())

    def test_sends_the_panel_nothing_while_nothing_changes(self):
        # The status is presented again on every 1 s check; a panel that is told of each one re-reads
        # the item or the menu every second.
        _app, item = self.start()
        self.wait_for_status(item, "Status: Minecraft not in focus")
        received = self.desk.record_signals(None, None)
        # Absence has no condition to wait for: a window of three and a half checks.
        self.desk.dispatch_for(3.5)
        from_item = [(kw.get("path"), kw.get("member"), args) for args, kw in received
                     if kw.get("sender") == item.service]
        self.assertEqual(from_item, [])

    def test_more_info_hands_the_support_article_to_the_desktop(self):
        _app, item = self.start()
        self.wait_for_status(item, "Status: Minecraft not in focus")
        before = [c.title for c in item.menu().children]
        item.click(item.menu().find("More Info").id)
        urls = wait_until(self.desk.opened_urls, 10, what="xdg-open called")
        self.assertEqual(urls, [f"https://{SUPPORT_HOST}{SUPPORT_PATH}"])
        self.assertEqual([c.title for c in item.menu().children], before)

    def test_every_way_to_end_runs_the_shut_down_and_exits_0(self):
        # The link's "cancelled" line is written by the shut-down, after start-up opened it.
        ways = {
            "Quit": lambda app, item: item.click(item.menu().find("Quit").id),
            "SIGTERM": lambda app, item: app.signal(signal.SIGTERM),
            "SIGINT": lambda app, item: app.signal(signal.SIGINT),
        }
        for name, end in ways.items():
            with self.subTest(name):
                app, item = self.start()
                app.wait_for_line(r"^Socket State: Ready$", START_TIMEOUT)
                end(app, item)
                self.assertEqual(app.wait_exit(10), 0)
                self.assertEqual(app.lines[-1], "cancelled")
                wait_until(lambda: not self.desk.items(), 10, what="item gone from the watcher")

    def test_waits_for_a_tray_host_that_starts_later(self):
        self.desk.close()
        self.desk = Desktop(watcher=False)
        self.desk.__enter__()
        app = self.desk.start_app([BINARY])
        # Start-up (and its first presentation) is done before the tray host exists.
        app.wait_for_line(r"^Socket State: Ready$", START_TIMEOUT)
        self.desk.start_watcher()
        item = self.desk.wait_for_item(START_TIMEOUT)
        self.wait_for_status(item, "Status: Minecraft not in focus")
        self.assertEqual(len(item.menu().children), 5)
        self.assertTrue(item.icon_pixmaps() or str(item.properties()["IconName"]))

    def test_starts_without_a_tray_warning(self):
        app, item = self.start()
        self.wait_for_status(item, "Status: Minecraft not in focus")
        self.assertEqual(str(item.properties()["Title"]), "Reroder")
        self.assertEqual(item.tooltip()[0].splitlines()[0], "Reroder")
        app.stop()
        with open(app._log.name, errors="replace") as log:
            self.assertNotIn("QSystemTrayIcon", log.read())


class CommandLineTest(unittest.TestCase):
    def test_answers_and_exits_before_opening_anything(self):
        # On a desktop where a start would reach the display, the bus and the tray host: none of them
        # (nor the sound server or the voice chat's socket) may be touched.
        # Help and version are the output asked for, on standard output; a usage error goes to
        # standard error and leaves standard output empty, so `reroder --frob | ...` reads nothing.
        cases = {  # arguments: exit status, the whole of standard output, the whole of standard error
            ("--help",): (0, r"^Usage: \S*reroder \[options\]\n(.*\n)*.*--help.*\n.*--version.*\n$", r"^$"),
            ("-h",): (0, r"^Usage: \S*reroder \[options\]\n", r"^$"),
            ("--version",): (0, rf"^reroder {re.escape(VERSION)}\n$", r"^$"),
            ("--frob",): (2, r"^$", r"^Unknown option 'frob'\.[^\n]*--help[^\n]*\n$"),
            ("--frob", "--help"): (2, r"^$", r"^Unknown option 'frob'\.[^\n]*\n$"),
            ("extra",): (2, r"^$", r"^Unexpected argument 'extra'\.[^\n]*\n$"),
        }
        with Desktop() as desk:
            for arguments, (status, output, errors) in cases.items():
                with self.subTest(arguments):
                    done, calls = socket_calls([BINARY, *arguments], desk.env(), timeout=20)
                    self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                    self.assertRegex(done.stdout, output)
                    self.assertRegex(done.stderr, errors)
                    self.assertEqual(calls, [], "made a socket or a connection")
            self.assertEqual(desk.items(), [])


NO_TRAY_LINE = r"^No system tray found yet: Reroder keeps running"


class LateTrayTest(unittest.TestCase):
    """No tray at all for the first 6 s, then one kind of tray: the item goes to it, and the missing
    tray was reported once on standard output and once as a desktop notification."""

    def setUp(self):
        self.desk = Desktop(watcher=False, notifications=True)
        self.addCleanup(self.desk.close)
        self.desk.__enter__()
        self.started = time.monotonic()
        self.app = self.desk.start_app([BINARY])
        self.app.wait_for_line(NO_TRAY_LINE, START_TIMEOUT)
        # The scenario itself: the tray stays away for 6 s.
        time.sleep(max(0.0, 6.0 - (time.monotonic() - self.started)))

    def assert_reported_once(self):
        self.assertEqual(len([line for line in self.app.lines if re.search(NO_TRAY_LINE, line)]), 1, self.app.lines)
        notes = self.desk.notifications()
        self.assertEqual(len(notes), 1, notes)
        self.assertEqual(notes[0]["app_name"], "Reroder")
        self.assertIn("tray", notes[0]["body"])

    def test_a_status_notifier_host_that_comes_late_gets_the_item(self):
        self.desk.start_watcher()
        item = self.desk.wait_for_item(START_TIMEOUT)
        wait_until(lambda: "Status: Minecraft not in focus" in "\n".join(item.tooltip()), START_TIMEOUT,
                   what="the status in the tooltip")
        self.assertEqual(len(item.menu().children), 5)
        self.assertTrue(item.icon_pixmaps() or str(item.properties()["IconName"]))
        self.assert_reported_once()

    def test_an_xembed_tray_that_comes_late_gets_the_item(self):
        self.desk.start_xembed_tray()
        wait_until(lambda: self.desk.docked_windows(self.app.pid), START_TIMEOUT, what="the icon docked in trayer")
        self.assert_reported_once()


class NoTrayNoticeTest(unittest.TestCase):
    """No tray at all: the notice says how to get one, as a line and a notification whose actions quit
    Reroder or turn the notification off for later starts."""

    ACTIONS = ["quit", "Quit Reroder", "never", "Don't Show Again"]

    def start(self, notifications, desktop="GNOME"):
        desk = Desktop(watcher=False, notifications=notifications)
        self.addCleanup(desk.close)
        desk.__enter__()
        return desk, self.start_app(desk, desktop)

    def start_app(self, desk, desktop="GNOME"):
        app = desk.start_app([BINARY], env={"XDG_CURRENT_DESKTOP": desktop})
        self.addCleanup(app.stop)
        app.wait_for_line(NO_TRAY_LINE, START_TIMEOUT)
        return app

    def test_names_the_desktops_way_to_a_tray_where_the_server_takes_it(self):
        cases = {  # the notification server, the desktop: the actions offered, a word of the advice
            "running, with actions": (True, "ubuntu:GNOME", self.ACTIONS, "AppIndicator extension"),
            # GNOME Shell's own server may be only activatable when Reroder starts at login.
            "started by the bus": ("activatable", "GNOME", self.ACTIONS, "AppIndicator extension"),
            "without actions": ("no-actions", "XFCE", [], "Status Tray plugin"),
            "an unknown desktop": (True, "", self.ACTIONS, "a panel with a system tray"),
        }
        for name, (notifications, desktop, actions, advice) in cases.items():
            with self.subTest(name):
                desk, app = self.start(notifications, desktop)
                notes = wait_until(desk.notifications, 10, what="the notification")
                self.assertEqual(len(notes), 1, notes)
                self.assertEqual((notes[0]["app_name"], notes[0]["actions"]), ("Reroder", actions))
                self.assertEqual(notes[0]["hints"].get("desktop-entry"), "org.reroder.Reroder")
                self.assertIn(advice, notes[0]["body"])
                # The line says the same.
                line = next(line for line in app.lines if re.search(NO_TRAY_LINE, line))
                self.assertIn(advice, line)

    def test_quit_in_the_notification_ends_reroder_through_its_shut_down(self):
        desk, app = self.start(True)
        notes = wait_until(desk.notifications, 10, what="the notification")
        app.wait_for_line(r"^Socket State: Ready$", START_TIMEOUT)
        desk.invoke_notification_action(notes[0]["id"], "quit")
        self.assertEqual(app.wait_exit(10), 0)
        self.assertEqual(app.lines[-1], "cancelled")

    def test_dont_show_again_is_kept_and_the_next_start_sends_no_notification(self):
        desk, app = self.start(True)
        settings = os.path.join(desk.path("config"), "reroder", "reroder.ini")
        os.makedirs(os.path.dirname(settings))
        with open(settings, "w") as out:
            out.write("[General]\nlastAudioInputUid=mic_b\n")
        notes = wait_until(desk.notifications, 10, what="the notification")
        lines = len(app.lines)
        desk.invoke_notification_action(notes[0]["id"], "never")
        app.wait_for_line(r"^The notification that no tray was found is turned off", 5, start=lines)
        with open(settings) as stored:
            # The choice of microphone stays beside it.
            self.assertEqual(sorted(stored.read().split()),
                             ["[General]", "lastAudioInputUid=mic_b", "showNoTrayNotice=false"])
        self.assertTrue(app.running())
        self.assertEqual(app.stop(), 0)

        # The next start still says it in a line, and how to have the notification back.
        again = self.start_app(desk)
        line = next(line for line in again.lines if re.search(NO_TRAY_LINE, line))
        self.assertIn("showNoTrayNotice=false", line)
        self.assertEqual(again.stop(), 0)
        # It asked nothing of the server, which had answered the first start at once.
        self.assertEqual(len(desk.notifications()), 1)


class SecondStartTest(unittest.TestCase):
    """A second start in the session (from the application menu, with no terminal to read its line)
    makes the running instance answer with a notification of its state, and exits 1. The lock decides
    which instance runs; the bus name is only where the second start finds the first."""

    def setUp(self):
        self.desk = Desktop(notifications=True)
        self.addCleanup(self.desk.close)
        self.desk.__enter__()

    def second_start(self):
        done = subprocess.run([BINARY], env=self.desk.env(), capture_output=True, text=True, timeout=20)
        self.assertEqual((done.returncode, done.stdout), (1, "Reroder is already running\n"), done.stderr)

    def test_the_running_instance_answers_with_its_state(self):
        first = self.desk.start_app([BINARY])
        self.addCleanup(first.stop)
        item = self.desk.wait_for_item(START_TIMEOUT)
        wait_until(lambda: item.menu().children[0].title == "Status: Minecraft not in focus", START_TIMEOUT,
                   what="the status line")
        self.second_start()
        notes = wait_until(self.desk.notifications, 10, what="the running instance's notification")
        self.assertEqual([(n["app_name"], n["summary"]) for n in notes], [("Reroder", "Reroder is already running")])
        self.assertEqual(notes[0]["body"].splitlines(), ["Status: Minecraft not in focus", "Its icon is in the tray."])
        self.assertTrue(first.running())

    def test_the_lock_decides_whoever_holds_the_name(self):
        # The lock held by something else without the name: refused, and nobody answers.
        os.makedirs(self.desk.path("run"), exist_ok=True)
        with open(os.path.join(self.desk.path("run"), "org.reroder.Reroder.lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            self.second_start()
        # The name held by something else without the lock: Reroder runs all the same, and says why
        # it cannot be answered.
        holder = dbus.bus.BusConnection(self.desk.bus_address)
        self.addCleanup(holder.close)
        holder.request_name("org.reroder.Reroder", dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        app = self.desk.start_app([BINARY])
        self.addCleanup(app.stop)
        app.wait_for_line(r"^Cannot take the name org\.reroder\.Reroder on the session bus: ", START_TIMEOUT)
        self.desk.wait_for_item(START_TIMEOUT)
        self.assertEqual(self.desk.notifications(), [])


def unescape_dbusmenu(label):
    """What a dbusmenu panel shows for a label: "__" is one "_", a single "_" marks the next character
    as the mnemonic. Returns (text, positions of the mnemonic characters)."""
    text, mnemonics, i = [], [], 0
    while i < len(label):
        if label[i] == "_" and i + 1 < len(label):
            if label[i + 1] != "_":
                mnemonics.append(len(text))
            text.append(label[i + 1])
            i += 2
        else:
            text.append(label[i])
            i += 1
    return "".join(text), mnemonics


class DeviceNamesTest(unittest.TestCase):
    """Device names from the sound server reach a StatusNotifier panel as they are."""

    NAMES = {  # source name: (description, what the menu shows)
        "plain": ("Plain Mic", "Plain Mic (Default)"),
        "ampersand": ("Mic & Co", "Mic & Co"),
        "underscore": ("under_score", "under_score"),
        "double": ("two__under", "two__under"),
        "rtl": ("\u200f\u05de\u05d9\u05e7 Mic", "\u200f\u05de\u05d9\u05e7 Mic"),
        # A line break cannot be shown in one line: it becomes U+FFFD.
        "linebreak": ("Line\nbreak", "Line\ufffdbreak"),
    }
    LONG = "L" * 10240

    def test_the_exported_labels_show_the_names(self):
        microphones = [(name, description) for name, (description, _) in self.NAMES.items()]
        microphones.append(("long", self.LONG))
        with PulseAudioServer(microphones, default="plain") as server, Desktop() as desk:
            app = desk.start_app([BINARY], env=server.env)
            item = desk.wait_for_item(START_TIMEOUT)

            def devices():
                node = item.menu().find("Choose Input Source")
                return node.children if node and len(node.children) == len(microphones) else None

            entries = wait_until(devices, START_TIMEOUT, what="every microphone in the submenu")
            labels = [str(entry.props.get("label", "")) for entry in entries]
            short = [label[:60] for label in labels]
            for name, (_description, shown) in self.NAMES.items():
                with self.subTest(name):
                    matching = [label for label in labels if unescape_dbusmenu(label)[0] == shown]
                    self.assertEqual(len(matching), 1, short)
                    # A mnemonic, where Qt's export needs one, marks the first character only.
                    self.assertIn(unescape_dbusmenu(matching[0])[1], ([], [0]))
            with self.subTest("10 KB"):
                long_entries = [entry for entry in entries if unescape_dbusmenu(entry.label)[0].startswith("LLLL")]
                self.assertEqual(len(long_entries), 1, short)
                shown = unescape_dbusmenu(long_entries[0].label)[0]
                # Cut for display, the choice stays the whole device.
                self.assertLessEqual(len(shown), 100)
                self.assertTrue(shown.endswith("\u2026"), shown[-5:])
                item.click(long_entries[0].id)
                selected = app.wait_for_line(r"^Selecting (L+) ", START_TIMEOUT)
                self.assertEqual(selected.group(1), self.LONG)


class NoDisplayTest(unittest.TestCase):
    def test_says_so_in_one_line_and_fails(self):
        base = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        runtime = tempfile.mkdtemp(prefix="reroder-runtime-")
        self.addCleanup(shutil.rmtree, runtime, True)
        # What a crashed compositor leaves behind: its socket file, with nobody listening.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as left:
            left.bind(os.path.join(runtime, "wayland-left"))
        cases = {
            "no display variable": ({}, "DISPLAY"),
            "display that does not answer": ({"DISPLAY": ":93"}, ":93"),
            "Wayland display without a socket": ({"WAYLAND_DISPLAY": "wayland-93", "XDG_RUNTIME_DIR": runtime},
                                                 "wayland-93"),
            "Wayland socket nobody listens on": ({"WAYLAND_DISPLAY": "wayland-left", "XDG_RUNTIME_DIR": runtime},
                                                 "wayland-left"),
        }
        for name, (extra, mentioned) in cases.items():
            with self.subTest(name):
                done = subprocess.run([BINARY], env={**base, **extra}, capture_output=True, text=True, timeout=20)
                self.assertNotEqual(done.returncode, 0)
                self.assertGreater(done.returncode, 0, "ended by a signal, not by an exit")
                lines = done.stdout.splitlines()
                self.assertEqual(len(lines), 1, done.stdout)
                self.assertIn(mentioned, lines[0])


if __name__ == "__main__":
    BINARY, VERSION, SUPPORT_HOST = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:])
