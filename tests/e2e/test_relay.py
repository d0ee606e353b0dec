"""The real binary with everything real: a private PulseAudio with two FIFO microphones, Xvfb with
openbox and the stand-in `java` and `editor` windows, a private session bus with the tray watcher,
and the voice-chat stand-in on 127.0.0.1:3520. The test writes known bytes into the microphones and
checks what arrives at the port, while it moves the focus, picks devices through the D-Bus menu,
restarts the program, closes the receiver, plugs in a microphone and starts a second instance.

Run: test_relay.py BINARY GAME_DIR [unittest arguments]. Uses port 3520: run it alone.
"""

import glob
import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from audio import FifoWriter, PulseAudioServer, random_pattern  # noqa: E402
from desktop import Desktop, TrayItem, wait_until  # noqa: E402
from syscalls import socket_calls  # noqa: E402
from voicechat import CHUNK, VoiceChat  # noqa: E402

BINARY = GAME_DIR = None
PORT = 3520
START_TIMEOUT = 15
SENDING = "Status: Sending Audio to RudidUror..."
NOT_IN_FOCUS = "Status: Minecraft not in focus"
NOT_RUNNING = "Status: RudidUror not running"
FAILURE_LINE = "ERROR! Error when data (Type: Data) sending. NWError: "
# A piece this long occurs once only in the random stream a microphone is fed with.
PROBE = 64


def locate(received, written, start=0):
    """Offset in written where received occurs as one contiguous stretch, or None."""
    offset = written.find(received[:PROBE], start)
    if offset < 0 or written[offset:offset + len(received)] != received:
        return None
    return offset


class RelayHarness(unittest.TestCase):
    """What the relay tests share: the sound server with its microphones and their writers, the
    desktop with both stand-in windows, the receiver, and the helpers. No tests of its own."""

    MICROPHONES = [("mic_a", "Microphone A"), ("mic_b", "Microphone B")]
    SERVER = PulseAudioServer
    # False: the sound server is made but started by the test (start_sound).
    SOUND_AT_START = True

    @classmethod
    def setUpClass(cls):
        cls.sound = cls.SERVER(cls.MICROPHONES)
        cls.addClassCleanup(cls.sound.close)
        cls.writers = {}
        if cls.SOUND_AT_START:
            cls.start_sound()
        cls.desk = Desktop(openbox=True)
        cls.addClassCleanup(cls.desk.close)
        cls.desk.__enter__()
        cls.receiver = VoiceChat(PORT)
        cls.addClassCleanup(cls.receiver.close)
        cls.windows = {}
        # Both stand-ins mapped, then the game window brought to the front for the start.
        for name in ("editor", "java"):
            window = cls.desk.start_app([os.path.join(GAME_DIR, name), "--title", f"stand-in {name}"])
            cls.windows[name] = int(window.wait_for_line(r"^window (\d+)$", START_TIMEOUT).group(1))
        cls.activate("java")
        cls.app = None
        cls.item = None

    @classmethod
    def start_sound(cls):
        """Starts the sound server and feeds each microphone its own random stream."""
        cls.sound.start()
        for seed, (name, _description) in enumerate(cls.MICROPHONES, start=1):
            cls.writers[name] = FifoWriter(cls.sound.fifo_path(name), random_pattern(seed))
            cls.writers[name].start()
            cls.addClassCleanup(cls.writers[name].stop)

    # --- helpers ---

    @classmethod
    def start_reroder(cls):
        previous = set(cls.desk.items())
        cls.app = cls.desk.start_app([BINARY], env=cls.sound.env)
        entries = wait_until(lambda: [e for e in cls.desk.items() if e not in previous], START_TIMEOUT,
                             what="Reroder's tray item")
        cls.item = TrayItem(cls.desk.bus, entries[0])

    @classmethod
    def active_window(cls):
        out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=cls.desk.env(), capture_output=True,
                             text=True, timeout=5).stdout
        match = re.search(r"window id # (0x[0-9a-f]+)", out)
        return int(match.group(1), 16) if match else None

    @classmethod
    def activate(cls, name):
        """Brings the window to the front and waits until the window manager says it is active; the time."""
        subprocess.run(["xdotool", "windowactivate", str(cls.windows[name])], env=cls.desk.env(), check=True,
                       timeout=10, capture_output=True)
        wait_until(lambda: cls.active_window() == cls.windows[name], 5, what=f"the {name} window active")
        return time.monotonic()

    def status(self):
        try:
            return self.item.menu().children[0].title
        except Exception:  # the item may be re-registering; the caller polls again
            return None

    def wait_for_status(self, text, timeout):
        wait_until(lambda: self.status() == text, timeout, interval=0.05, what=f"status line {text!r}")
        return time.monotonic()

    def input_items(self):
        """(title, carries the check mark) for each entry of the input submenu. Each entry is also
        exported as a radio item, on exactly when it carries the mark: what a screen reader tells."""
        submenu = self.item.menu().find("Choose Input Source")
        items = []
        for child in submenu.children:
            marked = "icon-data" in child.props or "icon-name" in child.props
            toggle = (str(child.props.get("toggle-type", "")), int(child.props.get("toggle-state", -1)))
            self.assertEqual(toggle, ("radio", int(marked)), child.title)
            items.append((child.title, marked))
        return items

    def wait_for_datagrams(self, start, count, timeout=10):
        self.assertTrue(self.receiver.wait_for_count(start + count, timeout),
                        f"only {self.receiver.count() - start} of {count} datagrams within {timeout} s")
        return self.receiver.since(start)

    def assert_from_microphone(self, datagrams, microphone):
        """The datagrams, all 2048 bytes, form one contiguous stretch of what microphone was fed."""
        self.assertEqual({len(d) for d in datagrams}, {CHUNK})
        received = b"".join(datagrams)
        written = self.writers[microphone].snapshot()
        offset = locate(received, written)
        if offset is None:
            self.fail(f"{len(datagrams)} datagrams are not a contiguous stretch of {microphone}: "
                      + self.describe_break(received, written))
        return offset

    def describe_break(self, received, written):
        """Where received stops following written, and where the bytes there come from."""
        base = written.find(received[:PROBE])
        if base < 0:
            return "its first bytes were never written"
        at = next((k for k in range(len(received)) if base + k >= len(written) or received[k] != written[base + k]),
                  len(received))
        owners = [name for name, writer in self.writers.items() if writer.snapshot().find(received[at:at + PROBE]) >= 0]
        return f"it breaks after {at} bytes; the bytes there were written to {owners or 'no microphone'}"

    def assert_switched_to(self, microphone, start, previous="mic_a"):
        """After a switch the audio is microphone's; before it, only the previous microphone's last
        audio, the last datagram of it possibly ending in the new microphone's first bytes."""
        datagrams = self.wait_for_datagrams(start, 60)
        written = self.writers[microphone].snapshot()
        first = next((i for i, d in enumerate(datagrams) if written.find(d[:PROBE]) >= 0), None)
        self.assertIsNotNone(first, f"no datagram from {microphone}")
        if first > 1:
            self.assert_from_microphone(datagrams[:first - 1], previous)
        self.assert_from_microphone(datagrams[first:], microphone)


