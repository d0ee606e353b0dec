#!/usr/bin/python3
"""A self-contained demo of Reroder for a machine without a desktop.

    demo.py --binary build/reroder --game-dir build/game [--reason TEXT] [--announced] [--switch-seconds S]

It starts, each in its own temporary folder: a private PulseAudio whose default microphone plays a
440 Hz tone in bursts (the pauses let the speaking icon change), Xvfb with openbox, the stand-in game
window (`java`) and a stand-in editor window, a private session bus with the tray watcher stand-in,
the voice-chat stand-in on 127.0.0.1:3520 printing once a second, and Reroder itself. Every few
seconds (--switch-seconds, 8 by default) it brings the editor or the game to the front and says so
("demo: ..."), so the datagram count drops to 0 and comes back. It prints Reroder's standard output
("reroder: ...") and its tray state ("tray: ...": the status line, and what the icon shows, in words)
as they change, each line whole. Ctrl+C (SIGINT) or SIGTERM stops everything it started, by
pid, and it exits 0.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from audio import FifoWriter, PulseAudioServer, process_gone, tone_pattern  # noqa: E402
from desktop import Desktop, TrayItem  # noqa: E402
from voicechat import VoiceChat, report  # noqa: E402

PORT = 3520
_SAYING = threading.Lock()

# The icon's symbol by the theme name the item carries: our own names, or the desktop theme's.
SYMBOLS = {
    "reroder-mic-symbolic": "mic", "microphone-sensitivity-low-symbolic": "mic",
    "reroder-mic-fill-symbolic": "mic.fill", "microphone-sensitivity-high-symbolic": "mic.fill",
    "reroder-mic-slash-symbolic": "mic.slash", "microphone-sensitivity-muted-symbolic": "mic.slash",
    "reroder-mic-slash-fill-symbolic": "mic.slash.fill", "microphone-disabled-symbolic": "mic.slash.fill",
}
# The crossed-out microphone stands for several states; the status line tells which.
NOT_SENDING_BECAUSE = (("not in focus", "not in focus"), ("not running", "voice chat not running"),
                       ("Microphone not available", "microphone not available"))


def say(line):
    """Prints one whole line: the reporter thread and the main thread never mix theirs."""
    with _SAYING:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def icon_state(icon_name, has_picture, status):
    """What the icon shows, in words, given the item's IconName, whether it carries a picture, and the
    status line at the same moment."""
    symbol = SYMBOLS.get(icon_name)
    if symbol == "mic":
        return "sending"
    if symbol == "mic.fill":
        return "speaking"
    if symbol == "mic.slash":
        return next((words for text, words in NOT_SENDING_BECAUSE if text in status), "not sending")
    if symbol == "mic.slash.fill":
        return "no access to the microphone"
    if icon_name:
        return f"theme icon {icon_name}"
    if not has_picture:
        return "nothing"
    # Until the first status check the button shows its title, the saluting face.
    return "starting" if not status.startswith("Status: ") else "a picture without a theme name"


def detect_reason():
    """Why there is no desktop to run on, or None when there is one."""
    no_display = not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY")
    no_sound = False
    if shutil.which("pactl"):
        try:
            no_sound = subprocess.run(["pactl", "info"], capture_output=True, timeout=5).returncode != 0
        except subprocess.TimeoutExpired:
            no_sound = True
    if no_display and no_sound:
        return "no display and no sound server found"
    if no_display:
        return "no display found"
    if no_sound:
        return "no sound server found"
    return None


def children(pid):
    """The pids whose parent is pid, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if int(fields[1]) == pid and fields[0] not in ("Z", "X"):
            found.append(int(entry))
    return sorted(found)


class TrayWatch:
    """Prints the tray item's status line and what its icon shows whenever they change."""

    def __init__(self, item):
        self.item = item
        self.status = None
        self.icon = None
        self.seen = None

    def poll(self):
        try:
            props = self.item.properties()
            status = self.item.menu().children[0].title
        except Exception as error:  # the item may be gone for a moment; try again next time
            status, props = f"(unreadable: {type(error).__name__})", None
        icon = None if props is None else icon_state(str(props.get("IconName", "")), bool(props.get("IconPixmap")),
                                                     status)
        # The icon and the status line are two reads: one taken while Reroder changes its state (as it
        # does right after a focus switch) pairs the old icon with the new line. Only a pair read alike
        # twice in a row is told.
        seen, self.seen = self.seen, (status, icon)
        if seen != self.seen:
            return
        if status != self.status:
            self.status = status
            say(f"tray: {status}")
        if icon is not None and icon != self.icon:
            self.icon = icon
            say(f"tray: icon: {icon}")


