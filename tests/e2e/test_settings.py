"""The real binary with a hostile settings file: a FIFO, a folder, a symlink to a device node, a 2 MiB
file and binary junk in its place. It starts as usual, says why in one line, uses the default
microphone, and leaves the thing in the file's place exactly as it was, also when a device is chosen.

Run: test_settings.py BINARY [unittest arguments]. Needs no port: the game is never in front.
"""

import hashlib
import os
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from audio import PulseAudioServer  # noqa: E402
from desktop import Desktop, TrayItem, wait_until  # noqa: E402

BINARY = None
START_TIMEOUT = 15
STORED = b"[General]\nlastAudioInputUid=mic_b\n"


def fingerprint(path):
    """The path and what it leads to: kind, inode, device number, size, and a regular file's bytes."""
    link = os.lstat(path)
    out = [stat.S_IFMT(link.st_mode), link.st_ino, os.readlink(path) if stat.S_ISLNK(link.st_mode) else None]
    try:
        target = os.stat(path)
    except OSError:
        return out
    out += [stat.S_IFMT(target.st_mode), target.st_ino, target.st_rdev, target.st_size]
    if stat.S_ISREG(target.st_mode):
        with open(path, "rb") as data:
            out.append(hashlib.sha256(data.read()).hexdigest())
    return out


def make_fifo(path, _folder):
    os.mkfifo(path, 0o600)


def make_folder(path, _folder):
    os.mkdir(path)
    with open(os.path.join(path, "kept"), "wb") as kept:
        kept.write(STORED)


def make_device_link(path, folder):
    # A private node of the null device's kind in the test's own folder: nothing real is at risk.
    node = os.path.join(folder, "node")
    os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    os.symlink(node, path)


def make_huge(path, _folder):
    # A valid file that names the second microphone: read, it would be chosen instead of the default.
    with open(path, "wb") as big:
        big.write(STORED + b";" + b"x" * (2 << 20) + b"\n")


def make_junk(path, _folder):
    with open(path, "wb") as junk:
        junk.write(b"\x00\x01\xff\xfe[[[\n" + STORED + b"\x00=\x80[Gen\n" * 64)


class HostileSettingsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sound = PulseAudioServer([("mic_a", "Microphone A"), ("mic_b", "Microphone B")])
        cls.addClassCleanup(cls.sound.close)
        cls.sound.start()
        cls.desk = Desktop()
        cls.addClassCleanup(cls.desk.close)
        cls.desk.__enter__()

    def input_items(self, item):
        submenu = item.menu().find("Choose Input Source")
        return [(c.title, "icon-data" in c.props or "icon-name" in c.props) for c in submenu.children]

    def test_starts_with_the_default_microphone_and_leaves_the_file_as_it_was(self):
        cases = {  # how to make it, what the line says, whether a choice must leave it too
            "a FIFO": (make_fifo, "is not a regular file", True),
            "a folder": (make_folder, "is not a regular file", True),
            "a symlink to a device node": (make_device_link, "is not a regular file", True),
            "a 2 MiB file": (make_huge, "is larger than 1 MiB", True),
            "binary junk": (make_junk, "is corrupt", False),
        }
        for number, (name, (make, reason, choose)) in enumerate(cases.items()):
            with self.subTest(name):
                folder = self.desk.path(f"case{number}")
                config = os.path.join(folder, "config")
                os.makedirs(os.path.join(config, "reroder"))
                path = os.path.join(config, "reroder", "reroder.ini")
                make(path, folder)
                before = fingerprint(path)

                previous = set(self.desk.items())
                app = self.desk.start_app([BINARY], env={**self.sound.env, "XDG_CONFIG_HOME": config})
                try:
                    entries = wait_until(lambda: [e for e in self.desk.items() if e not in previous], START_TIMEOUT,
                                         what="the tray item")
                    item = TrayItem(self.desk.bus, entries[0])
                    expected = [("Microphone A (Default)", True), ("Microphone B", False)]
                    try:
                        wait_until(lambda: self.input_items(item) == expected, START_TIMEOUT)
                    except TimeoutError:
                        self.fail(f"input menu {self.input_items(item)}, not {expected}; said {app.lines}")
                    said = [line for line in app.lines if path in line]
                    self.assertEqual(len(said), 1, app.lines)
                    self.assertIn(reason, said[0])
                    self.assertEqual(fingerprint(path), before)

                    if choose:
                        lines = len(app.lines)
                        submenu = item.menu().find("Choose Input Source")
                        item.click(submenu.find("Microphone B").id)
                        app.wait_for_line(r"^Selecting Microphone B ", 5, start=lines)
                        refused = app.wait_for_line("not saved", 5, start=lines)
                        self.assertIn(path, refused.string)
                        self.assertIn(reason, refused.string)
                        self.assertEqual(fingerprint(path), before)
                finally:
                    app.stop()
                self.assertFalse(app.running())


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
