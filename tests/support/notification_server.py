#!/usr/bin/python3
"""A desktop notification server stand-in for tests (org.freedesktop.Notifications on the session bus).

Run: notification_server.py LOG [--no-actions]. Every Notify call is appended to LOG as one JSON line
({"id", "app_name", "replaces_id", "app_icon", "summary", "body", "actions", "hints", "expire_timeout"})
and answered with that new id. Its capabilities include "actions" unless --no-actions. A test stands in
for the user with org.reroder.test.Notifications.Invoke(id, action) on the same object: the server then
emits ActionInvoked(id, action) and NotificationClosed(id, 2), as a server does for a click on an action.
It prints "ready" on standard output once it owns its name, and exits on SIGTERM. Started by the bus
(D-Bus activation), it finds the bus in DBUS_STARTER_ADDRESS.
"""

import json
import os
import signal
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
TEST = "org.reroder.test.Notifications"


class Server(dbus.service.Object):
    def __init__(self, bus, log_path, actions):
        super().__init__(bus, PATH)
        self._log_path = log_path
        self._actions = actions
        self._last_id = 0

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        self._last_id += 1
        entry = {"id": self._last_id, "app_name": str(app_name), "replaces_id": int(replaces_id), "app_icon": str(app_icon),
                 "summary": str(summary), "body": str(body), "actions": [str(a) for a in actions],
                 "hints": {str(k): str(v) for k, v in hints.items()}, "expire_timeout": int(expire_timeout)}
        with open(self._log_path, "a") as log:
            log.write(json.dumps(entry) + "\n")
        return dbus.UInt32(self._last_id)

    @dbus.service.method(NAME, out_signature="as")
    def GetCapabilities(self):
        return ["body", "actions"] if self._actions else ["body"]

    @dbus.service.method(NAME, out_signature="ssss")
    def GetServerInformation(self):
        return ("notification stand-in", "tests", "1.0", "1.2")

    @dbus.service.method(NAME, in_signature="u")
    def CloseNotification(self, notification_id):
        pass

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass

    @dbus.service.method(TEST, in_signature="us")
    def Invoke(self, notification_id, action_key):
        self.ActionInvoked(dbus.UInt32(notification_id), action_key)
        self.NotificationClosed(dbus.UInt32(notification_id), dbus.UInt32(2))


def main():
    DBusGMainLoop(set_as_default=True)
    starter = os.environ.get("DBUS_STARTER_ADDRESS")
    bus = dbus.bus.BusConnection(starter) if starter else dbus.SessionBus()
    server = Server(bus, sys.argv[1], "--no-actions" not in sys.argv[2:])
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, loop.quit)
    # Started by the bus, it has no parent that stops it: it ends with the bus.
    bus.call_on_disconnection(lambda _: loop.quit())
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    loop.run()
    del name, server
    return 0


if __name__ == "__main__":
    sys.exit(main())
