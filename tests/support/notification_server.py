#!/usr/bin/python3
"""A desktop notification server stand-in for tests (org.freedesktop.Notifications on the session bus).

Run: notification_server.py LOG. Every Notify call is appended to LOG as one JSON line
({"app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints", "expire_timeout"}) and
answered with a new id. It prints "ready" on standard output once it owns its name, and exits on SIGTERM.
"""

import json
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, log_path):
        super().__init__(bus, PATH)
        self._log_path = log_path
        self._last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self._last_id += 1
        entry = {"app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                 "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                 "hints": {str(k): str(v) for k, v in hints.items()}, "expire_timeout": int(expire_timeout)}
        with open(self._log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")
        return dbus.UInt32(self._last_id)

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ("notification stand-in", "tests", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="u")
    def CloseNotification(self, notification_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, sys.argv[1])
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    loop.run()
    del name, server
    return 0


if __name__ == "__main__":
    sys.exit(main())
