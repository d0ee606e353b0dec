#!/usr/bin/python3
"""How fast Reroder follows the focus, measured on the real stack.

    focus.py BINARY GAME_DIR [--desktop x11|sway|kwin|gnome] [--game native|xwayland] [--other native|xwayland]
             [--switches 20] [--idle-seconds 20] [--seed 1] [--json FILE]

It starts what measure.py starts (a private PulseAudio with a FIFO microphone fed in real time, Xvfb with
openbox, the stand-in `java` and `editor` windows, a private session bus with the tray watcher, the
voice-chat stand-in on 127.0.0.1:3520) and Reroder with `java` in front, plus an observer of its own
(focus_observer, built with the benchmarks) that stamps every change of the root window's
_NET_ACTIVE_WINDOW with the monotonic clock as soon as it has the event. Then,
--switches times, at a random moment (0.3-0.8 s after the last change, so the phase of the 1 s status
timer is random too):

  leave    xdotool activates `editor`; the figure is the arrival of the last datagram minus the moment
           the observer saw _NET_ACTIVE_WINDOW leave the game's window.
  return   xdotool activates `java`; the figure is the arrival of the first datagram minus the moment
           the observer saw _NET_ACTIVE_WINDOW name the game's window again.

While the game is not in front the writer is paused once Reroder's record stream has gone, and what the
FIFO kept since is read away; it resumes when the observer sees the game in front again, so the first
datagram after a return carries only audio written after the return: as with a live microphone, it
waits the 21.3 ms a datagram takes to fill.

Then, with `editor` in front, the wake-ups of the idle process are counted as measure.py counts them.

--desktop sway runs the same on a headless sway (tests/support/sway.py, as an unprivileged user) with
Reroder on its XWayland, as on a sway session: `java` and `editor` are native Wayland windows
(tests/support/wayland_window.py) or the XWayland stand-ins (--game, --other), `swaymsg [pid=N] focus`
switches, and the observer is a subscription of this script's own to sway's window events, stamped
as soon as an event is read; the values it sees are PIDs instead of windows.

--desktop kwin and --desktop gnome run it on kwin_wayland --virtual and gnome-shell --headless (each with
XWayland, Reroder on it; the GNOME Shell extension installed from BINARY's build folder into a private
prefix), as the end-to-end tests start them (tests/support/compositors.py), with native `java` and
`editor` windows; a window is brought to the front by mapping it afresh, and the observer is focus_probe
(built with the tests; --probe): the same kind of source as Reroder's, in a process of its own, its
report lines stamped as they are read.
Uses port 3520: do not run it while the end-to-end tests or measure.py run.
"""

import argparse
import contextlib
import json
import os
import random
import shutil
import socket
import struct
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import measure  # noqa: E402
from audio import FifoWriter, PulseAudioServer, random_pattern  # noqa: E402
from desktop import Desktop, wait_until  # noqa: E402
from compositors import GnomeDesktop, KWinDesktop  # noqa: E402
from sway import Sway  # noqa: E402
from voicechat import VoiceChat  # noqa: E402

PORT = 3520
START_TIMEOUT = 15
FILL_MS = 2048 / 2 / 48000 * 1000  # one datagram of 48 kHz s16 mono
LEAVE_TARGET_MS = 25.0
RETURN_TARGET_MS = 50.0 + FILL_MS


class ActiveWindowObserver:
    """focus_observer (FocusObserver.cpp) on the display: every value _NET_ACTIVE_WINDOW takes, with the
    CLOCK_MONOTONIC time (Python's time.monotonic) at which the observer had the event."""

    def __init__(self, path, env):
        self.changes = []
        self._lock = threading.Lock()
        self._armed = None
        self._process = subprocess.Popen([path], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True, bufsize=1)
        if self._process.stdout.readline().strip() != "ready":
            raise RuntimeError("the focus observer did not start")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def call_when(self, window, action):
        """Runs action (once) from the reading thread as soon as the value window is seen."""
        with self._lock:
            self._armed = (window, action)

    def _read(self):
        for line in self._process.stdout:
            when, window = line.split()
            when, window, action = float(when), int(window), None
            with self._lock:
                self.changes.append((when, window))
                if self._armed and self._armed[0] == window:
                    action, self._armed = self._armed[1], None
            if action:
                action()

    def first_change(self, since, accept):
        """The time of the first value after since that accept() takes, or None."""
        with self._lock:
            return next((when for when, window in self.changes if when >= since and accept(window)), None)

    def close(self):
        measure.stop_process(self._process)


