"""The real binary on sway (headless backend, run by the test as an unprivileged user): a private
PulseAudio with a FIFO microphone, a private session bus with the tray watcher, the voice-chat stand-in
on 127.0.0.1:3520, and Reroder started with its status timer held back for an hour (a test build allows
it), so whatever follows a focus change can only come from the desktop's notifications.

  SwayTest         Reroder on sway's XWayland, as on a real sway session; a native Wayland window and
                   an XWayland window each of a process named `java` (the game) and of `editor`.
  SwayRestartTest  sway without XWayland, native windows only: Reroder on an Xvfb of its own (it would
                   end with XWayland), while sway is ended and started again; and Reroder on Qt's
                   Wayland platform with no X display at all.

Run: test_sway.py BINARY GAME_DIR [unittest arguments]. Uses port 3520: run it alone.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from audio import FifoWriter, PulseAudioServer, random_pattern  # noqa: E402
from desktop import Desktop, TrayItem, wait_until  # noqa: E402
from gating import GatingChecks  # noqa: E402
from sway import Sway  # noqa: E402
from voicechat import VoiceChat  # noqa: E402

BINARY = GAME_DIR = None
PORT = 3520
START_TIMEOUT = 15
TIMER_DELAY_MS = 3600 * 1000


class SwayHarness(GatingChecks, unittest.TestCase):
    xwayland = True

    @classmethod
    def setUpClass(cls):
        cls.sound = PulseAudioServer([("mic_a", "Microphone A")])
        cls.addClassCleanup(cls.sound.close)
        cls.sound.start()
        cls.sway = Sway(xwayland=cls.xwayland)
        cls.addClassCleanup(cls.sway.close)
        cls.sway.__enter__()
        cls.desk = Desktop(display=cls.sway.env.get("DISPLAY"))
        cls.addClassCleanup(cls.desk.close)
        cls.desk.__enter__()
        cls.receiver = VoiceChat(PORT)
        cls.addClassCleanup(cls.receiver.close)
        cls.writer = FifoWriter(cls.sound.fifo_path("mic_a"), random_pattern(1))
        cls.writer.start()
        cls.addClassCleanup(cls.writer.stop)

    def native(self, name):
        return self.sway.start_native(self.desk, name)

    def start_reroder(self, env):
        previous = set(self.desk.items())
        env = dict(self.sound.env, RERODER_TEST_TIMER_START_DELAY_MS=str(TIMER_DELAY_MS), **env)
        self.app = self.desk.start_app([BINARY], env=env)
        entries = wait_until(lambda: [e for e in self.desk.items() if e not in previous], START_TIMEOUT,
                             what="Reroder's tray item")
        self.item = TrayItem(self.desk.bus, entries[0])


class SwayTest(SwayHarness):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pids = {f"native {name}": cls.sway.start_native(cls.desk, name).pid for name in ("java", "editor")}
        for name in ("java", "editor"):
            app = cls.desk.start_app([os.path.join(GAME_DIR, name)])
            app.wait_for_line(r"^window \d+$", START_TIMEOUT)
            wait_until(lambda: any(pid == app.pid for pid, _, _ in cls.sway.windows()), START_TIMEOUT,
                       what=f"the XWayland {name} in sway")
            cls.pids[f"XWayland {name}"] = app.pid

    def follow(self, game, others):
        self.sway.focus(self.pids[game])
        self.start_reroder(self.sway.env)
        self.assert_sending(START_TIMEOUT)
        for round in range(2):
            for other in others:
                with self.subTest(round=round, front=other):
                    self.sway.focus(self.pids[other])
                    self.assert_not_sending()
                    self.sway.focus(self.pids[game])
                    self.assert_sending()
        self.assertEqual(self.app.stop(), 0)

    def test_the_game_as_a_native_window_is_seen_and_every_other_window_is_not(self):
        self.follow("native java", ["native editor", "XWayland editor"])

    def test_the_game_on_xwayland_is_seen_and_a_native_window_in_front_stops_it(self):
        self.follow("XWayland java", ["native editor", "XWayland editor"])


class SwayRestartTest(SwayHarness):
    xwayland = False

    def test_a_restarted_sway_is_found_again(self):
        game = self.native("java")
        self.sway.focus(game.pid)
        # X (an Xvfb without windows) names nothing in front, so sway's answer is the one that counts.
        self.start_reroder({k: v for k, v in self.sway.env.items() if k != "DISPLAY"})
        self.assert_sending(START_TIMEOUT)

        self.sway.stop()
        self.assert_not_sending()
        self.assertIn("sway", "\n".join(self.app.lines), "no line about the lost compositor")
        self.sway.start()
        game = self.native("java")
        self.sway.focus(game.pid)
        self.assert_sending(10)
        editor = self.native("editor")
        self.sway.focus(editor.pid)
        self.assert_not_sending()
        self.assertEqual(self.app.stop(), 0)


    def test_without_an_x_display_the_compositor_alone_decides(self):
        game, editor = self.native("java"), self.native("editor")
        self.sway.focus(game.pid)
        self.start_reroder(dict(self.sway.env, DISPLAY="", QT_QPA_PLATFORM=""))
        self.assert_sending(START_TIMEOUT)
        self.assertIn("No X display (DISPLAY is not set): X11 and XWayland windows cannot be seen", self.app.lines)
        self.sway.focus(editor.pid)
        self.assert_not_sending()
        self.sway.focus(game.pid)
        self.assert_sending()
        self.assertEqual(self.app.stop(), 0)


if __name__ == "__main__":
    BINARY, GAME_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
