"""The real binary on a private PipeWire (pipewire, wireplumber, pipewire-pulse) with the rest of the
harness of test_relay.py: it records through PipeWire itself, keeps the chosen microphone, and rides
out what a user's sound service does (its microphone unplugged and plugged in again, the whole
service crashing and coming back, a daemon that hangs); on a private PulseAudio it stays on libpulse.

PipeWire's pipe source now and then slips a few hundred samples: which microphone the audio comes
from is judged by where its datagrams are found, not by one unbroken stretch.

Run: test_pipewire.py BINARY GAME_DIR [unittest arguments]. Uses port 3520: run it alone.
"""

import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import test_relay  # noqa: E402
from audio import FifoWriter, PipeWireServer, PulseAudioServer, random_pattern  # noqa: E402
from desktop import wait_until  # noqa: E402
from gating import GatingChecks  # noqa: E402
from test_capture import UNAVAILABLE, CaptureHarness  # noqa: E402
from test_relay import NOT_IN_FOCUS, PROBE, SENDING, START_TIMEOUT  # noqa: E402
from voicechat import CHUNK  # noqa: E402

NATIVE = re.compile(r"^Sound server: PulseAudio \(on PipeWire [0-9.]+\); recording through PipeWire itself$")
# The libpulse backend's loop thread, and the PipeWire backend's, as /proc shows them (15 characters).
PULSE_THREAD, PIPEWIRE_THREAD = "reroder-pulse", "reroder-pipewire"[:15]
# A second of audio is 46.875 datagrams.
RATE = (46, 48)
# Two status checks and a little slack for the D-Bus round trips.
TWO_CHECKS = 2.5
# How long a D-Bus call of the menu may wait for its answer while the daemon hangs.
ANSWER = 2.0


def thread_names(pid):
    names = set()
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names.add(comm.read().strip())
        except FileNotFoundError:
            pass
    return names


class PipeWireHarness(CaptureHarness, GatingChecks):
    SERVER = PipeWireServer

    def assert_mostly_from(self, datagrams, microphone):
        """Every datagram is 2048 bytes; nearly all are found in what microphone was fed, none in
        what another one was."""
        self.assertEqual({len(d) for d in datagrams}, {CHUNK})
        found = {name: sum(1 for d in datagrams if writer.snapshot().find(d[:PROBE]) >= 0)
                 for name, writer in self.writers.items()}
        self.assertGreaterEqual(found[microphone], 0.9 * len(datagrams), found)
        self.assertEqual(sum(found.values()) - found[microphone], 0, found)

    def assert_rate(self, count=235):
        """The next count datagrams come at the microphone's pace."""
        start = self.receiver.count()
        datagrams = self.wait_for_datagrams(start, count)
        arrivals = self.receiver.arrivals[start:start + count]
        rate = (count - 1) / (arrivals[-1] - arrivals[0])
        print(f"{rate:.2f} datagrams per second", file=sys.stderr)
        self.assertTrue(RATE[0] <= rate <= RATE[1], f"{rate:.1f} datagrams per second")
        return datagrams

    def chosen(self):
        """(source name, title) of the microphone that carries the check mark."""
        title = next(t for t, checked in self.input_items() if checked).replace(" (Default)", "")
        return next(n for n, d in self.MICROPHONES if d == title), title

    def feed(self, name, seed):
        """A new writer for a microphone whose FIFO was made again."""
        self.writers[name].stop()
        self.writers[name] = FifoWriter(self.sound.fifo_path(name), random_pattern(seed))
        self.writers[name].start()
        # The class's: the next test records from it too.
        self.addClassCleanup(self.writers[name].stop)


