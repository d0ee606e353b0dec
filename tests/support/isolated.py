"""Runs a test command in a network namespace of its own, so that it has port 3520 (the voice chat's)
and the abstract X and bus sockets to itself, whatever else runs on the machine, and can run
alongside other tests.

    isolated.py [--private-tmp] -- COMMAND [ARGUMENT...]

With --private-tmp the command also gets a mount namespace with an empty /tmp and /run/user of its
own (for tests that plant files there; a checkout or build the command runs from under /tmp is bound
back in); it is skipped where that cannot be had. Without a network
namespace (no unshare, no rights to it) it says so in a line and runs the command on the machine's
own network, unless port 3520 is taken there: then it is skipped. A skip is exit status 77.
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
    try:
        done = subprocess.run(["unshare", *flags, "sh", "-c", "ip link set lo up"], capture_output=True, text=True,
                              timeout=20)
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


def main(argv):
    private_tmp = "--private-tmp" in argv[:argv.index("--")]
    command = argv[argv.index("--") + 1:]
    flags = ["-n", "-m"] if private_tmp else ["-n"]
    problem = namespaces_work(flags)
    if problem is None:
        setup = "ip link set lo up"
        if private_tmp:
            # A checkout or build under /tmp (a CI clone, say) stays where it is: the old /tmp is held
            # open while the new one goes over it, and what the command needs from it is bound back in
            # (by that handle as it stands: mount would otherwise resolve it to the new /tmp).
            kept = sorted({path.split("/")[2] for path in [os.getcwd(), *command]
                           if path.startswith("/tmp/") and len(path.split("/")) > 2 and path.split("/")[2]})
            setup += " && exec 3</tmp && mount -t tmpfs tmpfs /tmp"
            for name in kept:
                setup += f" && mkdir {shlex.quote('/tmp/' + name)}"
                setup += f" && mount --no-canonicalize --bind {shlex.quote('/proc/self/fd/3/' + name)} {shlex.quote('/tmp/' + name)}"
            setup += " && exec 3<&- && { [ ! -d /run/user ] || mount -t tmpfs tmpfs /run/user; }"
        script = setup + ' && exec "$@"'
        os.execvp("unshare", ["unshare", *flags, "sh", "-c", script, "sh", *command])
    if private_tmp:
        print(f"isolated.py: skipped: no namespace of its own here (unshare {' '.join(flags)}: {problem})",
              flush=True)
        return SKIP
    if port_taken():
        print(f"isolated.py: skipped: no network namespace here (unshare -n: {problem}) and port {PORT} is taken"
              " by another program", flush=True)
        return SKIP
    print(f"isolated.py: no network namespace here (unshare -n: {problem}): running on the machine's own port"
          f" {PORT}, alone", flush=True)
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
