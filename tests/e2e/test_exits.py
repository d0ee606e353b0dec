"""How the real binary ends when its desktop goes, or cannot start on it: the X server or the session
bus lost under it, a display that cannot be used, an X server that resets when its last client
leaves, and the one-instance lock in places others can reach.

Run: test_exits.py BINARY [unittest arguments]. OneInstanceTest plants files in /tmp and /run/user:
run it only with an empty /tmp and /run/user of its own (tests/support/isolated.py --private-tmp),
which it checks for.
"""

import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from desktop import Desktop, wait_until  # noqa: E402
from syscalls import start_traced, trace_lines  # noqa: E402

BINARY = None
START_TIMEOUT = 15
READY = r"^Socket State: Ready$"


class SessionLossTest(unittest.TestCase):
    """Losing the X server or the session bus ends the program through its own shut-down (the link's
    "cancelled" is written there), with status 1 and one line that says why, never by a signal."""

    def lose(self, which, line):
        with Desktop() as desk:
            app = desk.start_app([BINARY])
            app.wait_for_line(READY, START_TIMEOUT)
            desk.wait_for_item(START_TIMEOUT)
            # The desktop's first two programs are the X server and the bus.
            desk._processes[0 if which == "x" else 1].kill()
            status = app.wait_exit(20)
            self.assertEqual(status, 1, app.lines)
            self.assertEqual(app.lines.count(line.format(display=desk.display)), 1, app.lines)
            self.assertEqual(app.lines[-1], "cancelled", app.lines)

    def test_the_x_server_killed_ten_times(self):
        for run in range(10):
            with self.subTest(run=run):
                self.lose("x", "Lost the X display \"{display}\": Reroder ends")

    def test_the_session_bus_killed(self):
        self.lose("bus", "Lost the session bus: Reroder ends")


class UnusableDisplayTest(unittest.TestCase):
    def test_one_line_and_status_2_before_qt_opens_it(self):
        with Desktop(watcher=False) as desk:
            display = desk.display
            cases = {  # name: (arguments, environment, what the line names)
                "a screen the server lacks": ([], {"DISPLAY": display + ".5"}, display + ".5"),
                "-display with such a screen": (["-display", display + ".9"], {}, display + ".9"),
                "--display with such a screen": (["--display", display + ".1"], {}, display + ".1"),
                "-platform garbage": (["-platform", "garbage"], {}, "garbage"),
                "QT_QPA_PLATFORM garbage": ([], {"QT_QPA_PLATFORM": "garbage"}, "garbage"),
                "a list of unknown platforms": (["-platform", "garbage;nonsense:x=1"], {}, "garbage"),
            }
            for name, (arguments, env, mentioned) in cases.items():
                with self.subTest(name):
                    done = subprocess.run([BINARY, *arguments], env=desk.env(env), capture_output=True, text=True,
                                          timeout=20)
                    self.assertEqual(done.returncode, 2, (done.stdout, done.stderr[-500:]))
                    lines = done.stdout.splitlines()
                    self.assertEqual(len(lines), 1, done.stdout)
                    self.assertIn(mentioned, lines[0])
            # A list Qt can work through starts: its first usable entry is taken.
            app = desk.start_app([BINARY, "-platform", "garbage;xcb"])
            app.wait_for_line(READY, START_TIMEOUT)


X_CONNECT = re.compile(r'^connect\((\d+), \{sa_family=AF_UNIX, sun_path=@?"[^"]*/\.X11-unix/X\d+"\}, \d+\) = 0')
CLOSE = re.compile(r"^close\((\d+)\)")


class DisplayCheckTest(unittest.TestCase):
    """The start-up's check of the X display keeps its connection until Qt has made its own: closed
    before, it can be the last client leaving an X server that resets then (Xvfb and Xorg without
    -noreset), and Qt aborts when the reset drops the connection it is making. Told from the order
    of the program's connects and closes on the X socket, not from a reset's luck."""

    def test_the_check_stays_connected_until_qt_is_and_no_longer(self):
        with Desktop(watcher=False) as desk:
            log = desk.path("calls")
            app, pid = start_traced(desk, [BINARY], ["connect", "close"], log)
            app.wait_for_line(READY, START_TIMEOUT)
            os.kill(pid, signal.SIGTERM)
            self.assertEqual(app.wait_exit(20), 0, app.lines)
            # For each X connection of the main thread, in order: which of the earlier ones were open then.
            open_then, connection_of = [], {}
            for tid, call in trace_lines(log):
                if tid != pid:
                    continue
                if match := X_CONNECT.match(call):
                    open_then.append(set(connection_of.values()))
                    connection_of[match[1]] = len(open_then) - 1
                elif match := CLOSE.match(call):
                    connection_of.pop(match[1], None)
            # The check's, Qt's, then the program's own for the frontmost window.
            self.assertGreaterEqual(len(open_then), 3, open_then)
            self.assertEqual(open_then[1], {0}, "the check's connection was closed before Qt connected")
            self.assertNotIn(0, open_then[2], "the check's connection outlived Qt's start")


