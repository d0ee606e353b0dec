"""The real binary with a hostile settings file: a FIFO, a folder, a symlink to a device node, a 2 MiB
file, binary junk and a symlink that others could have placed in its place. It starts as usual, says why
in one line, uses the default microphone, and leaves the thing in the file's place exactly as it was,
also when a device is chosen. And with a usable file where the disk is full or the temporary folder
cannot be used: the saved microphone is used, and a choice that cannot be saved leaves the file whole,
says so in one line and still takes effect.

Run: test_settings.py BINARY [unittest arguments]. Needs no port: the game is never in front.
"""

import ctypes
import errno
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
KEPT = STORED + b"\n[Kept]\nnote=the user's own\n"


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


def make_planted_link(path, folder):
    # Someone who can write the settings folder links the file to one of the user's own.
    secret = os.path.join(folder, "secret")
    with open(secret, "wb") as private:
        private.write(STORED)
    os.chmod(secret, 0o600)
    os.symlink(secret, path)
    os.chmod(os.path.dirname(path), 0o777)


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
            "a symlink in a folder others can write": (make_planted_link, "is a symlink in a folder others can write",
                                                       True),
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

    def start(self, config, tmpdir):
        previous = set(self.desk.items())
        app = self.desk.start_app([BINARY], env={**self.sound.env, "XDG_CONFIG_HOME": config, "TMPDIR": tmpdir})
        self.addCleanup(app.stop)
        entries = wait_until(lambda: [e for e in self.desk.items() if e not in previous], START_TIMEOUT,
                             what="the tray item")
        return app, TrayItem(self.desk.bus, entries[0])

    def wait_for_inputs(self, app, item, expected):
        try:
            wait_until(lambda: self.input_items(item) == expected, START_TIMEOUT)
        except TimeoutError:
            self.fail(f"input menu {self.input_items(item)}, not {expected}; said {app.lines}")

    def choose_default(self, app, item):
        lines = len(app.lines)
        submenu = item.menu().find("Choose Input Source")
        item.click(submenu.find("Microphone A (Default)").id)
        app.wait_for_line(r"^Selecting Microphone A ", 5, start=lines)
        return lines

    def test_a_temporary_folder_that_cannot_be_used_changes_nothing(self):
        config = self.desk.path("tmpdir-config")
        os.makedirs(os.path.join(config, "reroder"))
        path = os.path.join(config, "reroder", "reroder.ini")
        with open(path, "wb") as stored:
            stored.write(KEPT)
        not_a_folder = self.desk.path("tmpdir-is-a-file")
        open(not_a_folder, "wb").close()

        app, item = self.start(config, not_a_folder)
        self.wait_for_inputs(app, item, [("Microphone A (Default)", False), ("Microphone B", True)])
        self.choose_default(app, item)
        self.wait_for_inputs(app, item, [("Microphone A (Default)", True), ("Microphone B", False)])
        with open(path, "rb") as saved:
            self.assertEqual(saved.read(), b"[General]\nlastAudioInputUid=mic_a\n\n[Kept]\nnote=the user's own\n")
        self.assertEqual([line for line in app.lines if path in line], [])

    def test_on_a_full_disk_the_file_stays_whole_and_the_choice_takes_effect(self):
        config = self.desk.path("full-config")
        os.makedirs(config)
        if not mount_small_tmpfs(config):
            self.skipTest("mounting a tmpfs is not allowed here")
        self.addCleanup(libc.umount2, config.encode(), 2)  # MNT_DETACH
        os.makedirs(os.path.join(config, "reroder"))
        path = os.path.join(config, "reroder", "reroder.ini")
        with open(path, "wb") as stored:
            stored.write(KEPT)
        fill_up(config)

        # Full too, as the temporary folder: the saved microphone is read without one.
        app, item = self.start(config, config)
        self.wait_for_inputs(app, item, [("Microphone A (Default)", False), ("Microphone B", True)])
        lines = self.choose_default(app, item)
        refused = app.wait_for_line("not saved", 5, start=lines)
        self.assertIn(path, refused.string)
        self.assertIn("No space left on device", refused.string)
        self.wait_for_inputs(app, item, [("Microphone A (Default)", True), ("Microphone B", False)])
        self.assertEqual(len([line for line in app.lines if path in line]), 1, app.lines)
        with open(path, "rb") as kept:
            self.assertEqual(kept.read(), KEPT)
        self.assertEqual(sorted(os.listdir(os.path.join(config, "reroder"))), ["reroder.ini"])


libc = ctypes.CDLL(None, use_errno=True)


def mount_small_tmpfs(folder):
    """A tmpfs of a few pages on folder, seen only by this process and what it starts from now on."""
    clone_newns, ms_rec, ms_private = 0x00020000, 0x4000, 0x40000
    return (libc.unshare(clone_newns) == 0 and libc.mount(b"none", b"/", None, ms_rec | ms_private, None) == 0
            and libc.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, b"size=64k") == 0)


def fill_up(folder):
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as filler:
        try:
            while True:
                filler.write(b"x" * 4096)
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise


if __name__ == "__main__":
    # The folders made here are writable by nobody else whatever umask the run has (a symlink is followed
    # only there); the case that needs another kind sets it itself.
    os.umask(0o022)
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