class NativePipeWireTest(PipeWireHarness):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.start_reroder()

    def setUp(self):
        self.activate("java")
        self.wait_for_status(SENDING, START_TIMEOUT)

    def test_1_records_through_pipewire_itself_and_keeps_the_chosen_microphone(self):
        self.app.wait_for_line(NATIVE.pattern, 1)
        threads = thread_names(self.app.pid)
        self.assertIn(PIPEWIRE_THREAD, threads)
        self.assertNotIn(PULSE_THREAD, threads)
        self.assert_mostly_from(self.assert_rate(), "mic_a")

        self.choose("Microphone B")
        self.assert_mostly_from(self.wait_for_datagrams(self.receiver.count() + 5, 50), "mic_b")
        # Started again, it records the stored choice, not the default.
        self.assertEqual(self.app.stop(), 0)
        self.start_reroder()
        self.wait_for_status(SENDING, START_TIMEOUT)
        self.assertEqual(self.input_items(), [("Microphone A (Default)", False), ("Microphone B", True)])
        self.assert_mostly_from(self.wait_for_datagrams(self.receiver.count(), 50), "mic_b")

    def test_2_the_chosen_microphone_unplugged_and_plugged_in_again(self):
        name, title = self.chosen()
        lines = len(self.app.lines)
        self.sound.unload_pipe_source(name)
        self.wait_for_status(f"{UNAVAILABLE}: {title}", TWO_CHECKS)
        self.assertEqual(self.sound.recording_sources(), [])
        count = self.receiver.count()
        self.assertFalse(self.receiver.wait_for_count(count + 1, 1), "datagrams without the microphone")

        self.sound.load_pipe_source(name, title)
        self.feed(name, 20)
        self.wait_for_status(SENDING, TWO_CHECKS + 1)
        self.assertEqual(self.sound.recording_sources(), [self.sound.source_index(name)])
        self.assert_mostly_from(self.wait_for_datagrams(self.receiver.count() + 1, 50), name)
        self.app.wait_for_line("^" + re.escape(f'Input device "{title}" ({name}) is back; capture resumes.') + "$",
                               1, start=lines)

    def test_3_the_whole_sound_service_crashes_and_comes_back(self):
        name, title = self.chosen()
        sending = self.icon()
        lines = len(self.app.lines)
        self.sound.crash()
        self.app.wait_for_line(r"^Lost the sound server \(.+\); reconnecting$", TWO_CHECKS, start=lines)
        self.wait_for_status(f"{UNAVAILABLE}: {title}", TWO_CHECKS)
        self.assertNotEqual(self.icon(), sending)
        self.assertEqual(self.input_items(), [])

        # Back while another window is in front: nothing is sent until the game is.
        self.activate("editor")
        self.sound.restart()
        for seed, (microphone, _) in enumerate(self.MICROPHONES, start=30):
            self.feed(microphone, seed)
        self.app.wait_for_line(r"^Sound server connected$", 10, start=lines)
        self.assert_not_sending(TWO_CHECKS + 1)
        wait_until(lambda: self.input_items() == [("Microphone A (Default)", name == "mic_a"),
                                                  ("Microphone B", name == "mic_b")], TWO_CHECKS,
                   what="both microphones listed again, the choice kept")
        self.activate("java")
        self.assert_sending(TWO_CHECKS + 1)
        self.assertEqual(self.icon(), sending)
        self.assert_mostly_from(self.wait_for_datagrams(self.receiver.count() + 1, 50), name)
        self.assertEqual(len([line for line in self.app.lines[lines:] if line.startswith("Lost the sound server")]), 1)

    def test_4_a_hung_daemon_stops_neither_the_menu_nor_the_status(self):
        name, title = self.chosen()
        other, other_title = next((n, d) for n, d in self.MICROPHONES if n != name)
        daemon = self.sound.daemon.pid
        lines = len(self.app.lines)
        os.kill(daemon, signal.SIGSTOP)
        self.addCleanup(os.kill, daemon, signal.SIGCONT)
        # The menu answers, a choice is taken and the focus rule goes on while the daemon does not
        # answer; what it is asked is given up on.
        self.item.menu(timeout=ANSWER)
        self.activate("editor")
        self.wait_for_status(NOT_IN_FOCUS, TWO_CHECKS)
        self.choose(other_title)
        self.app.wait_for_line(r"^Sound server does not answer", TWO_CHECKS, start=lines)
        self.activate("java")
        self.wait_for_status(f"{UNAVAILABLE}: {other_title}", TWO_CHECKS)
        self.assertEqual(self.chosen(), (other, other_title))
        count = self.receiver.count()
        self.assertFalse(self.receiver.wait_for_count(count + 1, 1), "datagrams while the daemon is stopped")

        os.kill(daemon, signal.SIGCONT)
        self.app.wait_for_line(r"^Sound server answers again$", TWO_CHECKS, start=lines)
        self.assert_sending(TWO_CHECKS + 1)
        self.assert_mostly_from(self.wait_for_datagrams(self.receiver.count() + 1, 50), other)


class HungAtStartTest(PipeWireHarness):
    MICROPHONES = [("mic_a", "Microphone A")]

    def test_a_daemon_hung_while_reroder_starts_is_used_once_it_answers(self):
        daemon = self.sound.daemon.pid
        os.kill(daemon, signal.SIGSTOP)
        self.addCleanup(os.kill, daemon, signal.SIGCONT)
        self.start_reroder()
        self.app.wait_for_line(r"^Socket State: Ready$", START_TIMEOUT)
        os.kill(daemon, signal.SIGCONT)
        self.app.wait_for_line(r"^Sound server connected$", 10)
        self.assert_sending(TWO_CHECKS + 1)
        self.assertEqual(self.input_items(), [("Microphone A (Default)", True)])
        self.assert_mostly_from(self.wait_for_datagrams(self.receiver.count(), 50), "mic_a")


class PulseAudioTest(PipeWireHarness):
    SERVER = PulseAudioServer
    MICROPHONES = [("mic_a", "Microphone A")]

    def test_stays_on_libpulse(self):
        self.start_reroder()
        self.wait_for_status(SENDING, START_TIMEOUT)
        self.app.wait_for_line(r"^Sound server: pulseaudio$", 1)
        threads = thread_names(self.app.pid)
        self.assertIn(PULSE_THREAD, threads)
        self.assertNotIn(PIPEWIRE_THREAD, threads)
        self.assert_from_microphone(self.assert_rate(), "mic_a")


if __name__ == "__main__":
    test_relay.BINARY, test_relay.GAME_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
