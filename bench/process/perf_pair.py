#!/usr/bin/python3
"""Reroder and the lean relay side by side, each sampled by perf: where each one's time goes.

    perf_pair.py BINARY GAME_DIR [--lean LEAN_RELAY] [--lean-mode MODE] [--server pipewire|pulseaudio]
                 [--order lean-first|reroder-first] [--seconds 30] [--keep FOLDER]

Starts what measure.py starts, then both relays on one microphone (the one named by --order makes its
record stream first). After a 5 s warm-up, `perf record -e cpu-clock` samples each relay for
--seconds while schedstat counts their threads' CPU time. Prints, per relay: CPU time per datagram of
each thread that ran, and the share of its samples by where they fell: the kernel, the main loop's
lock and poll call, the rest of libpulse and libc, the relay's own code, Qt and GLib; then its own
functions. The shares need no hardware counters: they are what a virtual machine without them can
tell of a cost that is mostly cache and TLB misses after each sleep.

Uses port 3520: run it in a network namespace of its own (unshare -n, with lo up).
"""

import collections
import os
import re
import signal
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

# What a main loop runs around each sleep: its lock (a threaded loop's, or one libpulse takes
# elsewhere) and the poll call with its cancellation points.
LOOP_SYMBOLS = ("pthread_mutex_lock", "pthread_mutex_unlock", "pa_mutex_lock", "pa_mutex_unlock",
                "asynccancel", "__poll", "ppoll")
SAMPLE_LINE = re.compile(r"\s+([\d.]+)%\s+(\S+)\s+\[(.)\]\s+(.*)$")


def thread_times(pid):
    """{thread id: nanoseconds on a CPU} from schedstat."""
    times = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/schedstat") as stat:
            times[tid] = int(stat.read().split()[0])
    return times


def shares(path, own):
    """({category: per cent of samples}, [(per cent, own function)])."""
    report = subprocess.run(["perf", "report", "-i", path, "--sort", "dso,sym", "--stdio"],
                            capture_output=True, text=True, check=True).stdout
    by_category, own_functions = collections.Counter(), []
    for line in report.splitlines():
        match = SAMPLE_LINE.match(line)
        if not match:
            continue
        share, dso, kind, symbol = float(match[1]), match[2], match[3], match[4].strip()
        if dso == own:
            category = "own code"
            own_functions.append((share, symbol))
        elif kind == "k":
            category = "kernel"
        elif any(name in symbol for name in LOOP_SYMBOLS):
            category = "loop lock and poll"
        elif dso.startswith(("libQt", "libglib", "libstdc++")):
            category = "Qt, GLib, libstdc++"
        else:
            category = "libpulse and libc, the rest"
        by_category[category] += share
    return by_category, own_functions


def report(who, before, after, datagrams, path, own):
    print(f"{who}: {datagrams} datagrams")
    for tid in sorted(after, key=lambda t: after[t] - before.get(t, 0), reverse=True):
        spent = after[tid] - before.get(tid, 0)
        if spent > 1e6:
            print(f"  thread {tid}: {spent / datagrams / 1000:.1f} us per datagram")
    by_category, own_functions = shares(path, own)
    print("  samples: " + ", ".join(f"{name} {share:.1f} %" for name, share in by_category.most_common()))
    for share, symbol in own_functions[:6]:
        print(f"    {share:5.2f} %  {symbol[:100]}")


def main():
    parser = relay_arguments(__doc__, "pulseaudio")
    parser.add_argument("--order", choices=("lean-first", "reroder-first"), default="lean-first")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--keep", help="write the perf files here (default: a temporary folder)")
    args = parser.parse_args()
    lean_path = lean_relay_path(args)
    folder = args.keep or tempfile.mkdtemp(prefix="reroder-perf-")
    os.makedirs(folder, exist_ok=True)
    with bench_stack(args.server) as (sound, desk, receiver, lean_receiver, _writer):
        lean = None
        try:
            start_stand_ins(desk, args.game_dir)
            activate(desk, desk.windows, "java")

            def start_lean():
                started = subprocess.Popen([lean_path, "bench_mic", str(lean_receiver.port)] +
                                           ([args.lean_mode] if args.lean_mode else []),
                                           env=dict(os.environ, **sound.env), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                if not lean_receiver.wait_for_count(1, START_TIMEOUT):
                    raise RuntimeError("the lean relay sent nothing")
                return started

            if args.order == "lean-first":
                lean = start_lean()
            app = start_reroder(desk, [args.binary], sound, args.server)
            if not receiver.wait_for_count(1, START_TIMEOUT):
                raise RuntimeError(f"Reroder sent nothing; it said {app.lines!r}")
            if lean is None:
                lean = start_lean()
            time.sleep(5)
            before = (thread_times(app.pid), thread_times(lean.pid))
            first = (receiver.count(), lean_receiver.count())
            perfs = [subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "10000", "-o",
                                       os.path.join(folder, f"{who}.data"), "-p", str(pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                     for who, pid in (("reroder", app.pid), ("lean", lean.pid))]
            time.sleep(args.seconds)
            for perf in perfs:
                perf.send_signal(signal.SIGINT)
            for perf in perfs:
                perf.wait(30)
            after = (thread_times(app.pid), thread_times(lean.pid))
            last = (receiver.count(), lean_receiver.count())
            print(f"{args.server}, {args.order}, {args.seconds:.0f} s")
            report("Reroder", before[0], after[0], last[0] - first[0], os.path.join(folder, "reroder.data"),
                   os.path.basename(args.binary))
            report(f"lean relay {args.lean_mode or 'plain'}", before[1], after[1], last[1] - first[1],
                   os.path.join(folder, "lean.data"), os.path.basename(lean_path))
            print(f"perf files in {folder} (perf report -i FILE)")
        finally:
            stop_process(lean)


if __name__ == "__main__":
    main()
