#!/usr/bin/python3
"""Reroder and the lean relay side by side under callgrind, on one private microphone: what each does
per datagram, in instructions and in cache lines fetched.

    callgrind_pair.py BINARY GAME_DIR [--lean LEAN_RELAY] [--lean-mode MODE] [--server pipewire|pulseaudio]
                      [--seconds 20] [--warm-up 8] [--cold | --pages] [--keep FOLDER]

Starts what measure.py starts (sound server with a FIFO microphone fed in real time, Xvfb with
openbox, the stand-in windows, the session bus with the tray watcher, the voice-chat stand-in on
127.0.0.1:3520), then both relays under `valgrind --tool=callgrind --separate-threads=yes`. After the
warm-up both counters are zeroed, after --seconds they are dumped, and the datagrams each relay sent
in between are counted. Prints, per datagram and per thread that ran: instructions, and with
--cold, the cache lines each fetched from a simulated 16 KiB last-level cache (4 KiB, 8-way L1s):
too small to keep anything across a 21 ms sleep, so it counts roughly the distinct code and data
lines a wake-up touches, which is what a wake-up after a sleep pays for on a machine whose caches
went cold meanwhile. --pages counts 4 KiB pages instead, fetched into a last-level cache of 32 of
them: a crude model of a TLB that forgot the process during the sleep. Valgrind itself slows both
alike; only the counts are meant, never the times.

Uses port 3520: run it in a network namespace of its own (unshare -n, with lo up).
"""

import glob
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, HERE)
from audio import stop_process  # noqa: E402
from measure import (START_TIMEOUT, activate, bench_stack, lean_relay_path, relay_arguments, start_reroder,  # noqa: E402
                     start_stand_ins)

COLD_CACHES = ["--cache-sim=yes", "--I1=4096,8,64", "--D1=4096,8,64", "--LL=16384,16,64"]
# 32 lines of 4 KiB, fully associative.
PAGE_CACHES = ["--cache-sim=yes", "--I1=4096,8,64", "--D1=4096,8,64", "--LL=131072,32,4096"]


def dumped_threads(prefix):
    """[(thread name or number, {event: count})] of the dump callgrind wrote after the zeroing."""
    threads = []
    for path in sorted(glob.glob(prefix + ".1-*")):
        events, summary, thread = None, None, os.path.basename(path).rsplit("-", 1)[1]
        with open(path) as dump:
            for line in dump:
                if line.startswith("events:"):
                    events = line.split()[1:]
                elif line.startswith("summary:"):
                    summary = [int(x) for x in line.split()[1:]]
        if events and summary and summary[0] > 0:
            threads.append((thread, dict(zip(events, summary))))
    return threads


def report(who, threads, datagrams, unit="lines"):
    print(f"{who}: {datagrams} datagrams")
    for thread, counts in threads:
        line = f"  thread {thread}: {counts['Ir'] / datagrams:8.0f} instructions"
        if "ILmr" in counts:
            code = counts["ILmr"] / datagrams
            data = (counts["DLmr"] + counts["DLmw"]) / datagrams
            line += f", {unit} fetched {code + data:6.0f} (code {code:5.0f}, data {data:5.0f})"
        print(line + " per datagram")


def main():
    parser = relay_arguments(__doc__, "pipewire")
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--warm-up", type=float, default=8.0)
    caches = parser.add_mutually_exclusive_group()
    caches.add_argument("--cold", action="store_true", help="also count lines fetched from a small cache")
    caches.add_argument("--pages", action="store_true", help="also count 4 KiB pages fetched into 32 of them")
    parser.add_argument("--keep", help="write the callgrind files here (default: a temporary folder)")
    args = parser.parse_args()
    lean_path = lean_relay_path(args)
    folder = args.keep or tempfile.mkdtemp(prefix="reroder-callgrind-")
    os.makedirs(folder, exist_ok=True)
    valgrind = ["valgrind", "--tool=callgrind", "--separate-threads=yes"]
    valgrind += COLD_CACHES if args.cold else PAGE_CACHES if args.pages else []
    with bench_stack(args.server) as (sound, desk, receiver, lean_receiver, _writer):
        lean = None
        try:
            start_stand_ins(desk, args.game_dir)
            activate(desk, desk.windows, "java")
            lean_argv = valgrind + [f"--callgrind-out-file={folder}/lean.%p", lean_path, "bench_mic",
                                    str(lean_receiver.port)] + ([args.lean_mode] if args.lean_mode else [])
            lean = subprocess.Popen(lean_argv, env=dict(os.environ, **sound.env), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            app = start_reroder(desk, valgrind + [f"--callgrind-out-file={folder}/reroder.%p", args.binary], sound,
                                args.server, timeout=10 * START_TIMEOUT)
            # Under valgrind the start takes many times longer.
            if not receiver.wait_for_count(1, 20 * START_TIMEOUT):
                raise RuntimeError(f"Reroder sent nothing; it said {app.lines!r}")
            if not lean_receiver.wait_for_count(1, 20 * START_TIMEOUT):
                raise RuntimeError("the lean relay sent nothing")
            time.sleep(args.warm_up)
            for pid in (app.pid, lean.pid):
                subprocess.run(["callgrind_control", "-z", str(pid)], check=True, capture_output=True)
            first = (receiver.count(), lean_receiver.count())
            time.sleep(args.seconds)
            for pid in (app.pid, lean.pid):
                subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True)
            last = (receiver.count(), lean_receiver.count())
            unit = "pages" if args.pages else "lines"
            report("Reroder", dumped_threads(f"{folder}/reroder.{app.pid}"), last[0] - first[0], unit)
            report(f"lean relay {args.lean_mode or 'plain'}", dumped_threads(f"{folder}/lean.{lean.pid}"),
                   last[1] - first[1], unit)
            print(f"callgrind files in {folder} (callgrind_annotate --inclusive=no FILE)")
        finally:
            stop_process(lean)


if __name__ == "__main__":
    main()
