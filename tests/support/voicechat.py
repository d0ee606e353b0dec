"""A stand-in for the game's voice chat: a UDP receiver on 127.0.0.1:<port>.

    receiver = VoiceChat(port)      # bound and draining at once
    receiver.datagrams              # every datagram so far, in arrival order (bytes)
    receiver.close(); receiver.open()   # nobody on the port for a while, then the same port again

A thread drains the socket all the time: the default loopback receive buffer holds only about a
second of audio and drops the rest silently, which would look like a relay fault.

Run as a program it is the demo's voice chat: `python3 voicechat.py [--port 3520]` prints once a
second how many datagrams arrived, whether each was 2048 bytes, and the signal's level.
"""

import argparse
import array
import math
import select
import socket
import sys
import threading
import time

CHUNK = 2048


class VoiceChat:
    def __init__(self, port, host="127.0.0.1"):
        self.host = host
        self.port = port
        self.datagrams = []
        self.arrivals = []
        self._lock = threading.Lock()
        self._socket = None
        self._thread = None
        self._stopping = None
        self.open()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    @property
    def is_open(self):
        return self._socket is not None

    def open(self):
        if self._socket is not None:
            return
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        sock.bind((self.host, self.port))
        # Port 0 asks for a free port; later reopenings keep the one we got.
        self.port = sock.getsockname()[1]
        self._socket = sock
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._drain, args=(sock, self._stopping), daemon=True)
        self._thread.start()

    def close(self):
        if self._socket is None:
            return
        self._stopping.set()
        self._thread.join(5.0)
        self._socket.close()
        self._socket = None

    def _drain(self, sock, stopping):
        while not stopping.is_set():
            ready, _, _ = select.select([sock], [], [], 0.05)
            if not ready:
                continue
            try:
                data = sock.recv(65536)
            except OSError:
                continue
            with self._lock:
                self.datagrams.append(data)
                self.arrivals.append(time.monotonic())

    def count(self):
        with self._lock:
            return len(self.datagrams)

    def since(self, index):
        """The datagrams from index on (a copy)."""
        with self._lock:
            return list(self.datagrams[index:])

    def wait_for_count(self, count, timeout):
        deadline = time.monotonic() + timeout
        while self.count() < count and time.monotonic() < deadline:
            time.sleep(0.01)
        return self.count() >= count

    def last_arrival(self):
        with self._lock:
            return self.arrivals[-1] if self.arrivals else None


def level_dbfs(payloads):
    """RMS level of s16le samples in dB relative to full scale; None for silence."""
    total, count = 0, 0
    for payload in payloads:
        samples = array.array("h", payload[: len(payload) // 2 * 2])
        if sys.byteorder != "little":
            samples.byteswap()
        total += sum(s * s for s in samples)
        count += len(samples)
    if count == 0 or total == 0:
        return None
    return 20 * math.log10(math.sqrt(total / count) / 32768)


def report(receiver, stop, say=None):
    """One line a second: datagrams that arrived in that second, their sizes, the level. Each line goes
    to say(line) (by default, standard output), so a caller printing from other threads too can keep
    whole lines apart."""
    say = say or (lambda line: print(line, flush=True))
    seen = receiver.count()
    next_tick = time.monotonic() + 1.0
    while not stop.wait(max(0.0, next_tick - time.monotonic())):
        next_tick += 1.0
        fresh = receiver.since(seen)
        seen += len(fresh)
        if not fresh:
            say("voice chat: 0 datagrams")
            continue
        sizes = "all 2048 bytes" if all(len(d) == CHUNK for d in fresh) else \
            "sizes " + ",".join(sorted({str(len(d)) for d in fresh}))
        level = level_dbfs(fresh)
        level_text = "silence" if level is None else f"level {level:.1f} dBFS"
        say(f"voice chat: {len(fresh)} datagrams, {sizes}, {level_text}")


def main():
    parser = argparse.ArgumentParser(description="Voice-chat stand-in: receives and reports datagrams.")
    parser.add_argument("--port", type=int, default=3520)
    args = parser.parse_args()
    stop = threading.Event()
    with VoiceChat(args.port) as receiver:
        print(f"voice chat: listening on 127.0.0.1:{receiver.port}", flush=True)
        try:
            report(receiver, stop)
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
