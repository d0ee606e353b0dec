#!/usr/bin/python3
"""A stand-in native Wayland application: one GTK 3 window drawn through Wayland, in a process that
names itself NAME (/proc/PID/comm, as the frontmost-application backends read it), so that a process
named `java` can stand in for a game that runs as a Wayland client.

    wayland_window.py NAME [--title TEXT]

Needs WAYLAND_DISPLAY (a name in XDG_RUNTIME_DIR, or an absolute path). Writes "mapped" on standard
output each time GTK has mapped the window; ends when it is closed or its display goes away. A line
"raise" on standard input maps the window afresh: KWin and GNOME Shell give a newly mapped window the
focus, and a Wayland client has no other way to take it.
"""

import argparse
import ctypes
import os
import sys

PR_SET_NAME = 15

args = argparse.ArgumentParser()
args.add_argument("name")
args.add_argument("--title")
options = args.parse_args()
# Before GTK starts its threads: /proc/PID/comm is the main thread's name.
if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_NAME, options.name.encode()[:15], 0, 0, 0) != 0:
    sys.exit(f"prctl: {os.strerror(ctypes.get_errno())}")
os.environ["GDK_BACKEND"] = "wayland"

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

window = Gtk.Window(title=options.title or f"stand-in {options.name}")
window.set_default_size(320, 200)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: print("mapped", flush=True))
window.show_all()


def read_command(source, condition):
    line = sys.stdin.readline()
    if not line:
        return False  # nothing more will come
    if line.strip() == "raise":
        window.hide()
        window.show_all()
    return True


GLib.io_add_watch(sys.stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, read_command)
Gtk.main()