def icon_search_path(binary):
    """XDG_DATA_DIRS with the build tree's share/ first, where it holds the status icons: the item then
    names its icons as an installed Reroder does."""
    share = os.path.join(os.path.dirname(os.path.abspath(binary)), "share")
    if not os.path.isdir(os.path.join(share, "icons")):
        return {}
    return {"XDG_DATA_DIRS": os.pathsep.join([share, os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"])}


class FocusSwitcher:
    """Brings the game and the editor to the front in turn, every `period` seconds, and says so."""

    def __init__(self, desk, windows, period):
        self.desk, self.windows, self.period = desk, windows, period
        self.game_in_front = True
        self.bring_to_front("java")
        self.next_switch = time.monotonic() + period

    def bring_to_front(self, name):
        subprocess.run(["xdotool", "windowactivate", str(self.windows[name])], env=self.desk.env(),
                       capture_output=True, timeout=10)

    def poll(self):
        if time.monotonic() < self.next_switch:
            return
        self.next_switch += self.period
        self.game_in_front = not self.game_in_front
        self.bring_to_front("java" if self.game_in_front else "editor")
        if self.game_in_front:
            say("demo: the stand-in game is in front again: Reroder sends")
        else:
            say("demo: a stand-in editor is in front of the game: Reroder stops sending (0 datagrams)")


def run(binary, game_dir, stop, switch_seconds):
    started = []
    with PulseAudioServer([("demo_mic", "Demo Microphone")], new_session=True) as sound, \
            Desktop(openbox=True, new_session=True) as desk, VoiceChat(PORT) as receiver:
        writer = FifoWriter(sound.fifo_path("demo_mic"), tone_pattern())
        writer.start()
        try:
            windows = {}
            for name, title in (("editor", "Stand-in editor"), ("java", "Stand-in game")):
                window = desk.start_app([os.path.join(game_dir, name), "--title", title])
                windows[name] = int(window.wait_for_line(r"^window (\d+)$", 10).group(1))
            app = desk.start_app([binary], env={**sound.env, **icon_search_path(binary)})
            say(f"demo: running {', '.join(str(p) for p in children(os.getpid()))} "
                f"(sound server {sound.process.pid}, reroder {app.pid}); voice chat on 127.0.0.1:{receiver.port}")
            reporter = threading.Thread(target=report, args=(receiver, stop, say), daemon=True)
            reporter.start()

            printed = 0
            watch = None
            switcher = FocusSwitcher(desk, windows, switch_seconds)
            while not stop.wait(0.1):
                switcher.poll()
                for line in app.lines[printed:]:
                    say(f"reroder: {line}")
                printed = len(app.lines)
                if not app.running():
                    say(f"demo: reroder exited with status {app.process.poll()}")
                    break
                if watch is None:
                    entries = desk.items()
                    if entries:
                        watch = TrayWatch(TrayItem(desk.bus, entries[0]))
                if watch:
                    watch.poll()
            started = children(os.getpid())
        finally:
            writer.stop()
    # Everything above was stopped by pid on leaving the with-blocks; say so from /proc.
    left = [pid for pid in started if not process_gone(pid)]
    say("demo: stopped" + (f"; still running: {left}" if left else ""))
    return 0 if not left else 1


def main():
    parser = argparse.ArgumentParser(description="Self-contained demo of Reroder.")
    parser.add_argument("--binary", required=True)
    parser.add_argument("--game-dir", required=True)
    parser.add_argument("--reason", help="why the demo runs instead of Reroder (detected when absent)")
    parser.add_argument("--announced", action="store_true", help="the caller has printed the first line")
    parser.add_argument("--switch-seconds", type=float, default=8.0,
                        help="how long the game, then the editor, stays in front")
    args = parser.parse_args()

    stop = threading.Event()
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: stop.set())
    if not args.announced:
        reason = args.reason or detect_reason() or "started directly"
        say(f"Demo mode: {reason}; running Reroder against a private sound server, X display and voice-chat "
            "stand-in. Ctrl+C stops it.")
    try:
        return run(args.binary, args.game_dir, stop, args.switch_seconds)
    except (OSError, RuntimeError, TimeoutError) as error:
        say(f"demo: could not start: {error}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
