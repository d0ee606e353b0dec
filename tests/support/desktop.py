"""A private desktop for tests that drive Reroder (or any tray program) from outside.

    from desktop import Desktop

    with Desktop(openbox=False) as desk:            # Xvfb, private session bus, tray watcher
        app = desk.start_app([binary])               # runs with the desktop's environment
        item = desk.wait_for_item(timeout=10)        # the tray item it registered
        props = item.properties()                    # GetAll on org.kde.StatusNotifierItem
        menu = item.menu()                           # MenuNode tree from GetLayout(0, -1, [])
        item.click(menu.find("Quit").id)             # AboutToShow, then Event "clicked"
        assert app.wait_exit(timeout=10) == 0

What a Desktop starts, each in its own temporary folder and stopped by pid on close():
  - Xvfb on a free display (-displayfd), unless display= names one to use, and openbox when asked
    (openbox=True);
  - a private session bus (dbus-daemon with a config of its own: no service activation);
  - the StatusNotifierWatcher stand-in of sni_watcher.py (watcher=False leaves it out);
  - the notification server stand-in of notification_server.py when asked (notifications=True;
    "activatable": the bus starts it when it is first called; "no-actions": it offers no actions);
    notifications() lists what it was sent, invoke_notification_action() clicks one of its actions;
  - an XEmbed tray (trayer) when asked, by start_xembed_tray(); docked_windows(pid) tells what it holds;
  - HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, XDG_CACHE_HOME and XDG_DATA_HOME under the folder;
  - a stub xdg-open first on PATH; opened_urls() lists what it was handed.
Programs get PULSE_SERVER set to a socket that does not exist and PULSE_CLIENTCONFIG=/dev/null unless
the caller passes its own, so no test ever reaches a real sound server.

Every wait is bounded: each waiting call takes a timeout in seconds and raises TimeoutError.
"""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

HERE = os.path.dirname(os.path.abspath(__file__))
ITEM_INTERFACE = "org.kde.StatusNotifierItem"
MENU_INTERFACE = "com.canonical.dbusmenu"
WATCHER_NAME = "org.kde.StatusNotifierWatcher"
# libdbus's own default for a call's answer.
DBUS_TIMEOUT = 25.0

# Variables of the outer session that must not leak into the private desktop.
_DROPPED = ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
            "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "SESSION_MANAGER", "QT_QPA_PLATFORM", "QT_QPA_PLATFORMTHEME",
            "PULSE_SERVER", "PULSE_COOKIE", "PULSE_CLIENTCONFIG", "PULSE_RUNTIME_PATH", "XAUTHORITY")

_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={folder}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  {services}
</busconfig>
"""


def wait_until(condition, timeout, interval=0.02, what="condition"):
    """Polls condition() until it returns something true, and returns that; TimeoutError after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{what} not reached within {timeout} s")
        time.sleep(interval)


def _read_line(stream, timeout, what):
    """One line from a pipe, waiting at most timeout seconds."""
    deadline = time.monotonic() + timeout
    data = b""
    fd = stream.fileno() if hasattr(stream, "fileno") else stream
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise TimeoutError(f"{what}: no line within {timeout} s")
        chunk = os.read(fd, 1)
        if not chunk:
            raise RuntimeError(f"{what}: ended before writing a line")
        data += chunk
    return data.decode().strip()


