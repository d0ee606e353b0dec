#!/usr/bin/python3
"""The cost of a tray icon change on a panel that re-reads the item on every change.

    icon_flips.py DRIVER [DRIVER ...] [--flips 1000] [--interval 20] [--repeats 3] [--json FILE]

DRIVER is bench/IconFlipDriver.cpp built against a version of the Qt backend (icon_flip_driver in the
build tree; build it against an older tree to compare). Each run starts a private desktop (Xvfb, a
private session bus, the tray watcher stand-in) and a stand-in panel in this process: on every NewIcon
signal of the item it reads all the item's properties (GetAll, IconPixmap included), as xfce4-panel and
lxqt-panel do. The driver flips the item between "mic" and "mic.fill" FLIPS times, INTERVAL ms apart,
and reports the CPU time its process spent per flip (answering the panel included) and its RSS; the
panel's count of re-reads shows that every flip was read. Medians and ranges over the repeats.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import dbus  # noqa: E402
from desktop import Desktop  # noqa: E402
from gi.repository import GLib  # noqa: E402

ITEM = "org.kde.StatusNotifierItem"


def run_once(driver, flips, interval):
    with Desktop() as desk:
        reads = {"count": 0, "bytes": 0}

        def reread(*_args, sender=None, path=None):
            try:
                values = desk.bus.get_object(sender, path, introspect=False).GetAll(
                    ITEM, dbus_interface=dbus.PROPERTIES_IFACE, byte_arrays=True)
            except dbus.exceptions.DBusException:
                return  # the driver has ended
            reads["count"] += 1
            reads["bytes"] += sum(len(data) for _w, _h, data in values.get("IconPixmap", []))

        desk.bus.add_signal_receiver(reread, "NewIcon", ITEM, sender_keyword="sender", path_keyword="path")
        process = subprocess.Popen([driver, str(flips), str(interval)], env=desk.env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        context = GLib.MainContext.default()
        deadline = time.monotonic() + 60 + flips * interval / 1000
        while process.poll() is None and time.monotonic() < deadline:
            if not context.iteration(False):
                time.sleep(0.001)
        if process.poll() is None:
            process.kill()
            raise RuntimeError(f"{driver} did not finish")
        result = json.loads(process.stdout.read().strip().splitlines()[-1])
        result["panel_rereads"] = reads["count"]
        result["icon_bytes_per_read"] = reads["bytes"] // max(1, reads["count"])
        return result


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("drivers", nargs="+")
    parser.add_argument("--flips", type=int, default=1000)
    parser.add_argument("--interval", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--json")
    args = parser.parse_args()
    report = {}
    for driver in args.drivers:
        runs = [run_once(driver, args.flips, args.interval) for _ in range(args.repeats)]
        report[driver] = {
            "runs": runs,
            "cpu_ms_per_flip": summary([r["cpu_ms_per_flip"] for r in runs]),
            "rss_mib_after": summary([r["rss_kib_after"] / 1024 for r in runs]),
            "rss_growth_mib": summary([(r["rss_kib_after"] - r["rss_kib_before"]) / 1024 for r in runs]),
            "peak_rss_mib_after": summary([r["peak_rss_kib_after"] / 1024 for r in runs]),
        }
        print(f"{driver}: {args.flips} flips, {args.interval} ms apart, {args.repeats} runs "
              f"(panel re-reads per run: {[r['panel_rereads'] for r in runs]}, "
              f"{runs[0]['icon_bytes_per_read']} icon bytes per read)")
        for key in ("cpu_ms_per_flip", "rss_mib_after", "rss_growth_mib", "peak_rss_mib_after"):
            s = report[driver][key]
            print(f"  {key:20} median {s['median']:8.3f}   range {s['min']:.3f} .. {s['max']:.3f}")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=2)


if __name__ == "__main__":
    main()