LOCK = "org.reroder.Reroder"
NOBODY = 65534


def private_tmp():
    """Whether /tmp is an empty tmpfs of this process's own, as isolated.py --private-tmp makes it."""
    with open("/proc/self/mountinfo") as mounts:
        mine = [line.split() for line in mounts]
    return any(fields[4] == "/tmp" and "tmpfs" in fields[fields.index("-") + 1] for fields in mine)


@unittest.skipUnless(os.geteuid() == 0, "files of another user need root to make")
class OneInstanceTest(unittest.TestCase):
    """The lock lives only where nobody else can make it or hold it."""

    def setUp(self):
        if not private_tmp():
            self.skipTest("needs an empty /tmp of its own (tests/support/isolated.py --private-tmp)")
        self.desk = Desktop(watcher=False)
        self.addCleanup(self.desk.close)
        self.desk.__enter__()
        self.uid = os.getuid()
        # Each case plants its own; the /tmp is this run's alone.
        for leftover in (f"/tmp/{LOCK}-{self.uid}", f"/tmp/{LOCK}-{self.uid}.lock"):
            subprocess.run(["rm", "-rf", leftover], check=True)

    def hold_as_nobody(self, path):
        """Another user's program holding a lock on path (a file anyone may open); stopped at the end."""
        holder = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                   "flock", "--no-fork", path, "sleep", "60"], stdin=subprocess.DEVNULL)
        self.addCleanup(holder.wait, 10)
        self.addCleanup(holder.kill)
        wait_until(lambda: subprocess.run(["flock", "-n", path, "true"]).returncode == 1, 5, interval=0.05,
                   what="the other user's lock held")

    def start(self, env):
        return self.desk.start_app([BINARY], env=env)

    def test_a_lock_another_user_planted_blocks_no_start(self):
        # Where the file of the last resort used to be: open to all, held by nobody's process.
        planted = f"/tmp/{LOCK}-{self.uid}.lock"
        with open(planted, "w"):
            pass
        os.chmod(planted, 0o666)
        os.chown(planted, NOBODY, NOBODY)
        self.hold_as_nobody(planted)
        without = {"XDG_RUNTIME_DIR": ""}
        first = self.start(without)
        first.wait_for_line(READY, START_TIMEOUT)
        # Two starts without a runtime folder still meet, in a folder made for the lock.
        second = subprocess.run([BINARY], env=self.desk.env(without), capture_output=True, text=True, timeout=20)
        self.assertEqual((second.returncode, second.stdout), (1, "Reroder is already running\n"))
        made = os.stat(f"/tmp/{LOCK}-{self.uid}")
        self.assertEqual((made.st_uid, made.st_mode & 0o777), (self.uid, 0o700))

    def test_a_missing_or_read_only_runtime_folder_still_meets_the_other_start(self):
        # Read-only for root too: a read-only mount (this run's mounts are its own).
        read_only = self.desk.path("read-only")
        os.mkdir(read_only, 0o700)
        subprocess.run(["mount", "--bind", read_only, read_only], check=True)
        self.addCleanup(subprocess.run, ["umount", read_only])
        subprocess.run(["mount", "-o", "remount,bind,ro", read_only], check=True)
        for name, folder in (("missing", self.desk.path("gone")), ("read-only", read_only)):
            with self.subTest(name):
                runtime = {"XDG_RUNTIME_DIR": folder}
                first = self.start(runtime)
                first.wait_for_line(READY, START_TIMEOUT)
                second = subprocess.run([BINARY], env=self.desk.env(runtime), capture_output=True, text=True,
                                        timeout=20)
                self.assertEqual((second.returncode, second.stdout), (1, "Reroder is already running\n"))
                first.stop()

    def test_no_private_place_says_the_guard_is_off_and_starts(self):
        # The folder Reroder would make, made first by another user, with their lock held in it.
        folder = f"/tmp/{LOCK}-{self.uid}"
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        os.chown(folder, NOBODY, NOBODY)
        inside = os.path.join(folder, LOCK + ".lock")
        with open(inside, "w"):
            pass
        os.chmod(inside, 0o666)
        self.hold_as_nobody(inside)
        app = self.start({"XDG_RUNTIME_DIR": ""})
        line = app.wait_for_line(r"^No private folder for the one-instance lock", START_TIMEOUT)
        self.assertIn(folder + ": owned by another user", line.string)
        app.wait_for_line(READY, START_TIMEOUT)


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
