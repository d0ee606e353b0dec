#!/usr/bin/python3
"""How fast Reroder follows the focus of native Wayland windows on KWin and GNOME Shell, measured on the
real stack.

    compositor_focus.py BINARY PROBE BUILD_DIR {kwin,gnome} [--switches 20] [--seed 1] [--json FILE]

It starts what the end-to-end tests start (a private PulseAudio with a FIFO microphone fed in real time,
kwin_wayland --virtual or gnome-shell --headless with Reroder's extension installed from BUILD_DIR into
a private prefix, native Wayland stand-ins `java` and `editor`, a private session bus with the tray
watcher, the voice-chat stand-in on 127.0.0.1:3520), Reroder on the compositor's XWayland with `java` in
front, and PROBE (focus_probe, built with the tests) as the observer: the same kind of source as
Reroder's, in a process of its own, whose report lines are stamped with the monotonic clock as they are
read. Then, --switches times, at a random moment 0.3-0.8 s after the last change (so the phase of the
1 s status timer is random too), as focus.py does on X11:

  leave    `editor` is mapped afresh (the compositor gives it the focus); the figure is the arrival of
           the last datagram minus the moment the observer heard the focus leave the game.
  return   `java` is mapped afresh; the figure is the arrival of the first datagram minus the moment the
           observer heard the game named again. The microphone is paused while the game is away and
           resumed when the observer hears it back, so the first datagram waits the 21.3 ms it takes to fill.

Uses port 3520: run it in a network namespace of its own (unshare -n), or while nothing else uses it.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import focus  # noqa: E402
import measure  # noqa: E402
from audio import FifoWriter, PulseAudioServer, random_pattern  # noqa: E402
from compositors import GnomeDesktop, KWinDesktop  # noqa: E402
from desktop import wait_until  # noqa: E402
from voicechat import VoiceChat  # noqa: E402

PORT = 3520
START_TIMEOUT = 20


class ProbeObserver:
    """focus_probe on the desktop's bus: every PID it reports, with the time its line was read."""

    def __init__(self, probe, kind, env):
        self.changes = []
        self._lock = threading.Lock()
        self._armed = None
        self._process = subprocess.Popen([probe, kind], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def call_when(self, pid, action):
        with self._lock:
            self._armed = (pid, action)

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

    def first_change(self, since, accept):
        with self._lock:
            return next((when for when, pid in self.changes if when >= since and accept(pid)), None)

    def close(self):
        measure.stop_process(self._process)


def make_desktop(kind, build, cleanup):
    if kind == "kwin":
        return KWinDesktop()
    prefix = tempfile.mkdtemp(prefix="reroder-bench-gnome-")
    cleanup.append(lambda: shutil.rmtree(prefix, ignore_errors=True))
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True, timeout=120)
    return GnomeDesktop(extensions=[os.path.join(prefix, "share")])


def run(args):
    rng = random.Random(args.seed)
    results = {"date": time.strftime("%Y-%m-%d %H:%M %Z"), "machine": measure.machine(), "binary": args.binary,
               "compositor": args.compositor}
    cleanup = []
    try:
        with PulseAudioServer([("bench_mic", "Bench Microphone")]) as sound, \
                make_desktop(args.compositor, args.build, cleanup) as desk, VoiceChat(PORT) as receiver:
            fifo = sound.fifo_path("bench_mic")
            writer = FifoWriter(fifo, random_pattern(7))
            writer.start()
            observer = ProbeObserver(args.probe, args.compositor, desk.env())
            try:
                editor = desk.start_wayland_window("editor")
                game = desk.start_wayland_window("java")
                wait_until(lambda: observer.first_change(0, lambda p: p == game.pid), START_TIMEOUT,
                           what="the game in front")
                app = desk.start_app([args.binary], env=sound.env)
                if not receiver.wait_for_count(1, START_TIMEOUT):
                    raise RuntimeError(f"no datagram within {START_TIMEOUT} s; Reroder said {app.lines!r}")
                time.sleep(2.0)  # past the FIFO's backlog from before capture started

                leaves, returns, drained = [], [], []
                for _ in range(args.switches):
                    time.sleep(rng.uniform(0.3, 0.8))
                    command = time.monotonic()
                    editor.raise_()
                    left = wait_until(lambda: observer.first_change(command, lambda p: p != game.pid), 5,
                                      what="the observer hearing the game leave")
                    wait_until(lambda: not measure.record_streams_of(sound, app.pid), 5, interval=0.01,
                               what="Reroder's stream closed")
                    writer.pause()
                    time.sleep(0.1)  # datagrams still on their way
                    drained.append(focus.drain_fifo(fifo))
                    leaves.append((receiver.last_arrival() - left) * 1000)

                    time.sleep(rng.uniform(0.3, 0.8))
                    before = receiver.count()
                    observer.call_when(game.pid, writer.resume)
                    command = time.monotonic()
                    game.raise_()
                    back = wait_until(lambda: observer.first_change(command, lambda p: p == game.pid), 5,
                                      what="the observer hearing the game back")
                    if not receiver.wait_for_count(before + 1, 5):
                        raise RuntimeError("no datagram after the game came back")
                    with receiver._lock:
                        first = receiver.arrivals[before]
                    returns.append((first - back) * 1000)
                results.update({"leave_ms": leaves, "return_ms": returns, "fifo_bytes_read_away": drained})
            finally:
                observer.close()
                writer.stop()
    finally:
        for step in cleanup:
            step()
    results["machine"]["load_after"] = os.getloadavg()
    return results


def report(results):
    m = results["machine"]
    print(f"{results['date']}; {m['cores']} cores, {m['cpu']}; load average {m['load'][0]:.2f} before, "
          f"{m['load_after'][0]:.2f} after; {results['binary']} on {results['compositor']}")
    leaves, returns = results["leave_ms"], results["return_ms"]
    leave_ok, return_ok = max(leaves) <= focus.LEAVE_TARGET_MS, max(returns) <= focus.RETURN_TARGET_MS
    print(f"{len(leaves)} switches")
    print(f"  last datagram after the focus left:  median {statistics.median(leaves):7.1f} ms, worst "
          f"{max(leaves):7.1f} ms (target {focus.LEAVE_TARGET_MS:.0f} ms): {'met' if leave_ok else 'MISSED'}")
    print(f"  first datagram after it returned:    median {statistics.median(returns):7.1f} ms, worst "
          f"{max(returns):7.1f} ms (target {focus.RETURN_TARGET_MS:.1f} ms): {'met' if return_ok else 'MISSED'}")
    print(f"  all leave figures:  {' '.join(f'{v:.0f}' for v in leaves)}")
    print(f"  all return figures: {' '.join(f'{v:.0f}' for v in returns)}")
    return leave_ok and return_ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("probe")
    parser.add_argument("build")
    parser.add_argument("compositor", choices=("kwin", "gnome"))
    parser.add_argument("--switches", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    results = run(args)
    ok = report(results)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
