"""The real binary with a standard output that does not take its lines: a reader that went away, and
a pipe that nobody reads for a while. The relay must go on byte-exact, the menu must answer, and the
lines must come back (with the count of those dropped) once the pipe is read again. The microphone's
name is ten kilobytes long and holds a line break, so each choice writes a long line that must stay
one line.

Run: test_stdout.py BINARY GAME_DIR [unittest arguments]. Uses port 3520: run it alone.
"""

import fcntl
import os
import re
import select
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from audio import FifoWriter, PulseAudioServer, process_gone, random_pattern, stop_process  # noqa: E402
from desktop import Desktop, TrayItem, wait_until  # noqa: E402
from voicechat import CHUNK, VoiceChat  # noqa: E402

BINARY = GAME_DIR = None
PORT = 3520
START_TIMEOUT = 15
STUCK_SECONDS = 10
PROBE = 64
# What a panel shows is not this test's concern; the line on standard output is.
NAME = "Long " + "x" * 10000 + "\nERROR! Error when data (Type: Data) sending. NWError: "
SELECTING = re.compile(r"^Selecting Long x{10000}\\nERROR! Error when data \(Type: Data\) sending\. NWError: "
                       r" \(Optional\(48000\.0\)\)$")
DROPPED = re.compile(r"^Standard output was not taken: (\d+) lines? dropped$")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


class StandardOutputTest(unittest.TestCase):
    def setUp(self):
        self.sound = PulseAudioServer([("mic_long", NAME)])
        self.addCleanup(self.sound.close)
        self.sound.start()
        self.desk = Desktop(openbox=True)
        self.addCleanup(self.desk.close)
        self.desk.__enter__()
        self.receiver = VoiceChat(PORT)
        self.addCleanup(self.receiver.close)
        self.writer = FifoWriter(self.sound.fifo_path("mic_long"), random_pattern(5))
        self.writer.start()
        self.addCleanup(self.writer.stop)
        window = self.desk.start_app([os.path.join(GAME_DIR, "java"), "--title", "stand-in java"])
        window.wait_for_line(r"^window (\d+)$", START_TIMEOUT)
        self.process = None

    def start(self, stdout):
        """Reroder with the given standard output; its tray item."""
        previous = set(self.desk.items())
        log = open(self.desk.path("logs", "reroder-stdout-test.log"), "ab")
        self.addCleanup(log.close)
        self.process = subprocess.Popen([BINARY], env=self.desk.env(self.sound.env), stdin=subprocess.DEVNULL,
                                        stdout=stdout, stderr=log)
        self.addCleanup(stop_process, self.process)
        entries = wait_until(lambda: [e for e in self.desk.items() if e not in previous], START_TIMEOUT,
                             what="Reroder's tray item")
        return TrayItem(self.desk.bus, entries[0])

    def choose_the_microphone(self, item):
        """Picks the one microphone in the menu, as a user does; fails if the menu does not answer."""
        submenu = item.menu().find("Choose Input Source")
        self.assertIsNotNone(submenu)
        self.assertEqual(len(submenu.children), 1)
        item.click(submenu.children[0].id)

    def assert_still_sending(self, start, count, timeout=10):
        """count more datagrams arrive, all 2048 bytes, as one contiguous stretch of the microphone."""
        self.assertTrue(self.receiver.wait_for_count(start + count, timeout),
                        f"only {self.receiver.count() - start} of {count} datagrams within {timeout} s")
        datagrams = self.receiver.since(start)
        self.assertEqual({len(d) for d in datagrams}, {CHUNK})
        received = b"".join(datagrams)
        written = self.writer.snapshot()
        offset = written.find(received[:PROBE])
        self.assertTrue(offset >= 0 and written[offset:offset + len(received)] == received,
                        f"{len(datagrams)} datagrams are not a contiguous stretch of the microphone")
        self.assertFalse(process_gone(self.process.pid), "Reroder is gone")

    def test_a_reader_that_went_away_stops_nothing(self):
        read, write = os.pipe()
        os.close(read)  # before the program writes its first line
        item = self.start(write)
        os.close(write)
        self.assert_still_sending(0, 50, START_TIMEOUT)
        for _ in range(3):
            self.choose_the_microphone(item)
        self.assert_still_sending(self.receiver.count(), 50)
        self.process.terminate()
        self.assertEqual(self.process.wait(10), 0)

    def test_a_pipe_nobody_reads_stops_nothing_and_its_lines_come_back(self):
        read, write = os.pipe()
        self.addCleanup(os.close, read)
        fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096)
        item = self.start(write)
        os.close(write)
        self.assert_still_sending(0, 50, START_TIMEOUT)
        rss_before = rss_kib(self.process.pid)

        # Nobody reads: every choice writes a ten-kilobyte line that has nowhere to go.
        stuck_since = time.monotonic()
        start = self.receiver.count()
        choices = 0
        while time.monotonic() - stuck_since < STUCK_SECONDS:
            self.choose_the_microphone(item)
            choices += 1
            time.sleep(0.3)  # the pace of a user's clicks, not a wait for anything
        self.assertGreaterEqual(choices, 20)
        self.assert_still_sending(start, int(STUCK_SECONDS * 46.875) - 30, timeout=2)
        rss_after = rss_kib(self.process.pid)
        print(f"{choices} choices; VmRSS {rss_before} -> {rss_after} KiB", file=sys.stderr)
        # A sanitizer's allocator keeps freed memory back on purpose: the bound is for the real build.
        if not os.environ.get("RERODER_SANITIZER"):
            self.assertLess(rss_after - rss_before, 4096, "memory grew with the lines nobody read")

        # Read again: the kept lines come whole, then one more choice brings the count of the dropped.
        text = self.read_available(read, 2)
        self.choose_the_microphone(item)
        text += self.read_available(read, 2)
        lines = text.decode().split("\n")
        self.assertEqual(lines[-1], "", "a line was cut")
        selecting = [line for line in lines if line.startswith("Selecting")]
        self.assertTrue(selecting)
        for line in selecting:
            self.assertRegex(line, SELECTING)
        self.assertFalse([line for line in lines if line.startswith("ERROR!")], "a forged line came out")
        dropped = [int(m.group(1)) for m in map(DROPPED.match, lines) if m]
        self.assertTrue(dropped, "no line gave the count of the dropped ones")
        # Every choice left its line, or was counted as dropped (with the few other lines there are).
        self.assertLessEqual(len(selecting), choices + 1)
        self.assertGreaterEqual(len(selecting) + sum(dropped), choices + 1)
        self.assert_still_sending(self.receiver.count(), 20)

    @staticmethod
    def read_available(fd, quiet_seconds):
        """Everything the pipe gives until it has been quiet for quiet_seconds."""
        out = b""
        while select.select([fd], [], [], quiet_seconds)[0]:
            piece = os.read(fd, 65536)
            if not piece:
                break
            out += piece
        return out


if __name__ == "__main__":
    BINARY, GAME_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
