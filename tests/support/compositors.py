"""Private Wayland desktops for tests: a real compositor with XWayland, on the Desktop's private session
bus and runtime folder (see desktop.py), instead of Xvfb.

    from compositors import KWinDesktop, GnomeDesktop

    with KWinDesktop() as desk:                      # kwin_wayland --virtual --xwayland
        app = desk.start_app([binary])               # DISPLAY (XWayland) and WAYLAND_DISPLAY set
        window = desk.start_wayland_window("java")   # a native Wayland stand-in; window.raise_()
        desk.restart_compositor()

    with GnomeDesktop(extensions=[folder, ...]) as desk:   # gnome-shell --headless --wayland

Programs started on the desktop get the compositor's XWayland as DISPLAY, or with xvfb=True an Xvfb of
their own, so that they outlive a compositor restart (an X11 client ends with its XWayland).

KWinDesktop runs a copy of kwin_wayland: the installed one carries a file capability (cap_sys_resource)
that a container cannot grant, so it does not start here. GnomeDesktop gives the shell a private system
bus too (GNOME Shell 43 does not start without one), a keyfile settings backend in the desktop's config
folder that enables the listed extensions, and those extension folders first in XDG_DATA_DIRS; it also
installs the test helper extension of gnome-shell/, which leaves the overview a session starts in (no
window has the focus there; the desktop is ready once it has). Every wait is bounded.
"""

import os
import re
import shutil
import subprocess
import time

import dbus

from desktop import Desktop, _BUS_CONFIG, _read_line, _stop, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
SOCKET = "wayland-reroder"
# GNOME Shell's extension states (org.gnome.Shell.Extensions).
ENABLED, OUT_OF_DATE = 1, 4


class WaylandWindow:
    """A native Wayland stand-in window; raise_() maps it afresh, which gives it the focus."""

    def __init__(self, app, feed):
        self.app = app
        self.pid = app.pid
        self._feed = feed
        self._shown = 0

    def wait_shown(self, timeout):
        self._shown += 1
        wait_until(lambda: self.app.lines.count("mapped") >= self._shown, timeout, what="the Wayland window mapped")

    def raise_(self, timeout=10):
        os.write(self._feed, b"raise\n")
        self.wait_shown(timeout)


class _CompositorDesktop(Desktop):
    compositor = None

    def __init__(self, xvfb=False, **kwargs):
        super().__init__(**kwargs)
        # With xvfb, programs get an Xvfb of their own as DISPLAY (they then outlive the compositor's
        # XWayland); otherwise the compositor's XWayland.
        self.xvfb = xvfb
        self.xwayland_display = None
        self.xauthority = None
        self._compositor = None

    def start(self, timeout=30):
        super().start(timeout)
        self._start_compositor(timeout)

    def _start_xvfb(self, timeout):
        # Without an Xvfb, the compositor's XWayland is the display; it starts once the session bus is there.
        if self.xvfb:
            super()._start_xvfb(timeout)

    def _set_xwayland(self, display, xauthority):
        self.xwayland_display = display
        if not self.xvfb:
            self.display, self.xauthority = display, xauthority

    def close(self):
        # The programs first: they would see their compositor go before they end.
        for app in reversed(self._apps):
            app.stop()
        self._apps.clear()
        self._stop_compositor()
        super().close()

    def env(self, extra=None):
        env = super().env()
        if self.display is None:
            del env["DISPLAY"]
        env["WAYLAND_DISPLAY"] = SOCKET
        env["XDG_SESSION_TYPE"] = "wayland"
        if self.xauthority:
            env["XAUTHORITY"] = self.xauthority
        env.update(extra or {})
        return env

    def start_wayland_window(self, name, timeout=15):
        """Starts a native Wayland stand-in in a process named name and waits for its window."""
        read_end, write_end = os.pipe()
        app = self.start_app(["/usr/bin/python3", os.path.join(HERE, "wayland_window.py"), name],
                             name=f"native-{name}", stdin=read_end)
        os.close(read_end)
        window = WaylandWindow(app, write_end)
        window.wait_shown(timeout)
        return window

    def restart_compositor(self, timeout=30):
        self._stop_compositor()
        self._start_compositor(timeout)

    def _stop_compositor(self):
        if self._compositor is not None:
            _stop(self._compositor, grace=5)
            self._processes.remove(self._compositor)
            self._compositor = None

    def _compositor_env(self):
        env = self.env()
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"):
            env.pop(name, None)
        return env


