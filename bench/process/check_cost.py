#!/usr/bin/python3
"""What the once-a-second status check costs on Reroder's main thread while it sends.

    check_cost.py BINARY GAME_DIR [--server pulseaudio|pipewire] [--repeats 3] [--seconds 30]
                  [--warm-up 5] [--strace-seconds 10]

Starts the stack measure.py starts (sound server with a microphone fed in real time, Xvfb with openbox,
the stand-in windows, the voice-chat stand-in on 127.0.0.1:3520), puts the stand-in game in front,
starts Reroder and waits for its first datagram. Then, --repeats times, it reads the main thread's time
on a CPU (/proc/PID/task/PID/schedstat, ns) over --seconds: the check runs once a second and nothing
else wakes the main thread while it sends, so that time per second is the cost of one check. Last, one
pass of `strace -c` on the main thread alone counts its system calls per check (the check reads the
owner's /proc/PID/comm once, with one pread64 on the file it keeps open for the window in front, or
with an openat where it opens one: the count of either is the number of checks).

Uses port 3520: run it in a network namespace of its own:
    unshare -n sh -c 'ip link set lo up && /usr/bin/python3 bench/process/check_cost.py ...'
"""

import argparse
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from measure import (START_TIMEOUT, activate, bench_stack, run_profiler, say, spread, start_reroder,  # noqa: E402
                     start_stand_ins)


def main_thread_ns(pid):
    with open(f"/proc/{pid}/task/{pid}/schedstat") as stat:
        return int(stat.read().split()[0])


def syscall_counts(table):
    """{syscall: calls} from the table of `strace -c`."""
    counts = {}
    for line in table.splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors,] syscall
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
            counts[fields[-1]] = int(fields[3])
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("game_dir")
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"), default="pulseaudio")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--warm-up", type=float, default=5)
    parser.add_argument("--strace-seconds", type=float, default=10)
    args = parser.parse_args()

    with bench_stack(args.server) as (sound, desk, receiver, _lean_receiver, _writer):
        start_stand_ins(desk, args.game_dir)
        activate(desk, desk.windows, "java")
        app = start_reroder(desk, [os.path.abspath(args.binary)], sound, args.server)
        count = receiver.count()
        if not receiver.wait_for_count(count + 1, START_TIMEOUT):
            raise RuntimeError("Reroder sent nothing")
        with open(f"/proc/{app.pid}/task/{app.pid}/comm") as comm:
            name = comm.read().strip()
        if name != "reroder":
            raise RuntimeError(f"the main thread is named {name!r}")
        time.sleep(args.warm_up)
        with open("/proc/loadavg") as load:
            say(f"load average before: {' '.join(load.read().split()[:3])}")

        per_check_ms = []
        for repeat in range(args.repeats):
            since, before = time.monotonic(), main_thread_ns(app.pid)
            time.sleep(args.seconds)
            until, after = time.monotonic(), main_thread_ns(app.pid)
            ms = (after - before) / 1e6 / (until - since)
            per_check_ms.append(ms)
            say(f"run {repeat + 1}: {ms:.3f} ms per check, {ms * 60 / 1000:.4f} s per minute")

        with tempfile.TemporaryDirectory(prefix="check-cost-") as folder:
            path = os.path.join(folder, "strace.txt")
            err = run_profiler(["strace", "-c", "-o", path, "-p", str(app.pid)], args.strace_seconds, 10)
            try:
                with open(path) as table:
                    counts = syscall_counts(table.read())
            except FileNotFoundError:
                raise RuntimeError(f"strace gave no table: {err}")
        if receiver.count() <= count:
            raise RuntimeError("Reroder stopped sending")
        with open("/proc/loadavg") as load:
            say(f"load average after: {' '.join(load.read().split()[:3])}")

    say(f"main thread per check: {spread(per_check_ms, 3)} ms (median [range] of {args.repeats} x {args.seconds:g} s)")
    say(f"main thread per minute: {spread([ms * 60 / 1000 for ms in per_check_ms], 4)} s")
    checks = max(counts.get("openat", 0), counts.get("pread64", 0))
    if checks:
        total = sum(counts.values())
        say(f"system calls per check ({checks} checks in {args.strace_seconds:g} s): {total / checks:.1f}")
        say("  " + ", ".join(f"{call} {calls / checks:.1f}" for call, calls in sorted(counts.items(),
                                                                                   key=lambda item: -item[1])))
    else:
        say(f"no openat or pread64 in {args.strace_seconds:g} s of strace: {counts}")


if __name__ == "__main__":
    main()
