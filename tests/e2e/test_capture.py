"""Capture in the states a desktop runs into, with everything real (the harness of test_relay.py): a
sound server that comes up after the program, a device chosen while another window is in front, the
chosen microphone unplugged and plugged in again, a device chosen while the sound server is stopped.

Run: test_capture.py BINARY GAME_DIR [unittest arguments]. Uses port 3520: run it alone.
"""

import os
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_relay  # noqa: E402
from audio import FifoWriter, random_pattern  # noqa: E402
from desktop import wait_until  # noqa: E402
from test_relay import NOT_IN_FOCUS, SENDING, START_TIMEOUT, RelayHarness  # noqa: E402

UNAVAILABLE = "Status: Microphone not available"
# Two status checks and a little slack for the D-Bus round trips.
TWO_CHECKS = 2.5


class CaptureHarness(RelayHarness):
    def icon(self):
        """What the panel draws: the theme name when one is sent, else the pixmaps."""
        props = self.item.properties()
        return str(props["IconName"]), self.item.icon_pixmaps()

    def choose(self, title):
        lines = len(self.app.lines)
        submenu = self.item.menu().find("Choose Input Source")
        entry = next(c for c in submenu.children if c.title in (title, title + " (Default)"))
        self.item.click(entry.id)
        self.app.wait_for_line(rf"^Selecting {title} \(Optional\(48000\.0\)\)$", 5, start=lines)

    def status_item(self):
        return self.item.menu().children[0]


class LateSoundServerTest(CaptureHarness):
    MICROPHONES = [("mic_a", "Microphone A")]
    SOUND_AT_START = False

    def test_relays_once_the_sound_server_comes_up(self):
        self.start_reroder()
        self.app.wait_for_line(r"^No sound server", START_TIMEOUT)
        # The game is in front and there is nothing to record.
        self.app.wait_for_line(r"^No input device is available; capture waits for one\.$", START_TIMEOUT)
        self.assertEqual(self.input_items(), [])
        self.assertEqual(self.receiver.count(), 0)

        started = time.monotonic()
        self.start_sound()
        self.app.wait_for_line(r"^Sound server connected$", 10)
        self.wait_for_status(SENDING, 10)
        print(f"sending {time.monotonic() - started:.2f} s after the sound server started", file=sys.stderr)
        self.assertEqual(self.input_items(), [("Microphone A (Default)", True)])
        self.assert_from_microphone(self.wait_for_datagrams(0, 50), "mic_a")


class CaptureFaultsTest(CaptureHarness):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_reroder()

    def setUp(self):
        self.activate("java")
        self.wait_for_status(SENDING, START_TIMEOUT)

    def test_1_a_choice_with_another_window_in_front_records_nothing(self):
        self.activate("editor")
        wait_until(lambda: self.status() == NOT_IN_FOCUS and not self.sound.recording_sources(), TWO_CHECKS,
                   interval=0.05, what="the status line and the closed capture stream")
        start = self.receiver.count()
        self.choose("Microphone B")
        wait_until(lambda: self.input_items() == [("Microphone A (Default)", False), ("Microphone B", True)], 3,
                   what="the check mark on Microphone B")
        # Longer than a status check: a capture started by the choice would show by now.
        deadline = time.monotonic() + 1.5
        while time.monotonic() < deadline:
            self.assertEqual(self.sound.recording_sources(), [], "a record stream with the editor in front")
            self.assertEqual(self.receiver.count(), start, "datagrams with the editor in front")
            time.sleep(0.05)
        self.assertEqual(self.status(), NOT_IN_FOCUS)

        # The game back in front: capture starts with the chosen microphone.
        self.activate("java")
        self.wait_for_status(SENDING, TWO_CHECKS)
        self.assert_switched_to("mic_b", start)

    def test_2_an_unplugged_microphone_shows_as_unavailable_until_it_is_back(self):
        self.activate("editor")
        self.wait_for_status(NOT_IN_FOCUS, TWO_CHECKS)
        slashed = self.icon()
        self.activate("java")
        self.wait_for_status(SENDING, TWO_CHECKS)
        title = next(t for t, checked in self.input_items() if checked).replace(" (Default)", "")
        name = next(n for n, description in self.MICROPHONES if description == title)

        lines = len(self.app.lines)
        unplugged = time.monotonic()
        self.sound.unload_pipe_source(name)
        self.writers[name].stop()
        # The status line names the microphone that went.
        self.wait_for_status(f"{UNAVAILABLE}: {title}", TWO_CHECKS)
        print(f"unavailable {time.monotonic() - unplugged:.2f} s after the unplug", file=sys.stderr)
        wait_until(lambda: self.icon() == slashed, 1, what="the mic.slash icon")
        self.assertFalse(self.status_item().enabled, "the status line leads somewhere")
        # The choice stays, though its device is not listed.
        self.assertNotIn(title, [t.replace(" (Default)", "") for t, _ in self.input_items()])
        count = self.receiver.count()

        # Plugged in again: sending resumes with it, and the reason was given once.
        self.sound.load_pipe_source(name, title)
        self.writers[name] = FifoWriter(self.sound.fifo_path(name), random_pattern(10))
        self.writers[name].start()
        self.addCleanup(self.writers[name].stop)
        self.wait_for_status(SENDING, TWO_CHECKS + 1)
        self.assert_from_microphone(self.wait_for_datagrams(count, 50)[1:], name)
        reasons = [line for line in self.app.lines[lines:] if "is not present" in line]
        self.assertEqual(len(reasons), 1, reasons)
        # Its end is told as well, once.
        back = f'Input device "{title}" ({name}) is back; capture resumes.'
        self.app.wait_for_line("^" + re.escape(back) + "$", 1, start=lines)
        self.assertEqual([line for line in self.app.lines[lines:] if "is back" in line], [back])

    def test_3_a_choice_while_the_sound_server_is_stopped_takes_once_it_answers(self):
        chosen = next(t for t, checked in self.input_items() if checked).replace(" (Default)", "")
        previous = next(n for n, description in self.MICROPHONES if description == chosen)
        name, title = next((n, d) for n, d in self.MICROPHONES if n != previous)
        pid = self.sound.process.pid
        start = self.receiver.count()
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)
        self.choose(title)
        # The menu answers while the server does not, and nothing claims to be sent.
        self.item.menu()
        self.wait_for_status(f"{UNAVAILABLE}: {title}", TWO_CHECKS)
        self.assertEqual(self.receiver.count(), start)

        os.kill(pid, signal.SIGCONT)
        self.wait_for_status(SENDING, TWO_CHECKS + 1)
        self.assert_switched_to(name, start, previous)
        self.assertEqual(self.sound.recording_sources(), [self.sound.source_index(name)])


if __name__ == "__main__":
    test_relay.BINARY, test_relay.GAME_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