def _stop(process, grace=3.0):
    """Ends a process this harness started: SIGTERM, SIGKILL after grace; returns its status."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            return process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
    return process.wait(grace)


class App:
    """A program started on the desktop; its standard output is collected line by line."""

    def __init__(self, argv, env, log_path, new_session=False, stdin=subprocess.DEVNULL):
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(argv, env=env, stdin=stdin, stdout=subprocess.PIPE,
                                        stderr=self._log, start_new_session=new_session)
        self.pid = self.process.pid
        self.lines = []
        self._changed = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stdout:
            with self._changed:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._changed.notify_all()

    def wait_for_line(self, pattern, timeout, start=0):
        """The first re.search match of pattern in a line (from index start on); waits up to timeout s."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for line in self.lines[start:]:
                    match = regex.search(line)
                    if match:
                        return match
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no line matching {pattern!r} within {timeout} s; got {self.lines!r}")
                self._changed.wait(left)

    def running(self):
        return self.process.poll() is None

    def wait_exit(self, timeout):
        """The exit status (negative: killed by that signal); TimeoutError if still running after timeout s."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired as error:
            raise TimeoutError(f"pid {self.pid} still running after {timeout} s") from error
        self._reader.join(timeout)
        return status

    def signal(self, number):
        if self.running():
            os.kill(self.pid, number)

    def stop(self, grace=3.0):
        status = _stop(self.process, grace)
        self._reader.join(grace)
        self._log.close()
        return status


class MenuNode:
    """One entry of an exported menu; missing "enabled" or "visible" mean true."""

    def __init__(self, node_id, props, children):
        self.id = node_id
        self.props = props
        self.children = children

    @property
    def label(self):
        return str(self.props.get("label", ""))

    @property
    def title(self):
        """The label without mnemonic markers ("_x" shows "x", "__" a single "_")."""
        return re.sub(r"_(.)", r"\1", self.label)

    @property
    def enabled(self):
        return bool(self.props.get("enabled", True))

    @property
    def visible(self):
        return bool(self.props.get("visible", True))

    @property
    def has_submenu(self):
        return self.props.get("children-display") == "submenu" or bool(self.children)

    def find(self, title):
        """The first node below this one with that title, depth first; None when there is none."""
        for child in self.children:
            if child.title == title:
                return child
            found = child.find(title)
            if found:
                return found
        return None

    def __repr__(self):
        return f"MenuNode({self.id}, {self.title!r}, enabled={self.enabled}, children={self.children!r})"


def _node(raw):
    node_id, props, children = raw
    return MenuNode(int(node_id), {str(k): v for k, v in props.items()}, [_node(c) for c in children])


class TrayItem:
    """A StatusNotifierItem as the watcher lists it ("busname/path")."""

    def __init__(self, bus, entry):
        self.bus = bus
        self.entry = entry
        self.service, _, path = entry.partition("/")
        self.path = "/" + path

    def _object(self, path=None):
        return self.bus.get_object(self.service, path or self.path, introspect=False)

    def properties(self):
        values = self._object().GetAll(ITEM_INTERFACE, dbus_interface=dbus.PROPERTIES_IFACE)
        return {str(k): v for k, v in values.items()}

    def menu_path(self, timeout=DBUS_TIMEOUT):
        return str(self._object().Get(ITEM_INTERFACE, "Menu", dbus_interface=dbus.PROPERTIES_IFACE, timeout=timeout))

    def menu(self, timeout=DBUS_TIMEOUT):
        """The whole exported menu as a MenuNode tree (the root has id 0); each call waits at most
        timeout seconds for the answer."""
        _revision, layout = self._object(self.menu_path(timeout)).GetLayout(
            0, -1, dbus.Array([], signature="s"), dbus_interface=MENU_INTERFACE, timeout=timeout)
        return _node(layout)

    def click(self, node_id):
        """Opens the menu for that entry and chooses it, as a panel does."""
        menu = self._object(self.menu_path())
        menu.AboutToShow(dbus.Int32(node_id), dbus_interface=MENU_INTERFACE)
        menu.Event(dbus.Int32(node_id), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                   dbus_interface=MENU_INTERFACE, signature="isvu")

    def icon_pixmaps(self):
        """IconPixmap as a list of (width, height, ARGB bytes)."""
        return [(int(w), int(h), bytes(data)) for w, h, data in self.properties().get("IconPixmap", [])]

    def tooltip(self):
        """The tooltip's (title, description) texts."""
        _icon, _pixmaps, title, description = self.properties().get("ToolTip", ("", [], "", ""))
        return str(title), str(description)


