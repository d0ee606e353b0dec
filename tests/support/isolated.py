"""Runs a test command in a network namespace of its own, so that it has port 3520 (the voice chat's)
and the abstract X and bus sockets to itself, whatever else runs on the machine, and can run
alongside other tests; and, where it can, in a mount namespace with an empty /tmp and /run/user of
its own (a checkout or build the command runs from under /tmp is bound back in). The program takes
its one-instance lock in /tmp/org.reroder.Reroder-<uid> as well once anything has made that folder,
and every instance on the machine would then meet every other.

    isolated.py [--private-tmp] [--no-port] -- COMMAND [ARGUMENT...]

--private-tmp: the command plants files in /tmp or /run/user, so it is skipped where it cannot have
its own. --no-port: the command uses no port 3520, so it needs no network namespace and runs
wherever it cannot have one. Otherwise, without a network namespace (no unshare, no rights to it)
it says so in a line and runs the command on the machine's own network, unless port 3520 is taken
there: then it is skipped. A skip is exit status 77.
"""

import errno
import os
import shlex
import socket
import subprocess
import sys

SKIP = 77
PORT = 3520


def namespaces_work(flags):
    probe = "ip link set lo up" if "-n" in flags else "true"
    try:
        done = subprocess.run(["unshare", *flags, "sh", "-c", probe], capture_output=True, text=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired) as error:
        return str(error)
    return None if done.returncode == 0 else (done.stderr.strip() or f"exit status {done.returncode}")


def port_taken():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        try:
            probe.bind(("127.0.0.1", PORT))
        except OSError as error:
            return error.errno == errno.EADDRINUSE
    return False


def private_tmp_setup(command):
    """Shell steps that put an empty /tmp and /run/user over the shared ones."""
    # A checkout or build under /tmp (a CI clone, say) stays where it is: the old /tmp is held open
    # while the new one goes over it, and what the command needs from it is bound back in (by that
    # handle as it stands: mount would otherwise resolve it to the new /tmp).
    kept = sorted({path.split("/")[2] for path in [os.getcwd(), *command]
                   if path.startswith("/tmp/") and len(path.split("/")) > 2 and path.split("/")[2]})
    # XWayland (KWin's, GNOME Shell's) wants the sockets' folder that the system makes at boot.
    steps = ["exec 3</tmp", "mount -t tmpfs tmpfs /tmp", "mkdir -m 1777 /tmp/.X11-unix"]
    for name in kept:
        steps.append(f"mkdir {shlex.quote('/tmp/' + name)}")
        steps.append(f"mount --no-canonicalize --bind {shlex.quote('/proc/self/fd/3/' + name)} "
                     f"{shlex.quote('/tmp/' + name)}")
    steps += ["exec 3<&-", "{ [ ! -d /run/user ] || mount -t tmpfs tmpfs /run/user; }"]
    return steps


def main(argv):
    options = argv[:argv.index("--")]
    required, no_port = "--private-tmp" in options, "--no-port" in options
    command = argv[argv.index("--") + 1:]
    network = [] if no_port else ["-n"]
    # The first of these that this machine allows.
    tries = [network + ["-m"]] + ([] if required or not network else [network])
    problem = None
    for flags in tries:
        problem = namespaces_work(flags)
        if problem is None:
            steps = (["ip link set lo up"] if "-n" in flags else []) + (private_tmp_setup(command) if "-m" in flags
                                                                      else [])
            script = " && ".join(steps + ['exec "$@"'])
            os.execvp("unshare", ["unshare", *flags, "sh", "-c", script, "sh", *command])
    if required:
        print(f"isolated.py: skipped: no namespace of its own here (unshare {' '.join(tries[0])}: {problem})",
              flush=True)
        return SKIP
    if no_port:
        os.execvp(command[0], command)
    if port_taken():
        print(f"isolated.py: skipped: no network namespace here (unshare -n: {problem}) and port {PORT} is taken"
              " by another program", flush=True)
        return SKIP
    print(f"isolated.py: no network namespace here (unshare -n: {problem}): running on the machine's own port"
          f" {PORT}, alone", flush=True)
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
