"""The graph-paced microphone (graph_mic.c) behind the interface of audio.FifoWriter that the
whole-process scripts use: `written`, `timeline`, `snapshot()`, `dropped`, pause() and resume().

The graph asks its source for one quantum a cycle and passes it on in that same cycle (measured:
what graph_mic fills at time t reaches a recording client within a millisecond of t). A sound card
driving the graph hands over, at the start of a cycle, what it recorded over the last quantum; so
the n samples graph_mic fills at time t are stamped as recorded over [t - n/48000, t], sample j at
t - (n - j)/48000 (in pieces of SUB frames, each stamped at its middle)."""

import os
import signal
import subprocess
import tempfile
import threading

RATE = 48000
SUB = 12  # frames: 0.25 ms


class GraphMic:
    def __init__(self, program, name, description, env):
        self.folder = tempfile.mkdtemp(prefix="reroder-graph-mic-")
        self.path = os.path.join(self.folder, "bytes")
        self.timeline = []
        self.dropped = 0
        self.error = None
        self._lock = threading.Lock()
        self._process = subprocess.Popen([program, name, description, self.path], env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)

    def start(self):
        self._reader.start()

    def _read(self):
        for line in self._process.stdout:
            cycle_ns, before, length = (int(field) for field in line.split())
            at = cycle_ns / 1e9 - length / 2 / RATE
            entries = []
            for first in range(0, length // 2, SUB):
                frames = min(SUB, length // 2 - first)
                entries.append((at + (first + frames / 2) / RATE, before + 2 * (first + frames)))
            with self._lock:
                self.timeline.extend(entries)

    @property
    def written(self):
        return self.snapshot()

    def snapshot(self):
        with self._lock:
            total = self.timeline[-1][1] if self.timeline else 0
        with open(self.path, "rb") as source:
            return source.read(total)

    def pause(self):
        self._process.send_signal(signal.SIGUSR1)

    def resume(self):
        self._process.send_signal(signal.SIGUSR2)

    def length_at(self, moment):
        with self._lock:
            length = 0
            for when, total in self.timeline:
                if when > moment:
                    break
                length = total
            return length

    def stop(self, timeout=5.0):
        if self._process.poll() is None:
            self._process.terminate()
            try:
                self._process.wait(timeout)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        self._reader.join(timeout)
        try:
            os.unlink(self.path)
            os.rmdir(self.folder)
        except OSError:
            pass