class Desktop:
    """Xvfb, an optional openbox, a private session bus and a tray watcher; see the module text."""

    def __init__(self, openbox=False, watcher=True, screen="1280x800x24", new_session=False, notifications=False,
                 display=None):
        self.openbox = openbox
        self.notifications_wanted = notifications
        # Each program in a session of its own: a terminal's Ctrl+C then reaches only the caller,
        # which stops them in order.
        self.new_session = new_session
        self.watcher = watcher
        self.screen = screen
        self.folder = None
        # Another X server's display (a compositor's XWayland) instead of an Xvfb of our own.
        self.display = display
        self.bus_address = None
        self.bus = None
        self._processes = []
        self._apps = []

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

    def start(self, timeout=10):
        self.folder = tempfile.mkdtemp(prefix="reroder-desktop-")
        for sub in ("home", "config", "cache", "data", "bin", "bus", "logs"):
            os.makedirs(self.path(sub))
        os.makedirs(self.path("run"), mode=0o700)
        self._write_xdg_open_stub()
        if self.display is None:
            self._start_xvfb(timeout)
        self._start_bus(timeout)
        if self.notifications_wanted and self.notifications_wanted != "activatable":
            self.start_notification_server(timeout, actions=self.notifications_wanted != "no-actions")
        if self.watcher:
            self.start_watcher(timeout)
        if self.openbox:
            self._start_openbox(timeout)

    def close(self):
        """Stops every program started here, newest first, by pid; removes the folder."""
        for app in reversed(self._apps):
            app.stop()
        self._apps.clear()
        if self.bus is not None:
            self.bus.close()
            self.bus = None
        for process in reversed(self._processes):
            _stop(process)
        self._processes.clear()
        if self.folder and not os.environ.get("RERODER_KEEP_DESKTOP"):
            shutil.rmtree(self.folder, ignore_errors=True)

    def env(self, extra=None):
        """The environment programs get on this desktop, with extra entries added last."""
        env = {k: v for k, v in os.environ.items() if k not in _DROPPED}
        env.update({
            "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "HOME": self.path("home"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_RUNTIME_DIR": self.path("run"),
            "PATH": self.path("bin") + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "PULSE_SERVER": "unix:" + self.path("run", "no-sound-server", "native"),
            "PULSE_CLIENTCONFIG": "/dev/null",
            "QT_QPA_PLATFORM": "xcb",
        })
        env.update(extra or {})
        return env

    def start_app(self, argv, env=None, name=None, stdin=subprocess.DEVNULL):
        """Starts argv on the desktop (env adds to or overrides the desktop's environment)."""
        name = name or os.path.basename(argv[0])
        app = App(argv, self.env(env), self.path("logs", f"{name}-{len(self._apps)}.log"), self.new_session, stdin)
        self._apps.append(app)
        return app

    def opened_urls(self):
        """The URLs handed to xdg-open so far, in order."""
        try:
            with open(self.path("opened-urls")) as log:
                return [line.rstrip("\n") for line in log]
        except FileNotFoundError:
            return []

    def items(self):
        """The watcher's registered items ("busname/path")."""
        watcher = self.bus.get_object(WATCHER_NAME, "/StatusNotifierWatcher", introspect=False)
        values = watcher.Get(WATCHER_NAME, "RegisteredStatusNotifierItems", dbus_interface=dbus.PROPERTIES_IFACE)
        return [str(v) for v in values]

    def wait_for_item(self, timeout):
        """The first tray item to register with the watcher."""
        entries = wait_until(self.items, timeout, what="a tray item registered with the watcher")
        return TrayItem(self.bus, entries[0])

    def record_signals(self, interface, member):
        """Starts recording a D-Bus signal from anyone; returns a list that fills as wait_for_signal runs."""
        received = []
        self.bus.add_signal_receiver(lambda *args, **kw: received.append((args, kw)), member, interface,
                                     sender_keyword="sender", path_keyword="path", member_keyword="member")
        return received

    def wait_for_signal(self, received, timeout, count=1):
        """Dispatches bus messages until `received` (from record_signals) holds count entries."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + timeout
        while len(received) < count:
            if time.monotonic() >= deadline:
                raise TimeoutError(f"{count} signal(s) not received within {timeout} s")
            if not context.iteration(False):
                time.sleep(0.005)
        return received

    def dispatch_for(self, seconds):
        """Dispatches bus messages for that long (for signals that must not come)."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not context.iteration(False):
                time.sleep(0.005)

    # --- the pieces ---

    def _write_xdg_open_stub(self):
        stub = self.path("bin", "xdg-open")
        with open(stub, "w") as script:
            script.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> '{}'\n".format(self.path("opened-urls")))
        os.chmod(stub, 0o755)

    def _spawn(self, argv, name, **kwargs):
        log = open(self.path("logs", name + ".log"), "ab")
        kwargs.setdefault("stdout", log)
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=log, start_new_session=self.new_session,
                                   **kwargs)
        log.close()
        self._processes.append(process)
        return process

    def _start_xvfb(self, timeout):
        read_end, write_end = os.pipe()
        try:
            self._spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", self.screen, "-nolisten", "tcp",
                         "-noreset"], "xvfb", pass_fds=(write_end,))
            os.close(write_end)
            write_end = None
            self.display = ":" + _read_line(read_end, timeout, "Xvfb")
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)

    def _start_bus(self, timeout):
        config = self.path("bus", "session.conf")
        with open(config, "w") as out:
            services = ""
            if self.notifications_wanted == "activatable":
                # What a session whose notification server starts on demand has (GNOME's may be so).
                os.makedirs(self.path("bus", "services"))
                with open(self.path("bus", "services", "org.freedesktop.Notifications.service"), "w") as entry:
                    entry.write("[D-BUS Service]\nName=org.freedesktop.Notifications\n"
                                f"Exec=/usr/bin/python3 {os.path.join(HERE, 'notification_server.py')} "
                                f"{self.path('notifications.jsonl')}\n")
                services = f"<servicedir>{self.path('bus', 'services')}</servicedir>"
            out.write(_BUS_CONFIG.format(folder=self.path("bus"), services=services))
        daemon = self._spawn(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address"], "dbus",
                             stdout=subprocess.PIPE)
        self.bus_address = _read_line(daemon.stdout, timeout, "dbus-daemon")
        DBusGMainLoop(set_as_default=True)
        self.bus = dbus.bus.BusConnection(self.bus_address)

    def start_watcher(self, timeout=10):
        """Starts the tray watcher stand-in (start() does unless watcher=False); returns once it is on the bus."""
        watcher = self._spawn(["/usr/bin/python3", os.path.join(HERE, "sni_watcher.py")], "watcher",
                              stdout=subprocess.PIPE, env=self.env())
        if _read_line(watcher.stdout, timeout, "watcher") != "ready":
            raise RuntimeError("the watcher stand-in did not start")

    def start_notification_server(self, timeout=10, actions=True):
        """Starts the notification server stand-in; returns once it is on the bus."""
        server = self._spawn(["/usr/bin/python3", os.path.join(HERE, "notification_server.py"),
                              self.path("notifications.jsonl"), *([] if actions else ["--no-actions"])],
                             "notifications", stdout=subprocess.PIPE, env=self.env())
        if _read_line(server.stdout, timeout, "notification server") != "ready":
            raise RuntimeError("the notification server stand-in did not start")

    def notifications(self):
        """What the notification server stand-in was sent so far, oldest first (dicts, see its module)."""
        try:
            with open(self.path("notifications.jsonl")) as log:
                return [json.loads(line) for line in log if line.strip()]
        except FileNotFoundError:
            return []

    def invoke_notification_action(self, notification_id, action):
        """What a click on one of a notification's actions makes the server do."""
        server = self.bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
        server.Invoke(dbus.UInt32(notification_id), action, dbus_interface="org.reroder.test.Notifications")

    def start_xembed_tray(self, timeout=10):
        """Starts trayer, an XEmbed tray; returns once it owns the tray selection of screen 0."""
        self._spawn(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                     "--SetDockType", "false", "--transparent", "false", "--tint", "0xffffff"], "trayer",
                    env=self.env())
        wait_until(self._tray_selection_owned, timeout, interval=0.05, what="trayer owning _NET_SYSTEM_TRAY_S0")

    def _tray_selection_owned(self):
        # xprop cannot read selections; xdotool names the owner's window through its WM_CLASS instead.
        found = subprocess.run(["xdotool", "search", "--classname", "trayer"], env=self.env(), capture_output=True,
                               text=True, timeout=5)
        return found.returncode == 0 and found.stdout.strip()

    def docked_windows(self, pid):
        """The windows of process pid that sit inside another window (an XEmbed tray) rather than on
        the root window."""
        # xdotool's --pid search lists other windows too; each window's own _NET_WM_PID decides.
        found = subprocess.run(["xdotool", "search", "--pid", str(pid), "."], env=self.env(), capture_output=True,
                               text=True, timeout=5)
        docked = []
        for window in found.stdout.split():
            owner = subprocess.run(["xprop", "-id", window, "_NET_WM_PID"], env=self.env(), capture_output=True,
                                   text=True, timeout=5).stdout
            if not re.search(rf"= {pid}$", owner.strip()):
                continue
            info = subprocess.run(["xwininfo", "-id", window, "-tree"], env=self.env(), capture_output=True,
                                  text=True, timeout=5).stdout
            root = re.search(r"Root window id: (0x[0-9a-f]+)", info)
            parent = re.search(r"Parent window id: (0x[0-9a-f]+)", info)
            if root and parent and root.group(1) != parent.group(1):
                docked.append(window)
        return docked

    def _start_openbox(self, timeout):
        # openbox names itself in _NET_SUPPORTING_WM_CHECK before it manages windows; a window mapped
        # in that gap is never activated. Its --startup command runs once it is really ready.
        ready = self.path("openbox-ready")
        self._spawn(["openbox", "--sm-disable", "--startup", "touch " + ready], "openbox", env=self.env())
        wait_until(lambda: os.path.exists(ready), timeout, interval=0.05, what="openbox managing the display")
