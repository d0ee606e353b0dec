#!/usr/bin/python3
"""Whole-process measurements of Reroder on the real stack, side by side with a lean libpulse relay.

    measure.py BINARY GAME_DIR [--lean LEAN_RELAY] [--lean-mode MODE] [--server pulseaudio|pipewire]
               [--source fifo|graph]
               [--repeats 4] [--order alternate|lean-first|reroder-first] [--seconds 60]
               [--idle-seconds 20] [--warm-up 3] [--also-lean LEAN_RELAY ...] [--load N] [--strace]
               [--perf FILE] [--graph-profile FILE] [--json FILE]

It starts what the end-to-end relay test starts (a private PulseAudio, or PipeWire with
pipewire-pulse, with a FIFO microphone fed in real time with a random stream, Xvfb with openbox, the
stand-in `java` and `editor` windows, a private session bus with the tray watcher, the voice-chat
stand-in on 127.0.0.1:3520), the lean relay (bench/process/lean_relay.c: one thread, a plain
pa_mainloop, 2048-byte fragments, one send() per 2048 bytes, to a second receiver) recording the
same microphone at the same time, and Reroder itself. Then, --repeats times:

  sending (java in front), over --seconds of audio after a warm-up, for Reroder and the lean relay:
    latency   every 5 ms block the writer puts into the FIFO is timestamped, every datagram is
              timestamped on arrival and located in the written stream; each sample's latency is the
              arrival of the datagram carrying it minus the write of its block (p50, p95 over samples).
              The latency of each datagram's last sample (no wait for the chunk to fill) is shown too.
    CPU       time on a CPU of every thread (/proc/PID/task/*/schedstat) per minute of audio received.
              The server serves the record stream made first first, which changes what a wake-up
              costs: by default the order in which the relays' streams are made rotates by one
              place a run (each lean relay is started anew in its place), and the ratio is the mean
              of the orders' medians.
    threads   voluntary and involuntary context switches per second, per thread (/proc/PID/task/*)
    peak RSS  VmHWM from /proc/PID/status
  idle (editor in front), over --idle-seconds, Reroder only:
    stream    no record stream of Reroder's pid on the server (pactl list source-outputs; on PipeWire
              pw-dump, where a native stream's process is its client's), no datagram
    wake-ups  the per-thread switch counters are sampled every 2 ms; changes closer together than
              100 ms form one wake-up; their rate and spacing show whether only the 1 s check runs.
              --strace also counts the system calls of that window with `strace -c -f`.

With --source graph (PipeWire) the microphone is graph_mic (bench/process/graph_mic.c), a source
node that the graph's driver asks for one quantum a cycle, as a sound card is; each sample is stamped
when a sound card would have recorded it (graph_source.py). On PipeWire the FIFO's pipe source reads
only a quantum a cycle, so whatever stood in the FIFO when recording began stays there and is added
to every sample's latency (bench/README.md); the graph source has no such backlog, and its
p50 / p95 are judged against the physical 10.67 / 20.27 ms too (within 1 ms). --lean
bench/lean_pw_relay measures against a native PipeWire relay instead (same arguments);
--also-lean adds another lean relay beside the first, each on a receiver of its own; a path with
"+rt" at its end runs that relay with PipeWire's realtime client configuration (client-rt.conf, its
data thread at SCHED_FIFO), and --reroder-rt runs Reroder so.

Reroder's start line must name the backend the server calls for (on PipeWire "recording through
PipeWire itself", on PulseAudio a server that is not PipeWire's), and on PipeWire its record stream
must be a native one (pw-dump) in every run; otherwise the script stops.

The summary gives the median and the range over the runs, and the budgets: CPU at most 1.1 times the
lean relay's, latency p50 and p95 within 0.5 ms of the lean relay's, peak RSS at most 28 MiB, idle at
about one wake-up a second with no stream. It exits 0 only when every budget is met.
  --parec-seconds N first measures `parec` (libpulse's read path alone, same fragment size) on the same
              microphone, for scale.
  --perf FILE profiles 10 s more of sending (after the last measured window) with `perf record -g`.
  --graph-profile FILE (PipeWire) records 10 s more with pw-profiler: when each relay's node was
              signalled, woke and finished in each cycle of the graph (graph_cycles.py).
  --load N    runs N busy loops beside everything on the CPUs the script may use: under
              `taskset -c 0-3` a busy machine on those four CPUs only.

Uses port 3520: run it alone, or in a network namespace of its own (unshare -n, with lo up). Nothing
is sent to Reroder's tray item during a measured window (reading it over D-Bus would wake the process).
"""

import argparse
import bisect
import contextlib
import json
import os
import platform
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from audio import (BYTES_PER_SECOND, FifoWriter, PipeWireServer, PulseAudioServer, process_gone,  # noqa: E402
                   random_pattern, stop_process)
from desktop import Desktop, wait_until  # noqa: E402
from voicechat import CHUNK, VoiceChat  # noqa: E402
from graph_source import GraphMic  # noqa: E402
import graph_cycles  # noqa: E402

PORT = 3520
START_TIMEOUT = 15
PROBE = 64

# The budgets, against the lean libpulse relay (lean_relay.c) measured side by side in the same run.
CPU_FACTOR = 1.1
LATENCY_MARGIN_MS = 0.5
RSS_BUDGET_MB = 28.0  # MiB: VmHWM is in KiB


def say(line=""):
    print(line, flush=True)


# --- /proc readings ---

