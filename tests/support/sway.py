"""A private sway for tests: the headless backend, optionally with XWayland, run as an unprivileged user
(sway refuses root) in a temporary folder of its own, and ended by its pid.

    with Sway(xwayland=True) as sway:
        sway.env                         # WAYLAND_DISPLAY (a path), SWAYSOCK, DISPLAY (with XWayland)
        window = sway.start_native(desk, "java")   # a native Wayland window, stopped with desk
        sway.focus(window.pid)           # gives it the keyboard focus and waits until sway says so
        sway.restart()                   # ends sway and starts it again on the same socket paths

XWayland lets root's clients in (xhost +si:localuser:root, run inside sway as its own user), so the
tests' programs, which run as root, can use it. The IPC socket path is fixed (SWAYSOCK is set for sway,
which takes it while no file is there), so a restarted sway is found at the same place.
"""

import json
import os
import shutil
import subprocess
import tempfile

from audio import stop_process
from desktop import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
# nobody/nogroup: an account that exists on every Debian system.
USER = 65534


class Sway:
    def __init__(self, xwayland=True):
        self.xwayland = xwayland
        self.folder = None
        self.process = None
        self.env = {}
        self._log = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def start(self, timeout=15):
        if self.folder is None:
            self.folder = tempfile.mkdtemp(prefix="reroder-sway-")
            os.chmod(self.folder, 0o755)
            os.makedirs(self.path("run"), mode=0o700)
            os.chown(self.path("run"), USER, USER)
            self._write_config()
        ready = self.path("run", "ready")
        if os.path.exists(ready):
            os.unlink(ready)
        env = {
            "PATH": "/usr/bin:/bin", "HOME": self.path("run"), "XDG_RUNTIME_DIR": self.path("run"),
            "SWAYSOCK": self.path("run", "ipc.sock"), "WLR_BACKENDS": "headless", "WLR_LIBINPUT_NO_DEVICES": "1",
            "WLR_RENDERER": "pixman",
        }
        self._log = open(self.path("sway.log"), "ab")
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups", "sway", "-c", self.path("config")],
            env=env, cwd=self.path("run"), stdin=subprocess.DEVNULL, stdout=self._log, stderr=self._log)
        wait_until(lambda: os.path.exists(ready) or self.process.poll() is not None, timeout, interval=0.02,
                   what="sway ready")
        if self.process.poll() is not None:
            raise RuntimeError(f"sway ended at start; see {self.path('sway.log')}")
        with open(ready) as out:
            wayland, display = (out.read().split() + [""])[:2]
        self.env = {"WAYLAND_DISPLAY": self.path("run", wayland), "SWAYSOCK": env["SWAYSOCK"]}
        if self.xwayland:
            self.env["DISPLAY"] = display

    def stop(self):
        """Ends sway (SIGTERM, as a user's exit): it removes its sockets, so the paths are free again."""
        stop_process(self.process)
        self._log.close()

    def restart(self, timeout=15):
        self.stop()
        self.start(timeout)

    def close(self):
        if self.process is not None:
            self.stop()
        if self.folder and not os.environ.get("RERODER_KEEP_DESKTOP"):
            shutil.rmtree(self.folder, ignore_errors=True)

    def _write_config(self):
        # The ready file is written once sway runs its config's commands, with the names clients need.
        announce = 'echo "$WAYLAND_DISPLAY $DISPLAY" > ready.tmp && mv ready.tmp ready'
        if self.xwayland:
            announce = "xhost +si:localuser:root >/dev/null && " + announce
        with open(self.path("config"), "w") as config:
            config.write(f"xwayland {'enable' if self.xwayland else 'disable'}\n"
                         "focus_on_window_activation focus\n"
                         f"exec sh -c '{announce}'\n")
        os.chmod(self.path("config"), 0o644)

    def ipc(self, *args):
        """swaymsg's answer, parsed."""
        out = subprocess.run(["swaymsg", "-s", self.env["SWAYSOCK"], "-r", *args], capture_output=True, text=True,
                             timeout=5)
        return json.loads(out.stdout) if out.stdout.strip() else None

    def windows(self):
        """Every window in the tree as (pid, focused, shell)."""
        found, pending = [], [self.ipc("-t", "get_tree")]
        while pending:
            node = pending.pop()
            if node.get("pid"):
                found.append((node["pid"], node.get("focused", False), node.get("shell")))
            pending += node.get("nodes", []) + node.get("floating_nodes", [])
        return found

    def focused_pid(self):
        return next((pid for pid, focused, _ in self.windows() if focused), None)

    def focus(self, pid, timeout=5):
        """Gives the window of that process the focus; returns once sway's tree says so."""
        self.ipc(f"[pid={pid}] focus")
        wait_until(lambda: self.focused_pid() == pid, timeout, interval=0.01, what=f"pid {pid} focused in sway")

    def start_native(self, desk, name, timeout=15):
        """A native Wayland window in a process named name, started on desk (which stops it); returns
        once sway has it in its tree."""
        app = desk.start_app(["/usr/bin/python3", os.path.join(HERE, "wayland_window.py"), name], env=self.env,
                             name=f"native-{name}")
        app.wait_for_line("^mapped$", timeout)
        wait_until(lambda: any(pid == app.pid for pid, _, _ in self.windows()), timeout, what=f"{name} in sway")
        return app
