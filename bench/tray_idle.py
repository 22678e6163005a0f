#!/usr/bin/env python3
"""ostrel-app's live tray at rest over 60 s, with the window hidden behind a
status-notifier watcher that has registered the item: the CPU time of the
threads the tray works on (target under 0.1% of one core, so under 60 ms of
CPU in the minute), beside that of the whole program (the service and the
web view too).

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \\
        python3 bench/tray_idle.py build/release/cmd/ostrel-app/ostrel-app \\
        build/release/cmd/ostrel-app/ostrel_app_xtool
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

APP, XTOOL = (os.path.abspath(a) for a in sys.argv[1:3])
SPAN = float(os.environ.get("OSTREL_TRAY_IDLE_SECONDS", "60"))
TICK = os.sysconf("SC_CLK_TCK")

WATCHER = """
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierItem(self, service):
        print("item", service, flush=True)
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
Watcher(bus, "/StatusNotifierWatcher")
print("up", flush=True)
GLib.MainLoop().run()
"""


def xt(*args):
    return subprocess.run([XTOOL, *args], capture_output=True, text=True).stdout.strip()


def cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def threads(pid):
    """Each thread's name and run time in nanoseconds."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                out[int(tid)] = (name, int(f.read().split()[0]))
        except OSError:
            pass
    return out


def wait(pred, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.1)
    sys.exit(f"{what} within {limit}s")


tmp = tempfile.mkdtemp(prefix="ostrel-tray-idle-")
watcher = app = None
try:
    watcher = subprocess.Popen([sys.executable, "-c", WATCHER], stdout=subprocess.PIPE, text=True)
    if watcher.stdout.readline().strip() != "up":
        sys.exit("the watcher did not start")
    home = os.path.join(tmp, "home")
    env = dict(os.environ, OSTREL_HOME=home, OSTREL_API_ADDR="127.0.0.1:0", LANG="en_US.UTF-8", GDK_BACKEND="x11",
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
    app = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    if not watcher.stdout.readline().startswith("item"):
        sys.exit("the item did not register")
    wait(lambda: xt("state", "Ostrel") == "mapped", 60, "the window is shown")
    xt("close", "Ostrel")
    wait(lambda: xt("state", "Ostrel") == "unmapped", 20, "the window hides")
    time.sleep(5)  # start-up work settles
    t0, before, start = threads(app.pid), cpu(app.pid), time.monotonic()
    time.sleep(SPAN)
    t1, used, took = threads(app.pid), cpu(app.pid) - before, time.monotonic() - start
    # The tray's work runs on its ticker ("tray"), the UI thread (the
    # process's first) and GLib's D-Bus thread; the rest is the service
    # and the web view.
    tray = 0.0
    for tid, (name, ns) in t1.items():
        if name == "tray" or name == "gdbus" or tid == app.pid:
            tray += (ns - t0.get(tid, (name, 0))[1]) / 1e9
    print(f"whole program idle: {used * 1000:.0f} ms CPU in {took:.1f} s = {100 * used / took:.3f}% of one core")
    share = 100 * tray / took
    print(f"tray idle (its ticker, the UI thread and the D-Bus thread): {tray * 1000:.1f} ms CPU = {share:.3f}% "
          f"of one core (target under 0.1%): {'ok' if share < 0.1 else 'OVER'}")
finally:
    if app is not None:
        app.send_signal(signal.SIGTERM)
        try:
            app.wait(20)
        except subprocess.TimeoutExpired:
            app.kill()
    if watcher is not None:
        watcher.terminate()
    shutil.rmtree(tmp, ignore_errors=True)
