#!/usr/bin/python3
"""Where PipeWire's latency comes from: the lean libpulse relay and the lean native relay side by
side on one private PipeWire, on the FIFO microphone and on the graph-paced one.

    sources.py BENCH_DIR [--seconds 10] [--prefill 0 3] [--fragsize 2048 1024 4096] [--json FILE]

BENCH_DIR holds lean_relay, lean_pw_relay and graph_mic (build-test/bench). Each case starts a fresh
PipeWire (pipewire, wireplumber, pipewire-pulse), its microphone and both relays, and prints each
relay's latency (measure.py's: a sample's datagram arrival minus the moment it was recorded) and
what the server says of the record stream (pw-dump: node.latency, pulse.attr.fragsize):
  fifo, prefill S   the FIFO written in 5 ms blocks for S seconds before the relays start;
  graph, fragsize F graph_mic, with the lean libpulse relay asking for F-byte fragments.
Ports are free ones; nothing uses 3520.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from audio import FifoWriter, PipeWireServer, random_pattern, stop_process, wait_until  # noqa: E402
from graph_source import GraphMic  # noqa: E402
from measure import locate_datagrams, sample_latencies, weighted_quantile  # noqa: E402
from voicechat import VoiceChat  # noqa: E402


def record_streams(env):
    """node.latency and the fragment size of every capture stream, as the server reports them."""
    dump = json.loads(subprocess.run(["pw-dump"], env=env, capture_output=True, text=True, timeout=10).stdout)
    streams = []
    for item in dump:
        props = item.get("info", {}).get("props", {}) if item.get("type") == "PipeWire:Interface:Node" else {}
        if props.get("media.class") == "Stream/Input/Audio":
            streams.append({"name": props.get("node.name") or props.get("application.name"),
                            "node.latency": props.get("node.latency"),
                            "fragsize": props.get("pulse.attr.fragsize")})
    return streams


def run_case(bench, kind, seconds, prefill=0.0, fragsize=2048):
    with PipeWireServer([("fifo_mic", "FIFO Microphone")]) as sound:
        env = dict(os.environ, **sound.env)
        if kind == "graph":
            mic = GraphMic(os.path.join(bench, "graph_mic"), "graph_mic", "Graph Microphone", env)
            if not wait_until(lambda: sound.source_index("graph_mic") is not None, 10):
                raise RuntimeError("graph_mic's source did not appear")
            source = "graph_mic"
        else:
            mic = FifoWriter(sound.fifo_path("fifo_mic"), random_pattern(1))
            source = "fifo_mic"
        mic.start()
        time.sleep(prefill)
        relays, receivers = [], []
        try:
            for name, extra in (("lean_relay", {"LEAN_FRAGSIZE": str(fragsize)}), ("lean_pw_relay", {})):
                receiver = VoiceChat(0)
                receiver.open()
                receivers.append((name, receiver))
                relays.append(subprocess.Popen([os.path.join(bench, name), source, str(receiver.port)],
                                               env=dict(env, **extra), stdout=subprocess.DEVNULL))
            for name, receiver in receivers:
                if not receiver.wait_for_count(1, 10):
                    raise RuntimeError(f"{name} sent nothing")
            time.sleep(2)  # what the start brought at once is left out
            streams = record_streams(env)
            since = time.monotonic()
            firsts = [receiver.count() for _, receiver in receivers]
            time.sleep(seconds)
            until = time.monotonic()
            results = {"source": kind, "prefill_s": prefill, "fragsize": fragsize, "streams": streams}
            for (name, receiver), first in zip(receivers, firsts):
                receiver.wait_for_count(receiver.count() + 3, 1.0)
                with receiver._lock:
                    datagrams, arrivals = list(receiver.datagrams[first:]), list(receiver.arrivals[first:])
                written = mic.snapshot()
                with mic._lock:
                    timeline = list(mic.timeline)
                located, lost, breaks = locate_datagrams(datagrams, arrivals, written)
                pieces = sample_latencies(timeline, located, since, until)
                results[name] = {"datagrams": len(datagrams), "sizes": sorted({len(d) for d in datagrams}),
                                 "not_located": lost, "breaks": breaks,
                                 **{f"p{q}_ms": 1000 * weighted_quantile(pieces, q / 100) for q in (50, 95, 99)}}
            return results
        finally:
            for relay in relays:
                stop_process(relay)
            for _, receiver in receivers:
                receiver.close()
            mic.stop()


def say(results):
    case = (f"fifo, prefill {results['prefill_s']:g} s" if results["source"] == "fifo"
            else f"graph, fragsize {results['fragsize']}")
    for name in ("lean_relay", "lean_pw_relay"):
        r = results[name]
        print(f"{case:24s} {name:14s} {r['datagrams']} datagrams {r['sizes']}, {r['breaks']} breaks; "
              f"p50 {r['p50_ms']:.2f} ms, p95 {r['p95_ms']:.2f} ms, p99 {r['p99_ms']:.2f} ms", flush=True)
    print(f"{'':24s} streams: {results['streams']}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bench_dir")
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--prefill", type=float, nargs="*", default=[0.0, 3.0])
    parser.add_argument("--fragsize", type=int, nargs="*", default=[2048, 1024, 4096])
    parser.add_argument("--json")
    args = parser.parse_args()
    cases = []
    for prefill in args.prefill:
        cases.append(run_case(args.bench_dir, "fifo", args.seconds, prefill=prefill))
        say(cases[-1])
    for fragsize in args.fragsize:
        cases.append(run_case(args.bench_dir, "graph", args.seconds, fragsize=fragsize))
        say(cases[-1])
    if args.json:
        with open(args.json, "w") as out:
            json.dump(cases, out, indent=2)


if __name__ == "__main__":
    main()
