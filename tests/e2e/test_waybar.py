"""The tray icon as waybar shows it: waybar (its tray module, in its default style, whose tray is
#2980b9) on sway's headless backend, Reroder on sway's XWayland sending the icon by name, as on a sway
session where Reroder is installed, and a picture of the screen taken with grim in each state the
icon shows: not in focus, sending, speaking. waybar draws the installed file as it is, so the icon's
edge must read at 3:1 or better against the tray's colour.

Run: test_waybar.py BINARY GAME_DIR [unittest arguments]. Uses port 3520: run it alone.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import gi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from audio import FifoWriter, PulseAudioServer, tone_pattern  # noqa: E402
from contrast import edge_contrast  # noqa: E402
from desktop import Desktop, wait_until  # noqa: E402
from sway import Sway  # noqa: E402
from voicechat import VoiceChat  # noqa: E402

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

BINARY = GAME_DIR = None
PORT = 3520
START_TIMEOUT = 15
TRAY = (0x29, 0x80, 0xB9)  # waybar's default style: #tray { background-color: #2980b9; }
ICON_SIZE = 16  # waybar's default tray icon size


class Microphone:
    """Silence, or a loud tone while loud is set: the icon shows sending, or speaking."""

    def __init__(self):
        self.loud = False
        self._tone = tone_pattern(level=0.5, on_seconds=1.0, off_seconds=0.0)

    def __call__(self, count):
        return self._tone(count) if self.loud else bytes(count)


class WaybarTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sound = PulseAudioServer([("mic_a", "Microphone A")])
        cls.addClassCleanup(cls.sound.close)
        cls.sound.start()
        cls.sway = Sway(xwayland=True)
        cls.addClassCleanup(cls.sway.close)
        cls.sway.__enter__()
        # waybar's tray is the StatusNotifier watcher and host.
        cls.desk = Desktop(display=cls.sway.env.get("DISPLAY"), watcher=False)
        cls.addClassCleanup(cls.desk.close)
        cls.desk.__enter__()
        cls.receiver = VoiceChat(PORT)
        cls.addClassCleanup(cls.receiver.close)
        cls.microphone = Microphone()
        cls.writer = FifoWriter(cls.sound.fifo_path("mic_a"), cls.microphone)
        cls.writer.start()
        cls.addClassCleanup(cls.writer.stop)
        cls.shots = tempfile.mkdtemp(prefix="reroder-waybar-", dir=cls.desk.folder)

        # The icons found by name, as when Reroder is installed.
        share = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "share")
        cls.env = {**cls.sway.env, "XDG_DATA_DIRS": f"{share}:/usr/local/share:/usr/share"}
        config = os.path.join(cls.desk.folder, "waybar.json")
        with open(config, "w") as out:
            json.dump({"layer": "top", "position": "top", "modules-right": ["tray"], "tray": {"spacing": 8}}, out)
        cls.desk.start_app(["waybar", "-c", config, "-s", "/etc/xdg/waybar/style.css"], env=cls.env, name="waybar")
        wait_until(lambda: cls.desk.bus.name_has_owner("org.kde.StatusNotifierWatcher"), START_TIMEOUT,
                   what="waybar's tray watching for items")
        cls.windows = {name: cls.sway.start_native(cls.desk, name).pid for name in ("java", "editor")}
        cls.sway.focus(cls.windows["editor"])
        cls.app = cls.desk.start_app([BINARY], env={**cls.sound.env, **cls.env, "XDG_CURRENT_DESKTOP": "sway"})
        cls.item = cls.desk.wait_for_item(START_TIMEOUT)

    def tray_picture(self, name):
        """The tray module's part of a picture of the screen: (width, height, pixel(x, y))."""
        path = os.path.join(self.shots, name + ".png")
        subprocess.run(["grim", path], env={**os.environ, **self.sway.env}, check=True, timeout=10)
        screen = GdkPixbuf.Pixbuf.new_from_file(path)
        data, stride, channels = screen.get_pixels(), screen.get_rowstride(), screen.get_n_channels()

        def pixel(x, y):
            at = y * stride + x * channels
            return tuple(data[at:at + 3])
        # The bar is at the top; the tray is the part in the tray's colour.
        tray = [(x, y) for y in range(min(60, screen.get_height())) for x in range(screen.get_width())
                if pixel(x, y) == TRAY]
        if not tray:
            return None
        left, top = min(x for x, _ in tray), min(y for _, y in tray)
        right, bottom = max(x for x, _ in tray), max(y for _, y in tray)
        return right - left + 1, bottom - top + 1, lambda x, y: pixel(left + x, top + y)

    def icon_name(self):
        return str(self.item.properties().get("IconName", ""))

    def shows(self, state, arrange, icon_name, previous):
        """Brings the item to the state and waits for waybar to show its icon, unchanged over two
        pictures; the edge contrast, the number of edge pixels and the picture's pixels."""
        def settled():
            arrange()
            wait_until(lambda: self.icon_name() == icon_name, START_TIMEOUT, what=f"the item's {icon_name}")
            first, second = self.tray_picture(state), self.tray_picture(state)
            if not first or not second or self.icon_name() != icon_name:
                return None
            pixels = [first[2](x, y) for y in range(first[1]) for x in range(first[0])]
            same = first[:2] == second[:2] and pixels == [second[2](x, y) for y in range(second[1])
                                                           for x in range(second[0])]
            return (first, pixels) if same and pixels != previous else None
        picture, pixels = wait_until(settled, 20, what=f"waybar showing {icon_name}")
        worst, edge = edge_contrast(*picture, TRAY, reach=round(ICON_SIZE * 1.6 / 24) + 1)
        print(f"{state}: {icon_name} on #2980b9 at its edge {worst:.2f}:1 ({edge} edge pixels)", file=sys.stderr)
        return worst, edge, pixels

    def speak(self):
        """Speaking shows from the first loud chunk until the next status check (at most a second): a
        pause first, then the sound."""
        start = self.receiver.count()
        self.microphone.loud = False
        # A silent datagram: the relay has seen the pause, so the next sound is a change it shows.
        wait_until(lambda: any(not any(d) for d in self.receiver.since(start)), START_TIMEOUT, what="the pause")
        self.microphone.loud = True

    def test_each_state_reads_on_waybars_default_tray(self):
        states = [  # the state, how to get there, the icon the item names
            ("not in focus", lambda: self.sway.focus(self.windows["editor"]), "reroder-mic-slash-symbolic"),
            ("sending", lambda: self.sway.focus(self.windows["java"]), "reroder-mic-symbolic"),
            ("speaking", self.speak, "reroder-mic-fill-symbolic"),
        ]
        previous = None
        for state, arrange, icon_name in states:
            with self.subTest(state):
                worst, edge, previous = self.shows(state, arrange, icon_name, previous)
                self.assertGreater(edge, 20, "no icon in the tray")
                self.assertGreaterEqual(worst, 3.0)
        self.assertEqual(self.app.stop(), 0)


if __name__ == "__main__":
    BINARY, GAME_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
