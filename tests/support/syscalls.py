"""Runs a program under strace and reports the sockets it made and the connections it tried.

    done, calls = socket_calls([binary, "--help"], env, timeout=20)
    done.returncode, done.stdout        # as subprocess.run gives them
    calls                               # strace lines of every socket() and connect(), in order

A program still running after timeout is killed (strace and the traced program, by pid) and
TimeoutError raised.
"""

import os
import signal
import subprocess
import tempfile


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


def socket_calls(argv, env, timeout):
    if env.get("ASAN_OPTIONS"):
        # LeakSanitizer cannot work under ptrace: the traced program is checked for everything else.
        env = {**env, "ASAN_OPTIONS": env["ASAN_OPTIONS"] + ":detect_leaks=0"}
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
