#!/usr/bin/python3
"""Whole-process measurements of Reroder on the real stack, against the budgets in bench/README.md.

    measure.py BINARY GAME_DIR [--seconds 60] [--idle-seconds 20] [--warm-up 3] [--strace] [--json FILE]

It starts what the end-to-end relay test starts (a private PulseAudio with a FIFO microphone fed in
real time with a random stream, Xvfb with openbox, the stand-in `java` and `editor` windows, a private
session bus with the tray watcher, the voice-chat stand-in on 127.0.0.1:3520) and Reroder itself, then:

  sending (java in front), over --seconds of audio after a warm-up:
    latency   every 5 ms block the writer puts into the FIFO is timestamped, every datagram is
              timestamped on arrival and located in the written stream; each sample's latency is the
              arrival of the datagram carrying it minus the write of its block (p50, p95 over samples).
              The latency of each datagram's last sample (no wait for the chunk to fill) is shown too.
    CPU       utime + stime of the whole process (/proc/PID/stat) per minute of audio received
    threads   voluntary context switches per second, per thread (/proc/PID/task/*/status)
  peak RSS    VmHWM from /proc/PID/status, after sending
  idle (editor in front), over --idle-seconds:
    stream    no record stream of Reroder's pid on the server (pactl list source-outputs), no datagram
    wake-ups  the per-thread switch counters are sampled every 2 ms; changes closer together than
              100 ms form one wake-up; their rate and spacing show whether only the 1 s check runs.
              --strace also counts the system calls of that window with `strace -c -f`.
  --parec-seconds N first measures `parec` (libpulse's read path alone, same fragment size) on the same
              microphone, for scale: the machine's own cost of 200 small reads a second.
  --perf FILE profiles 10 s more of sending (after the measured window) with `perf record -g`.

Uses port 3520: do not run it while the end-to-end tests run. Nothing is sent to Reroder's tray item
during a measured window (reading it over D-Bus would wake the process).
"""

import argparse
import bisect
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
from audio import BYTES_PER_SECOND, FifoWriter, PulseAudioServer, process_gone, random_pattern, stop_process  # noqa: E402,E501
from desktop import Desktop, wait_until  # noqa: E402
from voicechat import CHUNK, VoiceChat  # noqa: E402

PORT = 3520
START_TIMEOUT = 15
PROBE = 64
TICKS = os.sysconf("SC_CLK_TCK")

# The reference relay and the budgets derived from it (see design.md, "Budgets").
REFERENCE_P50_MS, REFERENCE_P95_MS = 10.4, 20.5
REFERENCE_CPU_PER_MINUTE = (0.5, 0.7)
CPU_FACTOR = 1.5
RSS_BUDGET_MB = 40.0


def say(line=""):
    print(line, flush=True)


# --- /proc readings ---

def cpu_seconds(pid):
    """utime + stime of every thread of pid (or of one thread, given as "pid/task/tid"), in seconds."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / TICKS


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


def record_streams_of(sound, pid):
    """Indices of the server's record streams that belong to pid."""
    streams, current = [], None
    for line in sound.pactl("list", "source-outputs").splitlines():
        match = re.match(r"^Source Output #(\d+)", line)
        if match:
            current = int(match.group(1))
        match = re.search(r'application\.process\.id = "(\d+)"', line)
        if match and current is not None and int(match.group(1)) == pid:
            streams.append(current)
    return streams


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return {"cores": os.cpu_count(), "cpu": model, "kernel": platform.release(), "load": os.getloadavg()}


# --- the run ---

