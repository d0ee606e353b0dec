#!/usr/bin/python3
"""Two variants of the lean relay side by side on one microphone: their CPU (schedstat) per minute and
the ratio of the second to the first, to tell apart what a fuller relay's cost is made of.

    lean_pair.py LEAN_RELAY [--server pulseaudio|pipewire] [--first MODE] [--second MODE]
                 [--repeats 3] [--seconds 60]

MODE is "plain", "threaded", "threaded-work" or "threaded-pages" (see bench/process/lean_relay.c). Each
relay sends to a receiver of its own on a free port of 127.0.0.1.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)
from audio import FifoWriter, PipeWireServer, PulseAudioServer, random_pattern, stop_process  # noqa: E402
from measure import START_TIMEOUT, cpu_seconds  # noqa: E402
from voicechat import VoiceChat  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("lean")
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pipewire")
    parser.add_argument("--first", default="plain")
    parser.add_argument("--second", default="threaded")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--warm-up", type=float, default=3.0)
    args = parser.parse_args()
    modes = (args.first, args.second)
    server_class = PipeWireServer if args.server == "pipewire" else PulseAudioServer
    with server_class([("bench_mic", "Bench Microphone")]) as sound, VoiceChat(0) as one, VoiceChat(0) as two:
        writer = FifoWriter(sound.fifo_path("bench_mic"), random_pattern(7))
        writer.start()
        relays = []
        try:
            for mode, receiver in zip(modes, (one, two)):
                argv = [args.lean, "bench_mic", str(receiver.port)] + ([] if mode == "plain" else [mode])
                relays.append(subprocess.Popen(argv, env=dict(os.environ, **sound.env), stdin=subprocess.DEVNULL,
                                               stdout=subprocess.DEVNULL))
            for receiver in (one, two):
                if not receiver.wait_for_count(1, START_TIMEOUT):
                    raise RuntimeError("a lean relay sent nothing")
            time.sleep(args.warm_up)
            ratios = []
            for repeat in range(args.repeats):
                before = [cpu_seconds(relay.pid) for relay in relays]
                counts = [one.count(), two.count()]
                time.sleep(args.seconds)
                after = [cpu_seconds(relay.pid) for relay in relays]
                sent = [one.count() - counts[0], two.count() - counts[1]]
                per_minute = [(b - a) * 60 / args.seconds for a, b in zip(before, after)]
                ratios.append(per_minute[1] / per_minute[0])
                print(f"run {repeat + 1}: {modes[0]} {per_minute[0]:.3f} s/min ({sent[0]} datagrams), "
                      f"{modes[1]} {per_minute[1]:.3f} s/min ({sent[1]} datagrams), ratio {ratios[-1]:.2f}", flush=True)
            print(f"{args.server}: {modes[1]} / {modes[0]} = {statistics.median(ratios):.2f} "
                  f"[{min(ratios):.2f}-{max(ratios):.2f}] over {args.repeats} runs of {args.seconds:g} s")
        finally:
            for relay in relays:
                stop_process(relay)
            writer.stop()


if __name__ == "__main__":
    main()
