#!/usr/bin/python3
"""Where each node of the PipeWire graph spends a cycle, from the daemon's profiler (pw-profiler).

    graph_cycles.py PROFILER_LOG [--names "ID=NAME" ...]
    (or from measure.py: --graph-profile FILE records 10 s of sending and prints this summary)

pw-profiler writes one line a cycle: the driver's period and the time from its signal to the end of
the cycle, then for each follower node its id, when it was signalled, woke and finished (µs after the
driver's signal), its wake-up delay (awake - signal) and its own processing time (finish - awake).
For each node this prints the median, p95, p99 and worst of those over the cycles: a relay's share
of a sample's latency within the graph is its "finish", and what a busy machine adds shows first in
"woke after" (a thread of the client waiting for a CPU).
"""

import argparse
import os
import re
import subprocess
import time

FIELDS_PER_FOLLOWER = 8  # id, signal, awake, finish, awake - signal, finish - awake, status, xruns


def parse(path):
    """(driver cycles [(period, end)], {node id: [(signal, awake, finish, woke_after, ran)]})."""
    driver, nodes = [], {}
    with open(path) as log:
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 4:
                continue
            try:
                driver.append((int(fields[0]), int(fields[1])))
            except ValueError:
                continue
            for at in range(4, len(fields) - FIELDS_PER_FOLLOWER + 1, FIELDS_PER_FOLLOWER):
                values = fields[at:at + FIELDS_PER_FOLLOWER]
                if not values[0].strip():
                    continue
                try:
                    node, signal, awake, finish, woke, ran = (int(v) for v in values[:6])
                except ValueError:
                    continue
                nodes.setdefault(node, []).append((signal, awake, finish, woke, ran))
    return driver, nodes


def quantiles(values):
    ordered = sorted(values)
    if not ordered:
        return "-"
    pick = [ordered[min(len(ordered) - 1, int(q * len(ordered)))] for q in (0.5, 0.95, 0.99)]
    return f"{pick[0]:>5} {pick[1]:>5} {pick[2]:>5} {ordered[-1]:>6}"


def summary(path, names):
    driver, nodes = parse(path)
    lines = [f"{len(driver)} cycles; driver's cycle end after its signal, µs (p50 p95 p99 max): "
             f"{quantiles([end for period, end in driver if end > 0])}",
             f"  {'node':<24} {'signalled':>23} | {'woke after signal':>23} | {'ran':>23} | {'finished':>23}"]
    for node, cycles in sorted(nodes.items()):
        label = f"{node} {names.get(node, '')}"
        lines.append(f"  {label:<24} " + " | ".join(quantiles([c[i] for c in cycles]) for i in (0, 3, 4, 2)))
    return "\n".join(lines)


def record(env, seconds, path):
    """Runs pw-profiler on the daemon env points at for seconds; {node id: name} it reported."""
    profiler = subprocess.Popen(["pw-profiler", "-o", path], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                cwd=os.path.dirname(os.path.abspath(path)))
    time.sleep(seconds)
    profiler.send_signal(2)  # SIGINT: it writes its plot scripts and ends
    out, _ = profiler.communicate(timeout=30)
    return {int(m.group(1)): m.group(2) for m in re.finditer(r'logging follower (\d+) \("([^"]*)"\)', out)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("log")
    parser.add_argument("--names", nargs="*", default=[], help="ID=NAME labels for the nodes")
    args = parser.parse_args()
    names = {int(k): v for k, v in (item.split("=", 1) for item in args.names)}
    print(summary(args.log, names))


if __name__ == "__main__":
    main()
