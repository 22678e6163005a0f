#!/usr/bin/env python3
"""ostrel-app: launch to the first drawn home page with the in-process
service's data (cold: a fresh data folder each run; target under 800 ms),
against headless Chromium loading the web UI from `ostrel daemon run
--web-addr` in the same run (process start to its screenshot; without a
session the web UI server shows its sign-in page); and the resident memory
of the whole program (it and its WebKit processes) idle with the window
hidden behind a tray host (target under 150 MB).

    xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- \\
        /usr/bin/python3 bench/app_launch.py build/release/cmd/ostrel-app/ostrel-app \\
        build/release/cmd/ostrel-app/ostrel_app_xtool build/release/cmd/ostrel/ostrel
"""

import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

APP, XTOOL, OSTREL = (os.path.abspath(a) for a in sys.argv[1:4])
RUNS = 5


def xt(*args):
    return subprocess.run([XTOOL, *args], capture_output=True, text=True).stdout.strip()


def wait(pred, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return False


def env_for(home):
    return dict(os.environ, OSTREL_HOME=home, OSTREL_API_ADDR="127.0.0.1:0", LANG="en_US.UTF-8", GDK_BACKEND="x11",
                WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")


def stop(p):
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()


def tree_kib(pid, key):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except (OSError, IndexError, ValueError):
                pass
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        todo.extend(kids.get(p, []))
        try:
            with open(f"/proc/{p}/{'status' if key == 'VmRSS' else 'smaps_rollup'}") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


tmp = tempfile.mkdtemp(prefix="ostrel-app-bench-")
try:
    ours = []
    for i in range(RUNS):
        home = os.path.join(tmp, f"app{i}")
        start = time.monotonic()
        p = subprocess.Popen([APP], env=env_for(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        probe = os.path.join(tmp, "probe.png")
        ok = wait(lambda: (n := xt("shot", probe)).isdigit() and int(n) > 40, 60)
        ours.append(time.monotonic() - start if ok else float("inf"))
        stop(p)

    base = []
    chromium = shutil.which("chromium")
    if chromium:
        for i in range(RUNS):
            home = os.path.join(tmp, f"web{i}")
            port = free_port()
            d = subprocess.Popen([OSTREL, "--home", home, "daemon", "run", "--addr", "127.0.0.1:0", "--web-addr",
                                  f"127.0.0.1:{port}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait(lambda: os.path.exists(os.path.join(home, "daemon.json")), 60)
            shot = os.path.join(tmp, f"web{i}.png")
            start = time.monotonic()
            subprocess.run([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,800",
                            "--password-store=basic", "--no-first-run", f"--user-data-dir={tmp}/chromium{i}",
                            f"--screenshot={shot}", f"http://127.0.0.1:{port}/"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            base.append(time.monotonic() - start)
            stop(d)

    # Idle with the window hidden behind a tray host.
    tray = subprocess.Popen([sys.executable, "-c", """
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", dbus.SessionBus())
GLib.MainLoop().run()
"""])
    time.sleep(1)
    home = os.path.join(tmp, "idle")
    p = subprocess.Popen([APP], env=env_for(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(lambda: xt("state", "Ostrel") == "mapped", 60)
    time.sleep(2)
    xt("close", "Ostrel")
    wait(lambda: xt("state", "Ostrel") == "unmapped", 20)
    time.sleep(10)
    alive = p.poll() is None
    rss_mib = tree_kib(p.pid, "VmRSS") / 1024
    # Pss counts a page shared by the program's processes once.
    pss_mib = tree_kib(p.pid, "Pss") / 1024
    stop(p)
    tray.terminate()

    med = statistics.median(ours)
    print(f"launch to the drawn home page with data: median {med * 1000:.0f} ms of {RUNS} "
          f"({', '.join(f'{x * 1000:.0f}' for x in ours)})")
    if base:
        bmed = statistics.median(base)
        print(f"chromium --headless loading the web UI server's page: median {bmed * 1000:.0f} ms; "
              f"ratio ostrel-app / chromium = {med / bmed:.2f}")
    print(f"{'PASS' if med < 0.8 else 'FAIL'} launch under 800 ms")
    if not alive:
        print("FAIL the program ended when its window closed (no tray host: the tray needs python3-dbus)")
    print(f"resident memory idle, window hidden (program and its WebKit processes): {rss_mib:.0f} MiB "
          f"(proportional, shared pages once: {pss_mib:.0f} MiB)")
    print(f"{'PASS' if alive and rss_mib < 150 else 'FAIL'} idle memory under 150 MB")
finally:
    shutil.rmtree(tmp, ignore_errors=True)
