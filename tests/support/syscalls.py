"""Runs a program under strace and reports the sockets it made and the connections it tried.

    done, calls = socket_calls([binary, "--help"], env, timeout=20)
    done.returncode, done.stdout        # as subprocess.run gives them
    calls                               # strace lines of every socket() and connect(), in order

A program still running after timeout is killed (strace and the traced program, by pid) and
TimeoutError raised.

For a program that runs until it is stopped, on a Desktop:

    app, pid = start_traced(desk, [binary], ["connect", "close"], log)
    ...                                 # app is strace's App: its lines are the program's
    os.kill(pid, signal.SIGTERM)        # the traced program itself (strace would only let it go)
    app.wait_exit(10)
    trace_lines(log)                    # [(thread id, "connect(3, ...) = 0"), ...] in order
"""

import os
import signal
import subprocess
import tempfile
import time


def _children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def _traceable(env):
    if env.get("ASAN_OPTIONS"):
        # LeakSanitizer cannot work under ptrace: the traced program is checked for everything else.
        return {**env, "ASAN_OPTIONS": env["ASAN_OPTIONS"] + ":detect_leaks=0"}
    return env


def start_traced(desk, argv, calls, log, timeout=10):
    """argv started on desk under strace, which writes every thread's calls of those names to log."""
    app = desk.start_app(["strace", "-f", "-qq", "-e", "trace=" + ",".join(calls), "-o", log, *argv],
                         env=_traceable(desk.env()), name=os.path.basename(argv[0]))
    deadline = time.monotonic() + timeout
    while not _children(app.pid):
        if time.monotonic() >= deadline:
            raise TimeoutError(f"strace started no {argv[0]} within {timeout} s")
        time.sleep(0.02)
    return app, _children(app.pid)[0]


def trace_lines(log):
    """(thread id, call) for each line of an strace -f log, a call that another thread's line cut in
    two joined again where it returned."""
    lines, pending = [], {}
    with open(log) as calls:
        for line in calls:
            tid, call = line.rstrip("\n").split(None, 1)  # strace pads short ids
            if call.endswith(" <unfinished ...>"):
                pending[tid] = call[:-len(" <unfinished ...>")]
            elif call.startswith("<... ") and tid in pending:
                lines.append((int(tid), pending.pop(tid) + call.split(" resumed>", 1)[1]))
            else:
                lines.append((int(tid), call))
    return lines


def socket_calls(argv, env, timeout):
    env = _traceable(env)
    with tempfile.TemporaryDirectory(prefix="reroder-strace-") as folder:
        log = os.path.join(folder, "calls")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=socket,connect", "-o", log, *argv], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            stdout, stderr = tracer.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as error:
            # A killed strace lets its program go on untraced: end that one first.
            for pid in _children(tracer.pid):
                os.kill(pid, signal.SIGKILL)
            tracer.kill()
            tracer.communicate()
            raise TimeoutError(f"{argv} still running after {timeout} s") from error
        with open(log) as calls:
            lines = [line.rstrip("\n") for line in calls if "socket(" in line or "connect(" in line]
        return subprocess.CompletedProcess(argv, tracer.returncode, stdout, stderr), lines
