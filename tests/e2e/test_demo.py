"""The demo entry, started as ./run starts it on a machine without a desktop: it shows datagrams
arriving within a few seconds, their count dropping to 0 while it puts another window in front of the
game and coming back with the game, and, on SIGINT, stops everything it started and exits 0.

Run: test_demo.py BINARY GAME_DIR [unittest arguments]. Uses port 3520: run it alone.
"""

import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
sys.path.insert(0, SUPPORT)
from audio import process_gone, wait_until  # noqa: E402

BINARY = GAME_DIR = None


REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class DemoTest(unittest.TestCase):
    # How long the demo may take to get going: the demo entry starts at once.
    START_TIMEOUT = 20
    # How long the demo keeps the game, then the editor, in front (its default).
    SWITCH_SECONDS = 8

    def command(self):
        return ["/usr/bin/python3", os.path.join(SUPPORT, "demo.py"), "--binary", BINARY, "--game-dir", GAME_DIR]

    def setUp(self):
        # What a shell without a desktop has: no display, no session bus, no sound server named.
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS")}
        self.demo = subprocess.Popen(self.command(), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.addCleanup(self.kill_leftovers)
        self.lines = []
        self.pending = b""

    def kill_leftovers(self):
        if self.demo.poll() is None:
            # A failed test leaves the demo running: SIGINT lets it stop what it started (sound
            # server, X server, bus, windows, Reroder); SIGKILL would leave all of those behind.
            self.demo.send_signal(signal.SIGINT)
            try:
                self.demo.wait(15)
            except subprocess.TimeoutExpired:
                self.demo.kill()
                self.demo.wait(10)
        self.demo.stdout.close()

    def read_until(self, pattern, timeout, since=None):
        """Collects the demo's lines until one matches; that match. With since, the lines already
        collected from that index on count too (for lines from different sources, in any order)."""
        regex = re.compile(pattern)
        for line in self.lines[since if since is not None else len(self.lines):]:
            match = regex.search(line)
            if match:
                return match
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.pending:
                raw, self.pending = self.pending.split(b"\n", 1)
                line = raw.decode(errors="replace")
                self.lines.append(line)
                match = regex.search(line)
                if match:
                    return match
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.demo.stdout], [], [], left)[0]:
                self.fail(f"no line matching {pattern!r} within {timeout} s; got {self.lines!r}")
            chunk = os.read(self.demo.stdout.fileno(), 4096)
            if not chunk:
                self.fail(f"the demo ended (status {self.demo.wait(5)}) before {pattern!r}; got {self.lines!r}")
            self.pending += chunk

    def test_shows_the_relay_and_stops_cleanly_on_sigint(self):
        self.read_until(r"^Demo mode: no display", 10)
        self.assertTrue(self.lines[0].startswith("Demo mode: "), self.lines)
        started = self.read_until(r"^demo: running ([\d, ]+) \(", self.START_TIMEOUT)
        pids = [int(p) for p in started.group(1).split(", ")]
        self.assertGreaterEqual(len(pids), 6, "sound server, X server, bus, watcher, window manager, game, reroder")
        running = len(self.lines)
        # The voice chat's reports, Reroder's lines and the tray's come from separate sources.
        self.read_until(r"^voice chat: [1-9]\d* datagrams, all 2048 bytes, level -\d", 10, since=running)
        self.read_until(r"^tray: Status: Sending Audio to RudidUror\.\.\.$", 10, since=running)
        # The icon is named in words: the tone's bursts and pauses show both.
        self.read_until(r"^tray: icon: speaking$", 10, since=running)
        self.read_until(r"^tray: icon: sending$", 10, since=running)

        # The game goes behind another window: nothing arrives, and the tray says why; then back.
        away = self.read_until(r"^demo: a stand-in editor is in front of the game", self.SWITCH_SECONDS + 5, since=running)
        away_line = self.lines.index(away.string)
        self.read_until(r"^voice chat: 0 datagrams$", 5, since=away_line)
        self.read_until(r"^tray: Status: Minecraft not in focus$", 5, since=away_line)
        back = self.read_until(r"^demo: the stand-in game is in front again", self.SWITCH_SECONDS + 5, since=away_line)
        back_line = self.lines.index(back.string)
        self.read_until(r"^voice chat: [1-9]\d* datagrams, all 2048 bytes", 5, since=back_line)
        self.read_until(r"^tray: Status: Sending Audio to RudidUror\.\.\.$", 5, since=back_line)
        self.read_until(r"^tray: icon: (sending|speaking)$", 5, since=back_line)

        self.demo.send_signal(signal.SIGINT)
        self.read_until(r"^demo: stopped$", 20)
        # Every line whole: none holds the start of another.
        mixed = [line for line in self.lines if re.search(r".(tray|voice chat|reroder|demo): ", line)]
        self.assertEqual(mixed, [])
        # What it says the icon shows agrees with the status line it said last.
        agreeing = {"Status: Sending Audio to RudidUror...": ("sending", "speaking"),
                    "Status: Minecraft not in focus": ("not in focus",)}
        status, contradicting = None, []
        for line in self.lines:
            if line.startswith("tray: Status: "):
                status = line[len("tray: "):]
            elif line.startswith("tray: icon: ") and status in agreeing:
                if line[len("tray: icon: "):] not in agreeing[status]:
                    contradicting.append((status, line))
        self.assertEqual(contradicting, [])
        self.assertEqual(self.demo.wait(10), 0)
        left = [pid for pid in pids if not wait_until(lambda pid=pid: process_gone(pid), 5)]
        self.assertEqual(left, [], "processes the demo started are still running")


class RunScriptTest(DemoTest):
    """./run itself, as a user without a desktop types it: it detects that, builds and starts the demo."""

    # ./run installs what is missing and builds the program and stand-ins first.
    START_TIMEOUT = 900

    def command(self):
        return [os.path.join(REPO, "run")]


if __name__ == "__main__":
    BINARY, GAME_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