class SwayFocusObserver(ActiveWindowObserver):
    """A subscription to sway's window events on its IPC socket: the PID of each window that takes the
    focus, with the CLOCK_MONOTONIC time at which the event was read."""

    def __init__(self, socket_path):
        self.changes = []
        self._lock = threading.Lock()
        self._armed = None
        self._socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._socket.connect(socket_path)
        payload = b'["window"]'
        self._socket.sendall(b"i3-ipc" + struct.pack("=II", len(payload), 2) + payload)
        self._stream = self._socket.makefile("rb")
        self._frame()  # the subscription's reply
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _frame(self):
        header = self._stream.read(14)
        if len(header) < 14:
            return None
        length, kind = struct.unpack("=II", header[6:])
        return kind, self._stream.read(length)

    def _read(self):
        while (message := self._frame()) is not None:
            when = time.monotonic()
            event = json.loads(message[1])
            if event.get("change") != "focus":
                continue
            pid, action = event.get("container", {}).get("pid"), None
            with self._lock:
                self.changes.append((when, pid))
                if self._armed and self._armed[0] == pid:
                    action, self._armed = self._armed[1], None
            if action:
                action()

    def close(self):
        self._socket.shutdown(socket.SHUT_RDWR)
        self._socket.close()


@contextlib.contextmanager
def x11_stage(args):
    """Xvfb with openbox and the X stand-ins; windows by their X id, switched with xdotool."""
    with Desktop(openbox=True) as desk:
        observer = ActiveWindowObserver(args.observer, desk.env())
        try:
            windows = {}
            for name in ("editor", "java"):
                window = desk.start_app([os.path.join(args.game_dir, name), "--title", f"stand-in {name}"])
                windows[name] = int(window.wait_for_line(r"^window (\d+)$", START_TIMEOUT).group(1))
            yield desk, windows, lambda name: measure.activate(desk, windows, name), observer, {}
        finally:
            observer.close()


@contextlib.contextmanager
def sway_stage(args):
    """A headless sway with Reroder on its XWayland; windows by their process's PID, switched by sway."""
    with Sway(xwayland=True) as sway, Desktop(display=sway.env["DISPLAY"]) as desk:
        windows = {}
        for name, kind in (("editor", args.other), ("java", args.game)):
            if kind == "native":
                windows[name] = sway.start_native(desk, name).pid
            else:
                app = desk.start_app([os.path.join(args.game_dir, name)])
                app.wait_for_line(r"^window \d+$", START_TIMEOUT)
                wait_until(lambda: any(pid == app.pid for pid, _, _ in sway.windows()), START_TIMEOUT,
                           what=f"the XWayland {name} in sway")
                windows[name] = app.pid
        observer = SwayFocusObserver(sway.env["SWAYSOCK"])
        try:
            yield desk, windows, lambda name: sway.focus(windows[name]), observer, sway.env
        finally:
            observer.close()


