#!/usr/bin/python3
"""Reroder and the lean relay each alone on the microphone, in alternating windows: the CPU each needs
when it is the only client recording, as on a user's machine.

    alone.py BINARY GAME_DIR [--lean LEAN_RELAY] [--lean-mode MODE] [--server pulseaudio|pipewire] [--rounds 4]
             [--seconds 45]

Same stack as measure.py (bench_stack, the stand-in windows, Reroder started with the game in front).
Each round has two windows, in alternating order: Reroder alone (game in front, no lean relay), and the
lean relay alone (editor in front, so Reroder has closed its record stream; the lean relay started for
the window and stopped after it). Each window: 3 s warm-up, then --seconds measured, CPU from
schedstat per minute of audio received. Side-by-side runs (measure.py) share the server between both
relays, and which of them it serves first moves the ratio; alone, nothing is shared, but the machine's
load may differ between windows, hence the alternation and the per-round ratios.

Uses port 3520: run it in a network namespace of its own (unshare -n, with lo up).
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)
from audio import BYTES_PER_SECOND, stop_process  # noqa: E402
from desktop import wait_until  # noqa: E402
from measure import (START_TIMEOUT, activate, bench_stack, cpu_seconds, lean_relay_path, start_reroder,  # noqa: E402
                     record_streams_of, relay_arguments, start_stand_ins)
from voicechat import CHUNK  # noqa: E402


def window(receiver, pid, warm_up, seconds):
    """CPU seconds of pid per minute of audio that receiver got over the window."""
    if not receiver.wait_for_count(receiver.count() + 1, START_TIMEOUT):
        raise RuntimeError("no datagram")
    time.sleep(warm_up)
    count0, cpu0 = receiver.count(), cpu_seconds(pid)
    time.sleep(seconds)
    count1, cpu1 = receiver.count(), cpu_seconds(pid)
    return (cpu1 - cpu0) * 60 / ((count1 - count0) * CHUNK / BYTES_PER_SECOND), count1 - count0


def main():
    parser = relay_arguments(__doc__, "pulseaudio")
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=45.0)
    parser.add_argument("--warm-up", type=float, default=3.0)
    args = parser.parse_args()
    lean_path = lean_relay_path(args)
    reroder, lean = [], []
    with bench_stack(args.server) as (sound, desk, receiver, lean_receiver, _writer):
        start_stand_ins(desk, args.game_dir)
        activate(desk, desk.windows, "java")
        app = start_reroder(desk, [args.binary], sound, args.server)
        for round_ in range(args.rounds):
            for who in ("reroder", "lean") if round_ % 2 == 0 else ("lean", "reroder"):
                if who == "reroder":
                    activate(desk, desk.windows, "java")
                    cpu, datagrams = window(receiver, app.pid, args.warm_up, args.seconds)
                    reroder.append(cpu)
                else:
                    activate(desk, desk.windows, "editor")
                    wait_until(lambda: not record_streams_of(sound, app.pid), START_TIMEOUT,
                               what="Reroder's record stream closed")
                    relay = subprocess.Popen([lean_path, "bench_mic", str(lean_receiver.port)] +
                                             ([args.lean_mode] if args.lean_mode else []),
                                             env=dict(os.environ, **sound.env), stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    try:
                        cpu, datagrams = window(lean_receiver, relay.pid, args.warm_up, args.seconds)
                    finally:
                        stop_process(relay)
                    lean.append(cpu)
                print(f"round {round_ + 1}: {who} alone {cpu:.3f} s per minute ({datagrams} datagrams)", flush=True)
    ratios = [a / b for a, b in zip(reroder, lean)]
    print(f"{args.server}: Reroder {statistics.median(reroder):.3f} [{min(reroder):.3f}-{max(reroder):.3f}] s/min, "
          f"lean relay {statistics.median(lean):.3f} [{min(lean):.3f}-{max(lean):.3f}] s/min; ratio "
          f"{statistics.median(ratios):.2f} [{min(ratios):.2f}-{max(ratios):.2f}] (per round)")


if __name__ == "__main__":
    main()