def cpu_seconds(pid):
    """Time on a CPU of every thread of pid (or of one thread, given as "pid/task/tid"), in seconds.
    The scheduler's own count (schedstat, in ns): utime and stime come in 10 ms ticks, too coarse for
    a process that uses a few hundred ms a minute."""
    if "/task/" in str(pid):
        paths = [f"/proc/{pid}/schedstat"]
    else:
        paths = [f"/proc/{pid}/task/{tid}/schedstat" for tid in os.listdir(f"/proc/{pid}/task")]
    total = 0
    for path in paths:
        try:
            with open(path) as stat:
                total += int(stat.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            continue
    return total / 1e9


def status_fields(path):
    values = {}
    with open(path) as status:
        for line in status:
            key, _, value = line.partition(":")
            values[key] = value.strip()
    return values


def memory_mb(pid):
    values = status_fields(f"/proc/{pid}/status")
    return {key: int(values[key].split()[0]) / 1024 for key in ("VmHWM", "VmRSS")}


def thread_switches(pid):
    """{tid: (name, voluntary switches, involuntary switches, CPU seconds)} for every live thread of pid."""
    threads = {}
    folder = f"/proc/{pid}/task"
    for tid in os.listdir(folder):
        try:
            with open(f"{folder}/{tid}/comm") as comm:
                name = comm.read().strip()
            values = status_fields(f"{folder}/{tid}/status")
            cpu = cpu_seconds(f"{pid}/task/{tid}")
        except (FileNotFoundError, ProcessLookupError):
            continue
        threads[int(tid)] = (name, int(values["voluntary_ctxt_switches"]),
                             int(values["nonvoluntary_ctxt_switches"]), cpu)
    return threads


def realtime_threads(pid):
    """Names of pid's threads scheduled as realtime (SCHED_FIFO or SCHED_RR, /proc/.../stat's policy)."""
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{pid}/task/{tid}/comm") as comm:
                name = comm.read().strip()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if int(fields[38]) in (1, 2):  # field 41 of stat, counted after the name's ")"
            names.append(name)
    return sorted(names)


def switch_rates(before, after, seconds):
    """[(tid, name, voluntary/s, involuntary/s, CPU s/min)] between two thread_switches readings."""
    rates = []
    for tid, (name, voluntary, involuntary, cpu) in sorted(after.items()):
        _, v0, i0, c0 = before.get(tid, (name, 0, 0, 0.0))
        rates.append((tid, name, (voluntary - v0) / seconds, (involuntary - i0) / seconds, (cpu - c0) * 60 / seconds))
    return rates


# --- latency ---

def locate_datagrams(datagrams, arrivals, written):
    """[(offset in written, arrival)] for each datagram found as a contiguous piece of written, and how
    many datagrams were not found or did not follow their predecessor."""
    located, lost, breaks = [], 0, 0
    expected = None
    for data, arrival in zip(datagrams, arrivals):
        offset = None
        if expected is not None and written[expected:expected + len(data)] == data:
            offset = expected
        else:
            at = written.find(data[:PROBE], expected or 0)
            if at < 0:
                at = written.find(data[:PROBE])
            if at >= 0 and written[at:at + len(data)] == data:
                offset = at
            if expected is not None:
                breaks += 1
        if offset is None:
            lost += 1
            continue
        located.append((offset, arrival, len(data)))
        expected = offset + len(data)
    return located, lost, breaks


def sample_latencies(timeline, located, since, until):
    """(latency in s, samples) for every piece of a block written in [since, until] that a located
    datagram carries."""
    located = sorted(located)
    starts = [offset for offset, _, _ in located]
    pieces = []
    previous_total = 0
    for when, total in timeline:
        begin, end = previous_total, total
        previous_total = total
        if when < since or when > until:
            continue
        index = max(0, bisect.bisect_right(starts, begin) - 1)
        while begin < end and index < len(located):
            offset, arrival, length = located[index]
            if offset > begin:
                break  # this part of the block never arrived
            if begin < offset + length:
                stop = min(end, offset + length)
                pieces.append((arrival - when, (stop - begin) // 2))
                begin = stop
            index += 1
    return pieces


def weighted_quantile(pieces, q):
    ordered = sorted(pieces)
    total = sum(weight for _, weight in ordered)
    if total == 0:
        return None
    target, running = q * total, 0
    for value, weight in ordered:
        running += weight
        if running >= target:
            return value
    return ordered[-1][0]


def quantile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else None


# --- wake-ups ---

def sample_wake_ups(pid, seconds, interval=0.002, gap=0.1):
    """Samples the per-thread switch counters; returns (wake-up start times, changes per thread)."""
    previous = thread_switches(pid)
    changes = {}
    wake_ups = []
    last_change = None
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(interval)
        now = time.monotonic()
        current = thread_switches(pid)
        changed = False
        for tid, (name, voluntary, involuntary, _cpu) in current.items():
            _, v0, i0, _ = previous.get(tid, (name, voluntary, involuntary, 0.0))
            if voluntary != v0 or involuntary != i0:
                changes[name] = changes.get(name, 0) + 1
                changed = True
        if changed:
            if last_change is None or now - last_change > gap:
                wake_ups.append(now)
            last_change = now
        previous = current
    return wake_ups, changes


def run_profiler(argv, seconds, stop_timeout):
    """Runs a profiler attached to a process for seconds, then stops it with SIGINT as it expects;
    its standard error, or why it did not start."""
    try:
        profiler = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except OSError as error:
        return f"{argv[0]} not started: {error}"
    time.sleep(seconds)  # the window itself: the profiler counts while we wait
    profiler.send_signal(signal.SIGINT)
    try:
        _, err = profiler.communicate(timeout=stop_timeout)
    except subprocess.TimeoutExpired:
        profiler.kill()
        _, err = profiler.communicate(timeout=5)
    return err.decode(errors="replace").strip()


def strace_summary(pid, seconds, folder):
    """strace -c -f of pid for seconds; its table, or why there is none."""
    path = os.path.join(folder, "strace.txt")
    err = run_profiler(["strace", "-c", "-f", "-o", path, "-p", str(pid)], seconds, 10)
    try:
        with open(path) as table:
            return table.read().strip() or err
    except FileNotFoundError:
        return err


def perf_record(pid, seconds, path):
    """perf record -g of pid for seconds into path; perf's own summary line."""
    return run_profiler(["perf", "record", "-g", "-F", "2000", "-o", path, "-p", str(pid)], seconds, 30)


def parec_cpu(sound, source, warm_up, seconds):
    """CPU seconds per minute and switches per second of `parec` recording source with the same
    fragment size: what libpulse's read path alone costs on this machine, without any relay."""
    process = subprocess.Popen(["parec", f"--device={source}", "--format=s16le", "--rate=48000", "--channels=1",
                                f"--latency={CHUNK}", "--raw"], env=dict(os.environ, **sound.env),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(warm_up)
        since, cpu_before, threads_before = time.monotonic(), cpu_seconds(process.pid), thread_switches(process.pid)
        time.sleep(seconds)
        until, cpu_after, threads_after = time.monotonic(), cpu_seconds(process.pid), thread_switches(process.pid)
    finally:
        stop_process(process)
    rates = switch_rates(threads_before, threads_after, until - since)
    wait_until(lambda: not sound.recording_sources(), 5, what="parec's stream closed")
    return {"cpu_seconds_per_minute": (cpu_after - cpu_before) * 60 / (until - since),
            "voluntary_per_s": sum(r[2] for r in rates), "involuntary_per_s": sum(r[3] for r in rates)}


# --- the desktop ---

def active_window(desk):
    out = subprocess.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], env=desk.env(), capture_output=True, text=True,
                         timeout=5).stdout
    match = re.search(r"window id # (0x[0-9a-f]+)", out)
    return int(match.group(1), 16) if match else None


def activate(desk, windows, name):
    subprocess.run(["xdotool", "windowactivate", str(windows[name])], env=desk.env(), check=True, timeout=10,
                   capture_output=True)
    wait_until(lambda: active_window(desk) == windows[name], 5, what=f"the {name} window active")
    return time.monotonic()


def pipewire_record_streams(sound):
    """{node id: (pid, api, node.latency)} of every record stream on a PipeWire server (pw-dump). A native
    pw_stream's node names neither its process nor an API (its client names the process), a stream of
    pipewire-pulse's both: pactl's list of source outputs shows the native one without a pid."""
    for attempt in range(5):
        out = subprocess.run(["pw-dump"], env=dict(os.environ, **sound.env), capture_output=True, text=True,
                             timeout=10, check=True).stdout
        try:
            dump = json.loads(out)
            break
        except json.JSONDecodeError:
            # pw-dump now and then writes a second document after the first (objects that changed
            # while it dumped): ask again.
            time.sleep(0.05)
    else:
        raise RuntimeError(f"pw-dump gave no one JSON document in 5 tries; the last began {out[:200]!r}")
    props = {o["id"]: (o.get("info") or {}).get("props") or {} for o in dump}
    streams = {}
    for o in dump:
        node = props[o["id"]]
        if not o["type"].endswith(":Node") or not str(node.get("media.class", "")).startswith("Stream/Input/Audio"):
            continue
        client = props.get(node.get("client.id"), {})
        owner = node.get("application.process.id", client.get("application.process.id"))
        api = node.get("client.api", client.get("client.api")) or "native"
        streams[o["id"]] = (int(owner) if owner is not None else None, api, node.get("node.latency"))
    return streams


def record_streams_of(sound, pid):
    """Indices of the server's record streams that belong to pid."""
    if isinstance(sound, PipeWireServer):
        return [node for node, (owner, _, _) in pipewire_record_streams(sound).items() if owner == pid]
    streams, current = [], None
    for line in sound.pactl("list", "source-outputs").splitlines():
        match = re.match(r"^Source Output #(\d+)", line)
        if match:
            current = int(match.group(1))
        match = re.search(r'application\.process\.id = "(\d+)"', line)
        if match and current is not None and int(match.group(1)) == pid:
            streams.append(current)
    return streams


# What Reroder's start line says it records through: native on PipeWire, libpulse on PulseAudio. A
# figure taken on the other path would compare the wrong backend with the lean relays.
BACKEND_LINE = {"pipewire": r"^Sound server: .*PipeWire.*; recording through PipeWire itself$",
                "pulseaudio": r"^Sound server: (?!.*PipeWire).+$"}


def start_reroder(desk, argv, sound, server, env=None, timeout=START_TIMEOUT):
    """Starts Reroder on the desktop and checks its start line names the backend the server calls for;
    the app, or RuntimeError with what it said."""
    app = desk.start_app(argv, env=env if env is not None else sound.env)
    try:
        line = app.wait_for_line(r"^Sound server: ", timeout).string
    except TimeoutError:
        app.stop()
        raise RuntimeError(f"Reroder named no sound server within {timeout} s; it said {app.lines!r}")
    if not re.match(BACKEND_LINE[server], line):
        app.stop()
        raise RuntimeError(f"Reroder is not on the {server} backend: {line!r}")
    app.backend_line = line
    return app


def check_stream_backend(sound, pid):
    """On PipeWire, that pid records through a native stream of its own (not pipewire-pulse's); its
    streams' node.latency. Reroder's start line says the same; this is what the server has."""
    if not isinstance(sound, PipeWireServer):
        return None
    mine = [(api, latency) for owner, api, latency in pipewire_record_streams(sound).values() if owner == pid]
    if not mine or any(api != "native" for api, _ in mine):
        raise RuntimeError(f"Reroder's record streams on PipeWire are {mine!r}, not one native stream")
    return [latency for _, latency in mine]


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"cores": os.cpu_count(), "cpu": model, "kernel": platform.release(), "load": os.getloadavg()}


# --- the run ---

def sending_figures(receiver, first, last, writer, since, until, cpu, threads, pid):
    """Latency, CPU and switches of one relay over [since, until]: cpu and threads are (before, after)."""
    receiver.wait_for_count(last + 3, 1.0)  # the datagrams of the last blocks
    with receiver._lock:
        datagrams = list(receiver.datagrams[first:])
        arrivals = list(receiver.arrivals[first:])
    written = writer.snapshot()
    with writer._lock:
        timeline = list(writer.timeline)
    located, lost, breaks = locate_datagrams(datagrams, arrivals, written)
    pieces = sample_latencies(timeline, located, since, until)
    measured = [(offset, arrival, length) for offset, arrival, length in located if since <= arrival <= until]
    totals = [total for _, total in timeline]
    last_sample = []
    for offset, arrival, length in measured:
        at = bisect.bisect_left(totals, offset + length)
        if at < len(timeline):
            last_sample.append(arrival - timeline[at][0])
    audio_seconds = (last - first) * CHUNK / BYTES_PER_SECOND
    memory = memory_mb(pid)
    return {
        "datagrams": last - first,
        "sizes": sorted({len(d) for d in datagrams[:last - first]}),
        "not_located": lost, "breaks": breaks,
        "audio_seconds": audio_seconds,
        "latency_p50_ms": 1000 * weighted_quantile(pieces, 0.5),
        "latency_p95_ms": 1000 * weighted_quantile(pieces, 0.95),
        "latency_p99_ms": 1000 * weighted_quantile(pieces, 0.99),
        "latency_max_ms": 1000 * max(value for value, _ in pieces),
        "last_sample_p50_ms": 1000 * quantile(last_sample, 0.5),
        "last_sample_p95_ms": 1000 * quantile(last_sample, 0.95),
        "cpu_seconds": cpu[1] - cpu[0],
        "cpu_seconds_per_audio_minute": (cpu[1] - cpu[0]) * 60 / audio_seconds,
        "threads": switch_rates(threads[0], threads[1], until - since),
        "vm_hwm_mb": memory["VmHWM"], "vm_rss_mb": memory["VmRSS"],
        "realtime_threads": realtime_threads(pid),
    }


def idle_figures(args, sound, desk, receiver, pid):
    """Reroder with the editor in front: its stream must go, and it must sleep but for the check."""
    switched = activate(desk, desk.windows, "editor")
    wait_until(lambda: not record_streams_of(sound, pid), 5, interval=0.05, what="Reroder's stream closed")
    closed_after = time.monotonic() - switched
    time.sleep(1.5)  # the check that stopped capture, and whatever it set off, is over
    idle_first = receiver.count()
    idle_cpu_before = cpu_seconds(pid)
    idle_threads_before = thread_switches(pid)
    idle_since = time.monotonic()
    wake_ups, changes = sample_wake_ups(pid, args.idle_seconds)
    idle_until = time.monotonic()
    idle_threads_after = thread_switches(pid)
    idle_cpu_after = cpu_seconds(pid)
    trace = strace_summary(pid, args.idle_seconds, desk.folder) if args.strace else None
    spacing = [b - a for a, b in zip(wake_ups, wake_ups[1:])]
    idle_seconds = idle_until - idle_since
    return {
        "stream_closed_after_s": closed_after,
        "streams_at_end": record_streams_of(sound, pid),
        "datagrams": receiver.count() - idle_first,
        "seconds": idle_seconds,
        "wake_ups": len(wake_ups),
        "wake_ups_per_s": len(wake_ups) / idle_seconds,
        "spacing_median_s": quantile(spacing, 0.5),
        "spacing_min_s": min(spacing) if spacing else None,
        "spacing_max_s": max(spacing) if spacing else None,
        "samples_with_changes_by_thread": changes,
        "threads": switch_rates(idle_threads_before, idle_threads_after, idle_seconds),
        "cpu_seconds_per_minute": (idle_cpu_after - idle_cpu_before) * 60 / idle_seconds,
        "strace": trace,
    }


@contextlib.contextmanager
def bench_stack(server, source="fifo", graph_mic=None):
    """What both relays run on: the sound server with the microphone "bench_mic" fed a random stream in
    real time, the desktop, Reroder's receiver on PORT and the lean relay's on a free port. The
    microphone is a FIFO written in 5 ms blocks, or (source "graph", PipeWire only) graph_mic, a
    source node that the graph's driver paces as it paces a sound card."""
    server_class = PipeWireServer if server == "pipewire" else PulseAudioServer
    fifos = [("bench_mic", "Bench Microphone")] if source == "fifo" else []
    with server_class(fifos) as sound, Desktop(openbox=True) as desk, \
            VoiceChat(PORT) as receiver, VoiceChat(0) as lean_receiver:
        if source == "fifo":
            writer = FifoWriter(sound.fifo_path("bench_mic"), random_pattern(7))
        else:
            writer = GraphMic(graph_mic, "bench_mic", "Bench Microphone", dict(os.environ, **sound.env))
            if not wait_until(lambda: sound.source_index("bench_mic") is not None, START_TIMEOUT):
                writer.stop()
                raise RuntimeError("graph_mic's source did not appear")
            sound.set_default_source("bench_mic")
        writer.start()
        try:
            yield sound, desk, receiver, lean_receiver, writer
        finally:
            writer.stop()


def relay_arguments(doc, server):
    """A parser with what every script that runs Reroder and the lean relay on the stack takes."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("game_dir")
    parser.add_argument("--lean", help="default: bench/lean_relay next to the binary")
    parser.add_argument("--lean-mode", default="",
                        help="how the lean relay runs: threaded, threaded-work or threaded-pages (see "
                             "lean_relay.c; default: a plain pa_mainloop)")
    parser.add_argument("--server", choices=("pulseaudio", "pipewire"), default=server)
    parser.add_argument("--source", choices=("fifo", "graph"), default="fifo",
                        help="the microphone: a FIFO written in real time (default), or on PipeWire a source "
                             "node paced by the graph (bench/graph_mic next to the binary)")
    return parser


def graph_mic_path(args):
    return os.path.join(os.path.dirname(os.path.abspath(args.binary)), "bench", "graph_mic")


def lean_relay_path(args):
    return args.lean or os.path.join(os.path.dirname(os.path.abspath(args.binary)), "bench", "lean_relay")


def start_stand_ins(desk, game_dir):
    """The stand-in editor and game windows, their ids in desk.windows."""
    desk.windows = {}
    for name in ("editor", "java"):
        window = desk.start_app([os.path.join(game_dir, name), "--title", f"stand-in {name}"])
        desk.windows[name] = int(window.wait_for_line(r"^window (\d+)$", START_TIMEOUT).group(1))


# PipeWire's realtime client configuration: a native client's data thread asks for SCHED_FIFO (rtkit, or
# directly where the rights allow, as here as root). libpipewire reads the name from this variable when
# the program names none, as Reroder and lean_pw_relay do (both then use client.conf: no module-rt).
RT_CLIENT = "PIPEWIRE_CONFIG_NAME=client-rt.conf"
RT_SUFFIX = "+rt"


def lean_name(path):
    return os.path.basename(path)


def lean_env(name):
    """What a lean relay's name asks for beyond the server's variables."""
    return dict([RT_CLIENT.split("=", 1)]) if name.endswith(RT_SUFFIX) else {}


def stream_orders(args):
    """The order in which the relays' record streams are made, run by run: the lean relays' names and
    "reroder". Alternating rotates the order by one place a run (a lean relay first in the first run),
    so that over a multiple of their number each relay is first, second, ... equally often."""
    relays = [lean_name(path) for path in args.leans]
    order = relays + ["reroder"]
    for repeat in range(args.repeats):
        if args.order == "lean-first":
            yield order
        elif args.order == "reroder-first":
            yield ["reroder"] + relays
        else:
            shift = repeat % len(order)
            yield order[shift:] + order[:shift]


def measure(args):
    results = {"date": time.strftime("%Y-%m-%d %H:%M %Z"), "machine": machine(), "seconds": args.seconds,
               "server": args.server, "source": args.source, "leans": args.leans,
               "binary": os.path.abspath(args.binary), "reroder_rt": args.reroder_rt, "repeats": []}
    with bench_stack(args.server, args.source, graph_mic_path(args)) as (sound, desk, receiver, lean_receiver, writer), \
            contextlib.ExitStack() as extra:
        # Each lean relay sends to a receiver of its own; the first uses the stack's.
        receivers = [lean_receiver] + [extra.enter_context(VoiceChat(0)) for _ in args.leans[1:]]
        leans = {lean_name(path): {"path": path, "receiver": r, "mode": args.lean_mode if i == 0 else "",
                                   "process": None}
                 for i, (path, r) in enumerate(zip(args.leans, receivers))}
        try:
            if args.parec_seconds > 0:
                say(f"parec alone for {args.parec_seconds} s")
                results["parec"] = parec_cpu(sound, "bench_mic", args.warm_up, args.parec_seconds)
            start_stand_ins(desk, args.game_dir)

            def restart_lean(lean):
                # Side by side on the same microphone: all relays get the same reads at the same moments.
                stop_process(lean["process"])
                lean["process"] = subprocess.Popen([lean["path"].removesuffix(RT_SUFFIX), "bench_mic",
                                                    str(lean["receiver"].port)] +
                                                   ([lean["mode"]] if lean["mode"] else []),
                                                   env=dict(os.environ, **sound.env, **lean_env(lean["path"])),
                                                   stdin=subprocess.DEVNULL,
                                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                count = lean["receiver"].count()
                if not lean["receiver"].wait_for_count(count + 1, START_TIMEOUT):
                    raise RuntimeError(f"{lean['path']} sent nothing")

            # Reroder starts with the editor in front, so that its stream is made, run by run, when the
            # game comes to the front in its place of the order.
            activate(desk, desk.windows, "editor")
            app = start_reroder(desk, [args.binary], sound, args.server,
                                env=dict(sound.env, **(lean_env(RT_SUFFIX) if args.reroder_rt else {})))
            pid = app.pid
            results["backend_line"] = app.backend_line
            say(f"Reroder: {app.backend_line}")
            for repeat, order in enumerate(stream_orders(args)):
                for who in order:
                    if who != "reroder":
                        restart_lean(leans[who])
                        continue
                    start_count = receiver.count()
                    activate(desk, desk.windows, "java")
                    if not receiver.wait_for_count(start_count + 1, START_TIMEOUT):
                        raise RuntimeError(f"no datagram within {START_TIMEOUT} s; Reroder said {app.lines!r}")
                latencies = check_stream_backend(sound, pid)
                say(f"{args.server}, run {repeat + 1} of {args.repeats} (streams made in the order "
                    f"{', '.join(order)}): warm-up {args.warm_up} s, then {args.seconds} s measured")
                # The FIFO's backlog from before capture started arrives at once: leave it out.
                time.sleep(args.warm_up)
                since = time.monotonic()
                first = receiver.count()
                cpu0, threads0 = cpu_seconds(pid), thread_switches(pid)
                lean0 = {name: (lean["receiver"].count(), cpu_seconds(lean["process"].pid),
                                thread_switches(lean["process"].pid)) for name, lean in leans.items()}
                dropped_before = writer.dropped
                deadline = since + args.seconds
                while time.monotonic() < deadline:
                    if process_gone(pid):
                        raise RuntimeError(f"Reroder exited while sending; it said {app.lines!r}")
                    time.sleep(min(0.5, max(0.0, deadline - time.monotonic())))
                until = time.monotonic()
                cpu1, threads1 = cpu_seconds(pid), thread_switches(pid)
                last = receiver.count()
                lean1 = {name: (lean["receiver"].count(), cpu_seconds(lean["process"].pid),
                                thread_switches(lean["process"].pid)) for name, lean in leans.items()}
                run = {"reroder": sending_figures(receiver, first, last, writer, since, until, (cpu0, cpu1),
                                                  (threads0, threads1), pid),
                       "blocks_dropped": writer.dropped - dropped_before, "order": order,
                       "stream_node_latency": latencies, "leans": {}}
                for name, lean in leans.items():
                    run["leans"][name] = sending_figures(lean["receiver"], lean0[name][0], lean1[name][0], writer,
                                                         since, until, (lean0[name][1], lean1[name][1]),
                                                         (lean0[name][2], lean1[name][2]), lean["process"].pid)
                if args.perf and repeat == args.repeats - 1:
                    run["perf"] = perf_record(pid, min(10.0, args.seconds), args.perf)
                if args.graph_profile and repeat == args.repeats - 1:
                    owners = {pid: "reroder", **{lean["process"].pid: name for name, lean in leans.items()}}
                    names = graph_cycles.record(dict(os.environ, **sound.env), min(10.0, args.seconds),
                                                args.graph_profile)
                    for node, (owner, api, _) in pipewire_record_streams(sound).items():
                        if owner in owners:
                            names[node] = f"{owners[owner]} ({api})"
                    run["graph_profile"] = graph_cycles.summary(args.graph_profile, names)
                    say(run["graph_profile"])
                run["idle"] = idle_figures(args, sound, desk, receiver, pid)
                results["repeats"].append(run)
                report_run(run)
            results["final_vm_hwm_mb"] = memory_mb(pid)["VmHWM"]
            if args.smaps:
                with open(f"/proc/{pid}/smaps") as source, open(args.smaps, "w") as target:
                    target.write(source.read())
            results["reroder_lines"] = app.lines[-5:]
        finally:
            for lean in leans.values():
                stop_process(lean["process"])
    results["machine"]["load_after"] = os.getloadavg()
    return results


def verdict(ok):
    return "within budget" if ok else "MISSED"


def spread(values, digits=2):
    """median [min-max] of the values."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    return f"{quantile(values, 0.5):.{digits}f} [{min(values):.{digits}f}-{max(values):.{digits}f}]"


def report_threads(threads, indent="    "):
    for tid, name, voluntary, involuntary, cpu in threads:
        say(f"{indent}{tid:>8} {name:<16} {voluntary:8.1f} {involuntary:8.1f} {cpu:8.3f}")


def relays_of(run):
    """(name, figures) of every relay of a run, Reroder first."""
    return [("reroder", run["reroder"])] + list(run["leans"].items())


def report_run(run):
    for who, s in relays_of(run):
        say(f"  {who}: {s['datagrams']} datagrams, sizes {s['sizes']}, {s['not_located']} not found, "
            f"{s['breaks']} breaks; latency p50 {s['latency_p50_ms']:.2f} ms, p95 {s['latency_p95_ms']:.2f} ms, "
            f"p99 {s['latency_p99_ms']:.2f} ms, "
            f"last sample p50 {s['last_sample_p50_ms']:.2f} ms; CPU {s['cpu_seconds_per_audio_minute']:.3f} s "
            f"per minute; VmHWM {s['vm_hwm_mb']:.1f} MiB; realtime threads {s.get('realtime_threads')}")
        say("    by thread: voluntary and involuntary switches per second, CPU seconds per minute")
        report_threads(s["threads"], "    ")
    if run.get("stream_node_latency"):
        say(f"  Reroder's record stream: native, node.latency {run['stream_node_latency']}")
    i = run["idle"]
    say(f"  idle: stream closed {i['stream_closed_after_s']:.2f} s after the switch, streams {i['streams_at_end']}, "
        f"{i['datagrams']} datagrams, {i['wake_ups_per_s']:.2f} wake-ups/s (spacing min {i['spacing_min_s']}), "
        f"CPU {i['cpu_seconds_per_minute']:.3f} s per minute")


def wake_ups(figures):
    """Voluntary and involuntary switches a second, all threads of the process together."""
    return sum(voluntary + involuntary for _, _, voluntary, involuntary, _ in figures["threads"])


# A perfect relay on the graph source: a sample waits for the rest of its datagram, uniformly over
# 0 to 1024 frames (21.33 ms).
PHYSICAL_MS = {"p50": 0.50 * CHUNK / 2 / 48, "p95": 0.95 * CHUNK / 2 / 48, "p99": 0.99 * CHUNK / 2 / 48}
PHYSICAL_MARGIN_MS = 1.0


def report_against(runs, name):
    """Reroder against one lean relay over the runs; whether the budgets held."""
    cpu = [run["reroder"]["cpu_seconds_per_audio_minute"] for run in runs]
    lean = [run["leans"][name] for run in runs]
    lean_cpu = [x["cpu_seconds_per_audio_minute"] for x in lean]
    ratios = [a / b for a, b in zip(cpu, lean_cpu)]
    d50 = [run["reroder"]["latency_p50_ms"] - b["latency_p50_ms"] for run, b in zip(runs, lean)]
    d95 = [run["reroder"]["latency_p95_ms"] - b["latency_p95_ms"] for run, b in zip(runs, lean)]
    say(f"  {name:<15} CPU s/min {spread(lean_cpu, 3)}; latency p50 "
        f"{spread([x['latency_p50_ms'] for x in lean])} ms, p95 {spread([x['latency_p95_ms'] for x in lean])} ms, "
        f"p99 {spread([x['latency_p99_ms'] for x in lean])} ms; "
        f"wake-ups/s {spread([wake_ups(x) for x in lean], 1)}")
    # The server serves the stream made first first, and that relay pays less per datagram here
    # (a tenth less CPU): the ratio is judged on the mean of the orders' medians.
    by_order = {}
    for run, ratio in zip(runs, ratios):
        by_order.setdefault(", ".join(run["order"]), []).append(ratio)
    fair = sum(quantile(v, 0.5) for v in by_order.values()) / len(by_order)
    cpu_ok = fair <= CPU_FACTOR
    lat_ok = quantile(d50, 0.5) <= LATENCY_MARGIN_MS and quantile(d95, 0.5) <= LATENCY_MARGIN_MS
    orders = "; ".join(f"order {order}: {spread(v)}" for order, v in sorted(by_order.items()))
    say(f"    CPU Reroder / {name} {fair:.2f} (budget {CPU_FACTOR}): {verdict(cpu_ok)}; pairs {spread(ratios)}; "
        f"{orders}")
    # Each relay against the other in the same place of the order, medians across runs: what is left
    # once the place's own cost is taken out. Shown, not judged.
    places = {}
    for run, mine, theirs in zip(runs, cpu, lean_cpu):
        places.setdefault((run["order"].index("reroder"), "reroder"), []).append(mine)
        places.setdefault((run["order"].index(name), "lean"), []).append(theirs)
    same = [f"{place + 1}: {quantile(places[(place, 'reroder')], 0.5) / quantile(places[(place, 'lean')], 0.5):.2f}"
            for place in range(len(runs[0]["order"]))
            if (place, "reroder") in places and (place, "lean") in places]
    if same:
        say(f"    CPU ratio in the same place of the order: {', '.join(same)}")
    say(f"    latency over {name}: p50 {spread(d50)} ms, p95 {spread(d95)} ms (budget {LATENCY_MARGIN_MS}): "
        f"{verdict(lat_ok)}")
    return [cpu_ok, lat_ok]


def report(results):
    m = results["machine"]
    runs = results["repeats"]
    say(f"\n{results['date']}; {results['server']}, {results['source']} microphone; {m['cores']} cores, "
        f"{m['cpu']}, kernel {m['kernel']}; "
        f"load average {m['load'][0]:.2f} before, {m['load_after'][0]:.2f} after; {len(runs)} runs of "
        f"{results['seconds']:.0f} s; median [min-max]")
    if results.get("load_loops"):
        say(f"  under load: {results['load_loops']} busy loops on CPUs {results['cpus']}")
    say(f"  Reroder: {results['backend_line']}{'; ' + RT_CLIENT if results.get('reroder_rt') else ''}")
    for who, _ in relays_of(runs[0]):
        x = [dict(relays_of(run))[who] for run in runs]
        say(f"  {who}: datagrams per run {[f['datagrams'] for f in x]}, sizes "
            f"{sorted({size for f in x for size in f['sizes']})}, not found {[f['not_located'] for f in x]}, "
            f"breaks {[f['breaks'] for f in x]}")
    say(f"  writer blocks dropped {[run['blocks_dropped'] for run in runs]}")
    ok = []
    r = [run["reroder"] for run in runs]
    p50 = [x["latency_p50_ms"] for x in r]
    p95 = [x["latency_p95_ms"] for x in r]
    say(f"  {'Reroder':<15} CPU s/min {spread([x['cpu_seconds_per_audio_minute'] for x in r], 3)}; latency p50 "
        f"{spread(p50)} ms, p95 {spread(p95)} ms, p99 {spread([x['latency_p99_ms'] for x in r])} ms; "
        f"last sample p50 {spread([x['last_sample_p50_ms'] for x in r])} ms; "
        f"wake-ups/s {spread([wake_ups(x) for x in r], 1)}")
    if results["source"] == "graph":
        over50, over95 = quantile(p50, 0.5) - PHYSICAL_MS["p50"], quantile(p95, 0.5) - PHYSICAL_MS["p95"]
        physical_ok = over50 <= PHYSICAL_MARGIN_MS and over95 <= PHYSICAL_MARGIN_MS
        say(f"  over the physical {PHYSICAL_MS['p50']:.2f} / {PHYSICAL_MS['p95']:.2f} ms: p50 +{over50:.2f} ms, "
            f"p95 +{over95:.2f} ms (budget {PHYSICAL_MARGIN_MS}): {verdict(physical_ok)}")
        ok.append(physical_ok)
    for name in runs[0]["leans"]:
        ok += report_against(runs, name)
    rss_ok = results["final_vm_hwm_mb"] <= RSS_BUDGET_MB
    lean_rss = "; ".join(f"{name} {spread([run['leans'][name]['vm_hwm_mb'] for run in runs], 1)} MiB"
                         for name in runs[0]["leans"])
    say(f"  peak RSS (VmHWM) {results['final_vm_hwm_mb']:.1f} MiB (budget {RSS_BUDGET_MB:.0f}): {verdict(rss_ok)}"
        f"{'; ' + lean_rss if lean_rss else ''}")
    idle = [run["idle"] for run in runs]
    quiet = all(i["wake_ups_per_s"] <= 1.1 and (i["spacing_min_s"] or 1.0) >= 0.8 for i in idle)
    no_stream = all(not i["streams_at_end"] and i["datagrams"] == 0 for i in idle)
    say(f"  idle: {spread([i['wake_ups_per_s'] for i in idle])} wake-ups/s, no stream and no datagram "
        f"{verdict(no_stream)}, quiet {verdict(quiet)}")
    ok += [rss_ok, quiet, no_stream]
    return all(ok)


def main():
    parser = relay_arguments(__doc__, "pulseaudio")
    parser.add_argument("--order", choices=("alternate", "lean-first", "reroder-first"), default="alternate",
                        help="whose record stream is made first in each run (default: alternate, the order "
                             "rotated by one place a run, a lean relay first in the first; use a multiple of the "
                             "number of relays as --repeats)")
    parser.add_argument("--also-lean", action="append", default=[], metavar="LEAN_RELAY",
                        help="one more lean relay beside the first, on a receiver of its own (repeatable)")
    parser.add_argument("--reroder-rt", action="store_true",
                        help=f"start Reroder with {RT_CLIENT} (a lean relay's path ending in {RT_SUFFIX} "
                             "runs that relay so, under that name)")
    parser.add_argument("--repeats", type=int, default=4, help="measured runs (default 4)")
    parser.add_argument("--seconds", type=float, default=60.0, help="audio measured per run (default 60)")
    parser.add_argument("--idle-seconds", type=float, default=20.0, help="window with the editor in front")
    parser.add_argument("--warm-up", type=float, default=3.0, help="sending left out before measuring")
    parser.add_argument("--strace", action="store_true", help="also count system calls while idle")
    parser.add_argument("--perf", metavar="FILE", help="then profile 10 s more of sending into FILE (perf record -g)")
    parser.add_argument("--graph-profile", metavar="FILE",
                        help="on PipeWire, then record 10 s more of sending with pw-profiler into FILE and "
                             "summarise each node's part of the cycle (graph_cycles.py)")
    parser.add_argument("--parec-seconds", type=float, default=0.0,
                        help="first measure parec's CPU on the same microphone for this long (default: not)")
    parser.add_argument("--load", type=int, default=0, metavar="N",
                        help="N busy loops beside everything, on the CPUs the script may use (default none)")
    parser.add_argument("--json", help="write the results to this file")
    parser.add_argument("--smaps", metavar="FILE", help="at the end, copy Reroder's /proc/PID/smaps into FILE")
    args = parser.parse_args()
    if args.source == "graph" and args.server != "pipewire":
        parser.error("--source graph needs --server pipewire")
    if args.source == "fifo" and args.server == "pipewire":
        say("note: on PipeWire the FIFO microphone's latency is set by what stood in the FIFO when "
            "recording began; --source graph measures the relay")
    if args.lean is None:
        # Without a lean relay next to the binary, Reroder is measured alone.
        guess = lean_relay_path(args)
        args.lean = guess if os.path.exists(guess) else None
    args.leans = ([args.lean] if args.lean else []) + args.also_lean
    if len({lean_name(path) for path in args.leans}) < len(args.leans):
        parser.error("the lean relays need names of their own")
    # Busy loops on the CPUs this script may use: with `taskset -c` around it they load those CPUs
    # alone, as a busy machine would, without taking the rest of a shared machine.
    spinners = [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in range(args.load)]
    try:
        results = measure(args)
    finally:
        for spinner in spinners:
            stop_process(spinner)
    results["load_loops"], results["cpus"] = args.load, sorted(os.sched_getaffinity(0))
    ok = report(results)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