class ProbeFocusObserver(ActiveWindowObserver):
    """focus_probe on the desktop's session bus: each PID it reports (None for no window), with the
    CLOCK_MONOTONIC time at which its line was read."""

    def __init__(self, path, kind, env):
        self.changes = []
        self._lock = threading.Lock()
        self._armed = None
        self._process = subprocess.Popen([path, kind], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self._process.stdout:
            if not line.startswith("pid "):
                continue
            when, value, action = time.monotonic(), line.split()[1], None
            pid = int(value) if value.isdigit() else None
            with self._lock:
                self.changes.append((when, pid))
                if self._armed and self._armed[0] == pid:
                    action, self._armed = self._armed[1], None
            if action:
                action()


@contextlib.contextmanager
def compositor_stage(args):
    """KWin or GNOME Shell with Reroder on its XWayland; native windows by their process's PID, brought
    to the front by mapping them afresh."""
    with contextlib.ExitStack() as stack:
        if args.desktop == "kwin":
            desk = KWinDesktop()
        else:
            prefix = tempfile.mkdtemp(prefix="reroder-bench-gnome-")
            stack.callback(shutil.rmtree, prefix, True)
            subprocess.run(["cmake", "--install", os.path.dirname(os.path.abspath(args.binary)), "--prefix", prefix],
                           check=True, capture_output=True, timeout=120)
            desk = GnomeDesktop(extensions=[os.path.join(prefix, "share")])
        stack.enter_context(desk)
        native = {name: desk.start_wayland_window(name) for name in ("editor", "java")}
        observer = ProbeFocusObserver(args.probe, args.desktop, desk.env())
        stack.callback(observer.close)
        yield desk, {name: window.pid for name, window in native.items()}, lambda name: native[name].raise_(), \
            observer, {}


def drain_fifo(path):
    """Reads what the FIFO holds (nobody else reads it while no stream records); the byte count."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    total = 0
    try:
        while True:
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                break
            if not data:
                break
            total += len(data)
    finally:
        os.close(fd)
    return total


def run(args):
    rng = random.Random(args.seed)
    results = {"date": time.strftime("%Y-%m-%d %H:%M %Z"), "machine": measure.machine(), "binary": args.binary,
               "desktop": args.desktop}
    if args.desktop == "sway":
        results.update({"game": args.game, "other": args.other})
    stage = {"x11": x11_stage, "sway": sway_stage, "kwin": compositor_stage, "gnome": compositor_stage}[args.desktop]
    with PulseAudioServer([("bench_mic", "Bench Microphone")]) as sound, stage(args) as (desk, windows, activate,
                                                                                          observer, app_env), \
            VoiceChat(PORT) as receiver:
        fifo = sound.fifo_path("bench_mic")
        writer = FifoWriter(fifo, random_pattern(7))
        writer.start()
        try:
            activate("java")
            app = measure.start_reroder(desk, [args.binary], sound, "pulseaudio", env=dict(sound.env, **app_env))
            pid = app.pid
            if not receiver.wait_for_count(1, START_TIMEOUT):
                raise RuntimeError(f"no datagram within {START_TIMEOUT} s; Reroder said {app.lines!r}")
            time.sleep(2.0)  # past the FIFO's backlog from before capture started

            leaves, returns, drained = [], [], []
            for _ in range(args.switches):
                time.sleep(rng.uniform(0.3, 0.8))
                command = time.monotonic()
                activate("editor")
                left = wait_until(lambda: observer.first_change(command, lambda w: w != windows["java"]), 5,
                                  what="the observer seeing the game leave")
                wait_until(lambda: not measure.record_streams_of(sound, pid), 5, interval=0.01,
                           what="Reroder's stream closed")
                writer.pause()
                time.sleep(0.1)  # datagrams still on their way
                drained.append(drain_fifo(fifo))
                leaves.append((receiver.last_arrival() - left) * 1000)

                time.sleep(rng.uniform(0.3, 0.8))
                before = receiver.count()
                # The microphone "starts" when the game is seen in front again (a little late, if anything).
                observer.call_when(windows["java"], writer.resume)
                command = time.monotonic()
                activate("java")
                back = wait_until(lambda: observer.first_change(command, lambda w: w == windows["java"]), 5,
                                  what="the observer seeing the game back")
                if not receiver.wait_for_count(before + 1, 5):
                    raise RuntimeError("no datagram after the game came back")
                with receiver._lock:
                    first = receiver.arrivals[before]
                returns.append((first - back) * 1000)

            # Idle: the game not in front, nothing moving.
            activate("editor")
            wait_until(lambda: not measure.record_streams_of(sound, pid), 5, interval=0.05, what="stream closed")
            writer.pause()
            time.sleep(1.5)
            wake_ups, changes = measure.sample_wake_ups(pid, args.idle_seconds)
            spacing = [b - a for a, b in zip(wake_ups, wake_ups[1:])]
            results.update({
                "leave_ms": leaves, "return_ms": returns, "fifo_bytes_read_away": drained,
                "idle": {"seconds": args.idle_seconds, "wake_ups": len(wake_ups),
                         "wake_ups_per_s": len(wake_ups) / args.idle_seconds,
                         "spacing_min_s": min(spacing) if spacing else None,
                         "spacing_max_s": max(spacing) if spacing else None,
                         "samples_with_changes_by_thread": changes},
            })
        finally:
            writer.stop()
    results["machine"]["load_after"] = os.getloadavg()
    return results


def report(results):
    m = results["machine"]
    print(f"{results['date']}; {m['cores']} cores, {m['cpu']}; load average {m['load'][0]:.2f} before, "
          f"{m['load_after'][0]:.2f} after; {results['binary']}")
    if results["desktop"] == "sway":
        print(f"sway: the game a {results['game']} window, the other a {results['other']} one")
    leaves, returns = results["leave_ms"], results["return_ms"]
    leave_ok = max(leaves) <= LEAVE_TARGET_MS
    return_ok = max(returns) <= RETURN_TARGET_MS
    print(f"{len(leaves)} switches")
    print(f"  last datagram after the focus left:  median {statistics.median(leaves):7.1f} ms, worst {max(leaves):7.1f} ms "
          f"(target {LEAVE_TARGET_MS:.0f} ms): {'met' if leave_ok else 'MISSED'}")
    print(f"  first datagram after it returned:    median {statistics.median(returns):7.1f} ms, worst {max(returns):7.1f} ms "
          f"(target {RETURN_TARGET_MS:.1f} ms): {'met' if return_ok else 'MISSED'}")
    print(f"  all leave figures:  {' '.join(f'{v:.0f}' for v in leaves)}")
    print(f"  all return figures: {' '.join(f'{v:.0f}' for v in returns)}")
    print(f"  FIFO bytes read away while away: max {max(results['fifo_bytes_read_away'])}")
    i = results["idle"]
    print(f"idle: {i['wake_ups']} wake-ups in {i['seconds']:.0f} s ({i['wake_ups_per_s']:.2f}/s), spacing "
          f"{i['spacing_min_s']}-{i['spacing_max_s']} s; samples with a change by thread "
          f"{i['samples_with_changes_by_thread']}")
    return leave_ok and return_ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("game_dir")
    parser.add_argument("--observer", help="the focus_observer binary (default: bench/focus_observer next to "
                        "BINARY's build folder)")
    parser.add_argument("--desktop", choices=("x11", "sway", "kwin", "gnome"), default="x11")
    parser.add_argument("--probe", help="on kwin and gnome: the focus_probe binary (default: "
                        "tests/integration/wayland/focus_probe in BINARY's build folder)")
    parser.add_argument("--game", choices=("native", "xwayland"), default="native",
                        help="on sway: the game's window (default native)")
    parser.add_argument("--other", choices=("native", "xwayland"), default="native",
                        help="on sway: the other window (default native)")
    parser.add_argument("--switches", type=int, default=20)
    parser.add_argument("--idle-seconds", type=float, default=20.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    args.observer = args.observer or os.path.join(os.path.dirname(os.path.abspath(args.binary)), "bench",
                                                  "focus_observer")
    args.probe = args.probe or os.path.join(os.path.dirname(os.path.abspath(args.binary)), "tests", "integration",
                                            "wayland", "focus_probe")
    results = run(args)
    ok = report(results)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