def measure(args):
    results = {"date": time.strftime("%Y-%m-%d %H:%M %Z"), "machine": machine(), "seconds": args.seconds}
    with PulseAudioServer([("bench_mic", "Bench Microphone")]) as sound, Desktop(openbox=True) as desk, \
            VoiceChat(PORT) as receiver:
        writer = FifoWriter(sound.fifo_path("bench_mic"), random_pattern(7))
        writer.start()
        try:
            if args.parec_seconds > 0:
                say(f"parec alone for {args.parec_seconds} s")
                results["parec"] = parec_cpu(sound, "bench_mic", args.warm_up, args.parec_seconds)
            windows = {}
            for name in ("editor", "java"):
                window = desk.start_app([os.path.join(args.game_dir, name), "--title", f"stand-in {name}"])
                windows[name] = int(window.wait_for_line(r"^window (\d+)$", START_TIMEOUT).group(1))
            activate(desk, windows, "java")
            app = desk.start_app([args.binary], env=sound.env)
            pid = app.pid
            if not receiver.wait_for_count(1, START_TIMEOUT):
                raise RuntimeError(f"no datagram within {START_TIMEOUT} s; Reroder said {app.lines!r}")
            say(f"sending; warm-up {args.warm_up} s, then {args.seconds} s measured")
            # The FIFO's backlog from before capture started arrives at once: leave it out.
            time.sleep(args.warm_up)

            since = time.monotonic()
            first = receiver.count()
            cpu_before, threads_before = cpu_seconds(pid), thread_switches(pid)
            dropped_before = writer.dropped
            deadline = since + args.seconds
            while time.monotonic() < deadline:
                if process_gone(pid):
                    raise RuntimeError(f"Reroder exited while sending; it said {app.lines!r}")
                time.sleep(min(0.5, max(0.0, deadline - time.monotonic())))
            until = time.monotonic()
            cpu_after, threads_after = cpu_seconds(pid), thread_switches(pid)
            last = receiver.count()
            memory = memory_mb(pid)
            # Let the datagrams of the last blocks arrive before they are matched.
            receiver.wait_for_count(last + 3, 1.0)

            with receiver._lock:
                datagrams = list(receiver.datagrams)
                arrivals = list(receiver.arrivals)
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
            results["sending"] = {
                "datagrams": last - first,
                "sizes": sorted({len(d) for d in datagrams[first:last]}),
                "not_located": lost, "breaks": breaks,
                "blocks_dropped": writer.dropped - dropped_before,
                "audio_seconds": audio_seconds,
                "latency_p50_ms": 1000 * weighted_quantile(pieces, 0.5),
                "latency_p95_ms": 1000 * weighted_quantile(pieces, 0.95),
                "latency_max_ms": 1000 * max(value for value, _ in pieces),
                "last_sample_p50_ms": 1000 * quantile(last_sample, 0.5),
                "last_sample_p95_ms": 1000 * quantile(last_sample, 0.95),
                "cpu_seconds": cpu_after - cpu_before,
                "cpu_seconds_per_audio_minute": (cpu_after - cpu_before) * 60 / audio_seconds,
                "threads": switch_rates(threads_before, threads_after, until - since),
                "vm_hwm_mb": memory["VmHWM"], "vm_rss_mb": memory["VmRSS"],
            }

            if args.perf:
                # After the measured window, so the profiler's own cost stays out of the CPU figure.
                results["sending"]["perf"] = perf_record(pid, min(10.0, args.seconds), args.perf)

            # The editor in front: the stream must go, and the process must sleep but for the check.
            switched = activate(desk, windows, "editor")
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
            results["idle"] = {
                "stream_closed_after_s": closed_after,
                "streams_at_end": record_streams_of(sound, pid),
                "source_outputs_short": sound.pactl("list", "short", "source-outputs").strip(),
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
            results["final_vm_hwm_mb"] = memory_mb(pid)["VmHWM"]
            results["reroder_lines"] = app.lines[-5:]
        finally:
            writer.stop()
    results["machine"]["load_after"] = os.getloadavg()
    return results


def verdict(ok):
    return "within budget" if ok else "MISSED"


def report(results):
    m = results["machine"]
    say(f"\n{results['date']}; {m['cores']} cores, {m['cpu']}, kernel {m['kernel']}; load average "
        f"{m['load'][0]:.2f} before, {m['load_after'][0]:.2f} after")
    s = results["sending"]
    say(f"\nSending, {s['audio_seconds']:.1f} s of audio: {s['datagrams']} datagrams, sizes {s['sizes']}, "
        f"{s['not_located']} not found in the written stream, {s['breaks']} breaks in contiguity, "
        f"{s['blocks_dropped']} writer blocks dropped")
    p50_ok = s["latency_p50_ms"] <= REFERENCE_P50_MS + 1
    p95_ok = s["latency_p95_ms"] <= REFERENCE_P95_MS + 1
    say(f"  latency p50 {s['latency_p50_ms']:.1f} ms (reference {REFERENCE_P50_MS}, budget "
        f"{REFERENCE_P50_MS + 1:.1f}): {verdict(p50_ok)}")
    say(f"  latency p95 {s['latency_p95_ms']:.1f} ms (reference {REFERENCE_P95_MS}, budget "
        f"{REFERENCE_P95_MS + 1:.1f}): {verdict(p95_ok)}; max {s['latency_max_ms']:.1f} ms")
    say(f"  last sample of each datagram: p50 {s['last_sample_p50_ms']:.2f} ms, p95 {s['last_sample_p95_ms']:.2f} ms")
    cpu_budget = CPU_FACTOR * REFERENCE_CPU_PER_MINUTE[1]
    cpu_ok = s["cpu_seconds_per_audio_minute"] <= cpu_budget
    say(f"  CPU {s['cpu_seconds_per_audio_minute']:.2f} s per minute of audio ({s['cpu_seconds']:.2f} s in all; "
        f"budget {CPU_FACTOR * REFERENCE_CPU_PER_MINUTE[0]:.2f}-{cpu_budget:.2f}): {verdict(cpu_ok)}")
    if "parec" in results:
        p = results["parec"]
        say(f"  for scale: parec alone on the same microphone {p['cpu_seconds_per_minute']:.2f} s per minute "
            f"({p['voluntary_per_s']:.0f} voluntary, {p['involuntary_per_s']:.0f} involuntary switches per second)")
    say("  by thread: voluntary and involuntary switches per second, CPU seconds per minute")
    for tid, name, voluntary, involuntary, cpu in s["threads"]:
        say(f"    {tid:>8} {name:<16} {voluntary:8.1f} {involuntary:8.1f} {cpu:8.2f}")
    rss_ok = results["final_vm_hwm_mb"] <= RSS_BUDGET_MB
    say(f"Peak RSS (VmHWM) {results['final_vm_hwm_mb']:.1f} MB (after sending {s['vm_hwm_mb']:.1f}, RSS then "
        f"{s['vm_rss_mb']:.1f}; budget {RSS_BUDGET_MB:.0f}): {verdict(rss_ok)}")
    i = results["idle"]
    no_stream = not i["streams_at_end"] and not i["source_outputs_short"] and i["datagrams"] == 0
    say(f"\nEditor in front: stream closed {i['stream_closed_after_s']:.2f} s after the switch; at the end "
        f"Reroder's streams {i['streams_at_end']}, source-outputs {i['source_outputs_short']!r}, "
        f"{i['datagrams']} datagrams: {verdict(no_stream)}")
    quiet = i["wake_ups_per_s"] <= 1.1 and (i["spacing_min_s"] or 1.0) >= 0.8
    say(f"  {i['wake_ups']} wake-ups in {i['seconds']:.1f} s ({i['wake_ups_per_s']:.2f}/s), spacing median "
        f"{i['spacing_median_s']} s, min {i['spacing_min_s']}, max {i['spacing_max_s']}: {verdict(quiet)}")
    say(f"  samples with a change, by thread: {i['samples_with_changes_by_thread']}")
    say("  by thread: voluntary and involuntary switches per second, CPU seconds per minute")
    for tid, name, voluntary, involuntary, cpu in i["threads"]:
        say(f"    {tid:>8} {name:<16} {voluntary:8.2f} {involuntary:8.2f} {cpu:8.3f}")
    say(f"  CPU {i['cpu_seconds_per_minute']:.3f} s per minute")
    if i["strace"]:
        say("  strace -c -f over a second window of the same length:")
        for line in i["strace"].splitlines():
            say("    " + line)
    return all((p50_ok, p95_ok, cpu_ok, rss_ok, no_stream, quiet))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("game_dir")
    parser.add_argument("--seconds", type=float, default=60.0, help="audio measured while sending (default 60)")
    parser.add_argument("--idle-seconds", type=float, default=20.0, help="window with the editor in front")
    parser.add_argument("--warm-up", type=float, default=3.0, help="sending left out before measuring")
    parser.add_argument("--strace", action="store_true", help="also count system calls while idle")
    parser.add_argument("--perf", metavar="FILE", help="then profile 10 s more of sending into FILE (perf record -g)")
    parser.add_argument("--parec-seconds", type=float, default=0.0,
                        help="first measure parec's CPU on the same microphone for this long (default: not)")
    parser.add_argument("--json", help="write the results to this file")
    args = parser.parse_args()
    results = measure(args)
    ok = report(results)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
