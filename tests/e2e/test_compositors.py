"""The real binary on KDE Plasma's and GNOME's compositors (kwin_wayland --virtual and gnome-shell
--headless, each with XWayland), started by the test: a private PulseAudio with a FIFO microphone, a
private session bus with the tray watcher, the voice-chat stand-in on 127.0.0.1:3520, and Reroder
started with its status timer held back for an hour (a test build allows it), so whatever follows a
focus change can only come from the desktop's notifications.

  KWinTest         Reroder on KWin's XWayland, as on a Plasma session: native Wayland windows of a
                   process named `java` (the game) and `editor`, an XWayland `editor` window; the
                   script is gone once Reroder has ended.
  KWinRestartTest  Reroder on an Xvfb of its own (on XWayland it would end with KWin); KWin is ended and
                   started again while Reroder runs.
  GnomeTest        The same on GNOME Shell with Reroder's extension installed into a private prefix.
  GnomeWithoutExtensionTest  GNOME Shell without it: one line says how to enable it; a game under
                   XWayland is still seen; a desktop notification says it too.

Run: test_compositors.py BINARY GAME_DIR BUILD_DIR [unittest arguments]. Uses port 3520: run it alone.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from audio import FifoWriter, PulseAudioServer, random_pattern  # noqa: E402
from compositors import GnomeDesktop, KWinDesktop  # noqa: E402
from desktop import TrayItem, wait_until  # noqa: E402
from gating import GatingChecks  # noqa: E402
from voicechat import VoiceChat  # noqa: E402

BINARY = GAME_DIR = BUILD = None
PORT = 3520
START_TIMEOUT = 20
TIMER_DELAY_MS = 3600 * 1000
EXTENSION_LINE = "seen on GNOME only with Reroder's GNOME Shell extension enabled"


class Harness(GatingChecks, unittest.TestCase):
    def setUp(self):
        self.sound = PulseAudioServer([("mic_a", "Microphone A")])
        self.addCleanup(self.sound.close)
        self.sound.start()
        self.desk = self.make_desktop()
        self.addCleanup(self.desk.close)
        self.desk.__enter__()
        self.receiver = VoiceChat(PORT)
        self.addCleanup(self.receiver.close)
        self.writer = FifoWriter(self.sound.fifo_path("mic_a"), random_pattern(1))
        self.writer.start()
        self.addCleanup(self.writer.stop)

    def start_reroder(self):
        previous = set(self.desk.items())
        env = dict(self.sound.env, RERODER_TEST_TIMER_START_DELAY_MS=str(TIMER_DELAY_MS))
        self.app = self.desk.start_app([BINARY], env=env)
        entries = wait_until(lambda: [e for e in self.desk.items() if e not in previous], START_TIMEOUT,
                             what="Reroder's tray item")
        self.item = TrayItem(self.desk.bus, entries[0])

    def x11_window(self, name):
        app = self.desk.start_app([os.path.join(GAME_DIR, name), "--title", f"X11 {name}"])
        app.wait_for_line(r"^window \d+$", START_TIMEOUT)
        return app

    def follow_the_focus(self):
        """The native game in front sends; another native window, then an XWayland one, in front do not."""
        game = self.desk.start_wayland_window("java")
        self.start_reroder()
        self.assert_sending(START_TIMEOUT)
        for front in ("native editor", "XWayland editor"):
            with self.subTest(front=front):
                if front == "native editor":
                    self.desk.start_wayland_window("editor")
                else:
                    self.x11_window("editor")
                self.assert_not_sending()
                game.raise_()
                self.assert_sending()


class KWinTest(Harness):
    def make_desktop(self):
        return KWinDesktop()

    def test_the_native_game_is_seen_and_the_script_goes_with_reroder(self):
        before = self.desk.script_ids()
        self.follow_the_focus()
        self.assertEqual(len(self.desk.script_ids()), len(before) + 1)
        self.assertEqual(self.app.stop(), 0)
        self.assertEqual(self.desk.script_ids(), before)


class KWinRestartTest(Harness):
    def make_desktop(self):
        return KWinDesktop(xvfb=True)

    def test_a_restarted_kwin_gets_the_script_again(self):
        game = self.desk.start_wayland_window("java")
        self.start_reroder()
        self.assert_sending(START_TIMEOUT)
        self.desk.restart_compositor()
        self.assert_not_sending()
        game = self.desk.start_wayland_window("java")
        self.assert_sending(10)
        self.desk.start_wayland_window("editor")
        self.assert_not_sending()
        self.assertEqual(len(self.desk.script_ids()), 1)
        self.assertEqual(self.app.stop(), 0)
        self.assertEqual(self.desk.script_ids(), [])


class GnomeTest(Harness):
    def make_desktop(self):
        # The extension as an install puts it, in a private prefix.
        prefix = tempfile.mkdtemp(prefix="reroder-gnome-")
        self.addCleanup(shutil.rmtree, prefix, True)
        subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix], check=True, capture_output=True, timeout=120)
        return GnomeDesktop(extensions=[os.path.join(prefix, "share")])

    def test_the_native_game_is_seen_through_the_extension(self):
        self.follow_the_focus()
        self.assertNotIn(EXTENSION_LINE, "\n".join(self.app.lines))
        self.assertEqual(self.app.stop(), 0)


class GnomeWithoutExtensionTest(Harness):
    def make_desktop(self):
        return GnomeDesktop()

    def test_says_how_to_enable_the_extension_once_and_still_sees_xwayland_games(self):
        self.x11_window("java")
        self.start_reroder()
        self.app.wait_for_line(EXTENSION_LINE, START_TIMEOUT)
        self.assert_sending(START_TIMEOUT)
        self.desk.start_wayland_window("editor")
        self.assert_not_sending()
        self.x11_window("java")
        self.assert_sending()
        self.assertEqual(sum(EXTENSION_LINE in line for line in self.app.lines), 1)
        self.assertEqual(self.app.stop(), 0)


class GnomeWithoutExtensionNotificationTest(Harness):
    def make_desktop(self):
        # The shell's own notification service is one the bus would start on demand: the stand-in takes its place.
        return GnomeDesktop(notifications=True)

    def test_a_notification_says_how_to_enable_the_extension(self):
        self.start_reroder()
        self.app.wait_for_line(EXTENSION_LINE, START_TIMEOUT)
        notes = wait_until(self.desk.notifications, START_TIMEOUT, what="the notification")
        self.assertEqual(len(notes), 1, notes)
        self.assertIn('gnome-extensions enable focus-legacy@reroder.org"', notes[0]["body"])
        self.assertEqual(self.app.stop(), 0)


if __name__ == "__main__":
    BINARY, GAME_DIR, BUILD = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