class RelayTest(RelayHarness):
    def test_1_stream_follows_the_focus(self):
        self.start_reroder()
        self.wait_for_status(SENDING, START_TIMEOUT)
        mic = self.writers["mic_a"]
        first = self.wait_for_datagrams(0, 100)
        start_offset = self.assert_from_microphone(first, "mic_a")

        # Let the relay take in everything written, so its carry-over is known: the bytes past the
        # last whole chunk. A length that is a multiple of the chunk would leave no carry to follow.
        mic.pause()
        if (len(mic.written) - start_offset) % CHUNK == 0:
            mic.resume()
            wait_until(lambda: (len(mic.written) - start_offset) % CHUNK, 1, what="a written length with a carry")
            mic.pause()
        paused_at = len(mic.written)
        carry = (paused_at - start_offset) % CHUNK
        whole = (paused_at - start_offset) // CHUNK
        self.wait_for_datagrams(0, whole, timeout=5)
        before = self.receiver.since(0)
        self.assertEqual(len(before), whole, "more datagrams than whole chunks were written")
        self.assert_from_microphone(before, "mic_a")

        # The editor in front: the status says so and capture stops within two checks.
        switched = self.activate("editor")
        wait_until(lambda: self.status() == NOT_IN_FOCUS and not self.sound.recording_sources(), 2.5,
                   interval=0.05, what="the status line and the closed capture stream")
        print(f"capture closed {time.monotonic() - switched:.2f} s after the switch", file=sys.stderr)
        # Written while capture is stopped: the FIFO keeps what it can take, as a device buffer does.
        mic.resume()
        stopped = self.receiver.count()
        self.assertFalse(self.receiver.wait_for_count(stopped + 1, 1.5), "datagrams while the game is not in front")

        # Back in front: the carry leads the first datagram, then the stream goes on where it stopped.
        self.activate("java")
        self.wait_for_status(SENDING, 3)
        after = self.wait_for_datagrams(stopped, 50)
        self.assertEqual({len(d) for d in after}, {CHUNK})
        received = b"".join(after)
        written = mic.snapshot()
        self.assertEqual(received[:carry], written[paused_at - carry:paused_at], "the carry-over does not lead")
        resumed_at = locate(received[carry:], written, paused_at)
        self.assertIsNotNone(resumed_at, "after the carry, the datagrams are not a contiguous stretch of mic_a")
        # Nothing written before the pause comes again; what the FIFO held while stopped may follow.
        self.assertGreaterEqual(resumed_at, paused_at)
        print(f"carry {carry} bytes; resumed {resumed_at - paused_at} bytes after the pause point; "
              f"{mic.dropped} blocks dropped while nobody recorded", file=sys.stderr)

    def test_2_device_choice_receiver_and_hot_plug(self):
        if self.app is None:
            self.start_reroder()
        self.activate("java")
        self.wait_for_status(SENDING, START_TIMEOUT)
        self.assertEqual(self.input_items(), [("Microphone A (Default)", True), ("Microphone B", False)])

        # Choosing the second microphone: its line, the check mark, the stored ID, its audio.
        lines = len(self.app.lines)
        submenu = self.item.menu().find("Choose Input Source")
        self.item.click(submenu.find("Microphone B").id)
        self.app.wait_for_line(r"^Selecting Microphone B \(Optional\(48000\.0\)\)$", 5, start=lines)
        # The choice switches capture right after its line.
        start = self.receiver.count()
        wait_until(lambda: self.input_items() == [("Microphone A (Default)", False), ("Microphone B", True)], 3,
                   what="the check mark on Microphone B")
        settings = glob.glob(os.path.join(self.desk.path("config"), "reroder", "*"))
        self.assertEqual(len(settings), 1, settings)
        with open(settings[0]) as stored:
            self.assertIn("lastAudioInputUid=mic_b", stored.read().split())
        self.assert_switched_to("mic_b", start)

        # A restart restores the choice.
        self.assertEqual(self.app.stop(), 0)
        start = self.receiver.count()
        self.start_reroder()
        self.wait_for_status(SENDING, START_TIMEOUT)
        wait_until(lambda: self.input_items() == [("Microphone A (Default)", False), ("Microphone B", True)], 3,
                   what="the restored check mark on Microphone B")
        self.assert_from_microphone(self.wait_for_datagrams(start, 50), "mic_b")

        # Nobody on the port: the status and the failure lines say so; back, and sending resumes.
        lines = len(self.app.lines)
        self.receiver.close()
        self.wait_for_status(NOT_RUNNING, 3)
        failure = self.app.wait_for_line("^" + re.escape(FAILURE_LINE) + "$", 3, start=lines)
        index = self.app.lines.index(failure.string, lines)
        wait_until(lambda: len(self.app.lines) > index + 1, 2, what="the line after the failure line")
        self.assertRegex(self.app.lines[index + 1], r"^ \S")
        start = self.receiver.count()
        self.receiver.open()
        reopened = time.monotonic()
        self.wait_for_status(SENDING, 5.5)
        print(f"sending again {time.monotonic() - reopened:.2f} s after the receiver came back", file=sys.stderr)
        self.assertEqual({len(d) for d in self.wait_for_datagrams(start, 20)}, {CHUNK})

        # A microphone plugged in shows up in the submenu; unplugged, it goes again.
        plugged = time.monotonic()
        self.sound.load_pipe_source("mic_c", "Microphone C")
        wait_until(lambda: ("Microphone C", False) in self.input_items(), 2, what="Microphone C in the submenu")
        print(f"Microphone C listed after {time.monotonic() - plugged:.2f} s", file=sys.stderr)
        self.sound.unload_pipe_source("mic_c")
        wait_until(lambda: [t for t, _ in self.input_items()] == ["Microphone A (Default)", "Microphone B"], 2,
                   what="Microphone C gone from the submenu")

    def test_3_one_instance_per_session(self):
        if self.app is None:
            self.start_reroder()
        self.activate("java")
        self.wait_for_status(SENDING, START_TIMEOUT)
        first, lines, start = self.app, len(self.app.lines), self.receiver.count()

        # A second start in the same session says so and ends, touching neither microphone nor port.
        done, calls = socket_calls([BINARY], self.desk.env(self.sound.env), timeout=20)
        self.assertGreater(done.returncode, 0)
        self.assertEqual(done.stdout, "Reroder is already running\n")
        touched = [c for c in calls if "AF_INET" in c or self.sound.socket in c]
        self.assertEqual(touched, [], "the second instance opened the sound server or a network socket")

        # The first goes on undisturbed: one stream at the microphone's pace (46.875 datagrams/s).
        count = 235
        datagrams = self.wait_for_datagrams(start, count)
        self.assertEqual({len(d) for d in datagrams}, {CHUNK})
        arrivals = self.receiver.arrivals[start:start + count]
        rate = (count - 1) / (arrivals[-1] - arrivals[0])
        self.assertTrue(46 <= rate <= 48, f"{rate:.1f} datagrams per second")
        print(f"{rate:.2f} datagrams per second while a second instance was refused", file=sys.stderr)
        chosen = next(title for title, checked in self.input_items() if checked)
        self.assert_from_microphone(datagrams, "mic_b" if chosen.startswith("Microphone B") else "mic_a")
        self.assertTrue(first.running())
        self.assertEqual(first.lines[lines:], [])
        self.assertEqual(self.status(), SENDING)

        # Killed outright, the first leaves nothing behind that blocks the next start.
        first.signal(signal.SIGKILL)
        self.assertEqual(first.wait_exit(10), -signal.SIGKILL)
        start = self.receiver.count()
        self.start_reroder()
        self.wait_for_status(SENDING, START_TIMEOUT)
        self.assertEqual({len(d) for d in self.wait_for_datagrams(start, 50)}, {CHUNK})


if __name__ == "__main__":
    BINARY, GAME_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