class KWinDesktop(_CompositorDesktop):
    """kwin_wayland --virtual --xwayland; see the module text."""

    def _start_compositor(self, timeout):
        kwin = self.path("bin", "kwin_wayland")
        if not os.path.exists(kwin):
            shutil.copy("/usr/bin/kwin_wayland", kwin)  # a copy carries no file capability
        announce = self.path("bin", "announce-display")
        with open(announce, "w") as out:
            out.write('#!/bin/sh\necho "$DISPLAY $XAUTHORITY" > "$1.new" && mv "$1.new" "$1"\n')
        os.chmod(announce, 0o755)
        announced = self.path("run", "xwayland-display")
        if os.path.exists(announced):
            os.remove(announced)
        self._compositor = self._spawn([kwin, "--virtual", "--xwayland", "--socket", SOCKET, "--width", "1024",
                                        "--height", "768", f"{announce} {announced}"],
                                       "kwin", env=self._compositor_env())
        wait_until(lambda: os.path.exists(announced), timeout, what="KWin's XWayland display")
        with open(announced) as text:
            fields = text.read().split()
        self._set_xwayland(fields[0], fields[1] if len(fields) > 1 else None)
        wait_until(lambda: self.bus.name_has_owner("org.kde.KWin"), timeout, what="KWin on the bus")

    def script_ids(self):
        """The ids of the scripts KWin has loaded (KWin 5 puts each at /<id>, KWin 6 at /Scripting/Script<id>)."""
        ids = []
        for path, pattern in (("/", r'<node name="(\d+)"/>'), ("/Scripting", r'<node name="Script(\d+)"/>')):
            xml = self.bus.get_object("org.kde.KWin", path, introspect=False).Introspect(
                dbus_interface="org.freedesktop.DBus.Introspectable")
            ids += re.findall(pattern, str(xml))
        return ids


class GnomeDesktop(_CompositorDesktop):
    """gnome-shell --headless --wayland with the given extension folders enabled; see the module text."""

    def __init__(self, extensions=(), **kwargs):
        super().__init__(**kwargs)
        self.extensions = list(extensions)

    def _start_compositor(self, timeout):
        helper = os.path.join(HERE, "gnome-shell", "test-helper@reroder.org")
        data = self.path("shell-data")
        os.makedirs(os.path.join(data, "gnome-shell", "extensions"), exist_ok=True)
        target = os.path.join(data, "gnome-shell", "extensions", os.path.basename(helper))
        if not os.path.exists(target):
            shutil.copytree(helper, target)
        uuids = [os.path.basename(helper)]
        for folder in self.extensions:
            for uuid in os.listdir(os.path.join(folder, "gnome-shell", "extensions")):
                uuids.append(uuid)
        settings = os.path.join(self.path("config"), "glib-2.0", "settings")
        os.makedirs(settings, exist_ok=True)
        with open(os.path.join(settings, "keyfile"), "w") as out:
            out.write("[org/gnome/shell]\nenabled-extensions=[{}]\n".format(", ".join(f"'{u}'" for u in uuids)))
        if not getattr(self, "system_bus_address", None):
            self._start_system_bus(timeout)
        env = self._compositor_env()
        ready = self.path("shell-ready")
        if os.path.exists(ready):
            os.remove(ready)
        env.update({
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus_address,
            "GSETTINGS_BACKEND": "keyfile",
            "RERODER_TEST_SHELL_READY": ready,
            "XDG_DATA_DIRS": os.pathsep.join([data] + self.extensions + ["/usr/local/share", "/usr/share"]),
        })
        self._compositor = self._spawn(["gnome-shell", "--headless", "--wayland", "--virtual-monitor", "1024x768",
                                        "--wayland-display", SOCKET], "gnome-shell", env=env)
        wait_until(lambda: self.bus.name_has_owner("org.gnome.Shell"), timeout, what="GNOME Shell on the bus")
        xwayland = wait_until(lambda: self._xwayland(self._compositor.pid), timeout, what="GNOME Shell's XWayland")
        self._set_xwayland(*xwayland)
        # The shell has finished starting (and left the overview) once its extensions are on; one made
        # for other versions of the shell stays off ("out of date").
        shell = self.bus.get_object("org.gnome.Shell", "/org/gnome/Shell", introspect=False)
        wait_until(lambda: all(self._extension_state(shell, u) in (ENABLED, OUT_OF_DATE) for u in uuids), timeout,
                   what="the extensions enabled")
        # The test helper has left the overview: a window mapped from now on gets the focus.
        wait_until(lambda: os.path.exists(ready), timeout, what="the shell out of its overview")

    @staticmethod
    def _extension_state(shell, uuid):
        try:
            info = shell.GetExtensionInfo(uuid, dbus_interface="org.gnome.Shell.Extensions")
        except dbus.DBusException:
            return None
        return int(info.get("state", 0))

    @staticmethod
    def _xwayland(parent):
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                if int(fields[1]) != parent:
                    continue
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    argv = cmdline.read().decode().split("\0")
            except (OSError, IndexError, ValueError):
                continue
            if not os.path.basename(argv[0]).startswith("Xwayland"):
                continue
            display = next((a for a in argv if re.fullmatch(r":\d+", a)), None)
            auth = argv[argv.index("-auth") + 1] if "-auth" in argv else None
            if display:
                return display, auth
        return None

    def _start_system_bus(self, timeout):
        folder = self.path("system-bus")
        os.makedirs(folder, exist_ok=True)
        config = os.path.join(folder, "system.conf")
        with open(config, "w") as out:
            out.write(_BUS_CONFIG.format(folder=folder, services="").replace("<type>session</type>", "<type>system</type>"))
        daemon = self._spawn(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"], "system-bus",
                             stdout=subprocess.PIPE)
        self.system_bus_address = _read_line(daemon.stdout, timeout, "the system bus")
