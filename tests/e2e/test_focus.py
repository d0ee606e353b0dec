"""The real binary on the real stack (a private PulseAudio with a FIFO microphone, Xvfb with openbox and
the stand-in `java` and `editor` windows, a private session bus with the tray watcher, the voice-chat
stand-in on 127.0.0.1:3520), started with its status timer held back for an hour, which only a test
build allows: whatever follows a focus change can then only come from the desktop's notification.

Run: test_focus.py BINARY GAME_DIR [unittest arguments]. Uses port 3520: run it alone.
"""

import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from audio import FifoWriter, PulseAudioServer, random_pattern  # noqa: E402
from desktop import Desktop, TrayItem, wait_until  # noqa: E402
from voicechat import VoiceChat  # noqa: E402

BINARY = GAME_DIR = None
PORT = 3520
START_TIMEOUT = 15
NOT_IN_FOCUS = "Status: Minecraft not in focus"
# Far beyond the test's length: no status tick comes while it runs.
TIMER_DELAY_MS = 3600 * 1000
# The status timer's interval in a normal run: the latest a tick could have stopped capture.
TICK = 1.0


class FocusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sound = PulseAudioServer([("mic_a", "Microphone A")])
        cls.addClassCleanup(cls.sound.close)
        cls.sound.start()
        cls.desk = Desktop(openbox=True)
        cls.addClassCleanup(cls.desk.close)
        cls.desk.__enter__()
        cls.receiver = VoiceChat(PORT)
        cls.addClassCleanup(cls.receiver.close)
        cls.writer = FifoWriter(cls.sound.fifo_path("mic_a"), random_pattern(1))
        cls.writer.start()
        cls.addClassCleanup(cls.writer.stop)
        cls.windows = {}
        for name in ("editor", "java"):
            window = cls.desk.start_app([os.path.join(GAME_DIR, name), "--title", f"stand-in {name}"])
            cls.windows[name] = int(window.wait_for_line(r"^window (\d+)$", START_TIMEOUT).group(1))

    def active_window(self):
        out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=self.desk.env(), capture_output=True,
                             text=True, timeout=5).stdout
        match = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(match.group(1), 16) if match else None

    def activate(self, name):
        """Brings the window to the front; the time the window manager was seen to say so."""
        subprocess.run(["xdotool", "windowactivate", str(self.windows[name])], env=self.desk.env(), check=True,
                       timeout=10, capture_output=True)
        wait_until(lambda: self.active_window() == self.windows[name], 5, interval=0.005,
                   what=f"the {name} window active")
        return time.monotonic()

    def status(self):
        try:
            return self.item.menu().children[0].title
        except Exception:  # the item may be re-registering; the caller polls again
            return None

    def test_capture_follows_the_focus_with_the_timer_held_back(self):
        self.activate("java")
        previous = set(self.desk.items())
        env = dict(self.sound.env, RERODER_TEST_TIMER_START_DELAY_MS=str(TIMER_DELAY_MS))
        self.app = self.desk.start_app([BINARY], env=env)
        entries = wait_until(lambda: [e for e in self.desk.items() if e not in previous], START_TIMEOUT,
                             what="Reroder's tray item")
        self.item = TrayItem(self.desk.bus, entries[0])
        # The start-up check alone starts capture.
        self.assertTrue(self.receiver.wait_for_count(20, START_TIMEOUT), "no datagrams after the start")

        for round in range(3):
            with self.subTest(round=round):
                switched = self.activate("editor")
                wait_until(lambda: self.status() == NOT_IN_FOCUS and not self.sound.recording_sources(), 3,
                           interval=0.02, what="the not-in-focus status and the closed capture stream")
                stopped = self.receiver.count()
                self.assertFalse(self.receiver.wait_for_count(stopped + 1, 1.5),
                                 "datagrams after the capture stream closed")
                last = self.receiver.last_arrival() - switched
                print(f"last datagram {last * 1000:.0f} ms after the focus left", file=sys.stderr)
                self.assertLess(last, TICK, "the last datagram came later than a status tick could explain")

                returned = self.activate("java")
                self.assertTrue(self.receiver.wait_for_count(stopped + 1, 3), "no datagram after the game came back")
                print(f"first datagram {(self.receiver.arrivals[stopped] - returned) * 1000:.0f} ms after the "
                      "focus returned", file=sys.stderr)
        self.assertEqual(self.app.stop(), 0)


if __name__ == "__main__":
    BINARY, GAME_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
