#!/usr/bin/python3
"""Soak: the real program sending for N minutes on the real stack, checked byte for byte.

    soak.py BINARY GAME_DIR [--minutes 10] [--json FILE]

It starts what the end-to-end relay test starts (a private PulseAudio with a FIFO microphone fed a
random stream in real time, Xvfb with openbox and the stand-in `java` window in front, a private
session bus with the tray watcher, the voice-chat stand-in on 127.0.0.1:3520) and Reroder, and lets it
send for --minutes. Every datagram is located in the written stream (each stretch of 64 bytes of it
occurs once only), which gives:
  lost        bytes of the stream between the first and the last datagram that never arrived
  duplicated  datagrams whose stretch had already arrived
  reordered   datagrams that arrived after a later stretch of the stream
  foreign     datagrams that are no stretch of the stream at all, or not 2048 bytes
  tail        bytes written that were still on their way (FIFO, server, the relay's carry) at the end
and, at the start (after the warm-up) and at the end, the process's RSS (VmRSS), peak RSS (VmHWM),
open file descriptors and threads, with one line a minute in between.

Uses port 3520: run it alone, or in a network namespace of its own (unshare -n, with lo up). It is a
benchmark, not a test: ctest does not run it. Exits 0 when nothing was lost, duplicated, reordered or
foreign and the program was still running at the end.
"""

import argparse
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from audio import FifoWriter, PulseAudioServer, process_gone, random_pattern  # noqa: E402
from desktop import Desktop  # noqa: E402
from voicechat import CHUNK, VoiceChat  # noqa: E402

sys.path.insert(0, HERE)
from measure import activate, start_reroder  # noqa: E402

PORT = 3520
START_TIMEOUT = 15
PROBE = 64


def say(line=""):
    print(line, flush=True)


def process_figures(pid):
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            key, _, value = line.partition(":")
            values[key] = value.strip()
    return {
        "rss_kib": int(values["VmRSS"].split()[0]),
        "hwm_kib": int(values["VmHWM"].split()[0]),
        "threads": int(values["Threads"]),
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
    }


def describe(figures):
    return (f"RSS {figures['rss_kib'] / 1024:.1f} MiB (peak {figures['hwm_kib'] / 1024:.1f}), "
            f"{figures['fds']} fds, {figures['threads']} threads")


def check_stream(datagrams, written):
    """Walks the datagrams along the written stream; the counts of the module text."""
    counts = {"datagrams": len(datagrams), "lost": 0, "duplicated": 0, "reordered": 0, "foreign": 0}
    seen = set()
    expected = None  # where the next datagram should start in the written stream
    first = None
    for datagram in datagrams:
        if len(datagram) != CHUNK:
            counts["foreign"] += 1
            continue
        if expected is not None and written[expected:expected + CHUNK] == datagram:
            offset = expected
        else:
            offset = written.find(datagram[:PROBE])
            if offset < 0 or written[offset:offset + CHUNK] != datagram:
                counts["foreign"] += 1
                continue
        if offset in seen:
            counts["duplicated"] += 1
            continue
        seen.add(offset)
        if first is None:
            first = expected = offset
        if offset > expected:
            counts["lost"] += offset - expected
        elif offset < expected:
            # It fills part of a gap counted as lost when a later stretch came first.
            counts["reordered"] += 1
            counts["lost"] -= CHUNK
            continue
        expected = offset + CHUNK
    counts["first_offset"] = first
    counts["tail"] = len(written) - expected if expected is not None else len(written)
    counts["bytes"] = len(seen) * CHUNK
    return counts


def soak(args):
    results = {"date": time.strftime("%Y-%m-%d %H:%M %Z"), "minutes": args.minutes, "cpus": os.cpu_count(),
               "binary": os.path.abspath(args.binary)}
    with PulseAudioServer([("soak_mic", "Soak Microphone")]) as sound, Desktop(openbox=True) as desk, \
            VoiceChat(PORT) as receiver:
        writer = FifoWriter(sound.fifo_path("soak_mic"), random_pattern(11))
        writer.start()
        try:
            window = desk.start_app([os.path.join(args.game_dir, "java"), "--title", "stand-in java"])
            windows = {"java": int(window.wait_for_line(r"^window (\d+)$", START_TIMEOUT).group(1))}
            activate(desk, windows, "java")
            app = start_reroder(desk, [args.binary], sound, "pulseaudio")
            if not receiver.wait_for_count(1, START_TIMEOUT):
                raise RuntimeError(f"no datagram within {START_TIMEOUT} s; Reroder said {app.lines!r}")
            time.sleep(args.warm_up)
            results["start"] = process_figures(app.pid)
            say(f"start: {describe(results['start'])}")
            started = time.monotonic()
            deadline = started + args.minutes * 60
            next_line = started + 60
            while time.monotonic() < deadline:
                if process_gone(app.pid):
                    raise RuntimeError(f"Reroder exited; it said {app.lines[-5:]!r}")
                if time.monotonic() >= next_line:
                    minute = round((time.monotonic() - started) / 60)
                    say(f"minute {minute}: {receiver.count()} datagrams, {describe(process_figures(app.pid))}")
                    next_line += 60
                time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
            results["end"] = process_figures(app.pid)
            # What is still on its way arrives within a moment once nothing more is written.
            writer.stop()
            for _ in range(10):
                if not receiver.wait_for_count(receiver.count() + 1, 1.0):
                    break
            results["running_at_end"] = not process_gone(app.pid)
            results["stream"] = check_stream(receiver.since(0), writer.snapshot())
            results["blocks_dropped_by_the_fifo"] = writer.dropped
            results["exit_status"] = app.stop()
        finally:
            writer.stop()
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("game_dir")
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--warm-up", type=float, default=3.0, help="seconds after the first datagram")
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    results = soak(args)
    stream = results["stream"]
    say(f"end:   {describe(results['end'])}")
    say(f"stream: {stream['bytes']} bytes in {stream['datagrams']} datagrams; lost {stream['lost']} bytes, "
        f"duplicated {stream['duplicated']}, reordered {stream['reordered']}, foreign {stream['foreign']}; "
        f"tail {stream['tail']} bytes; {results['blocks_dropped_by_the_fifo']} blocks the FIFO refused")
    say(f"exit status {results['exit_status']}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)
    clean = not (stream["lost"] or stream["duplicated"] or stream["reordered"] or stream["foreign"])
    return 0 if clean and results["running_at_end"] else 1


if __name__ == "__main__":
    sys.exit(main())
