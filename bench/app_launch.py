#!/usr/bin/env python3
"""ostrel-app: launch to the first drawn home page with the in-process
service's data (cold: a fresh data folder each run; target under 800 ms),
against headless Chromium loading the web UI from `ostrel daemon run
--web-addr` in the same run (process start to its screenshot; without a
session the web UI server shows its sign-in page); and the resident memory
of the whole program (it and its WebKit processes) idle behind a tray host,
with the window hidden (its web view kept, the default) and with the window
closed in lightweight mode (only the tray and the service stay; target
under 150 MB).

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


def tree_pids(pid):
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(d))
            except (OSError, IndexError, ValueError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(kids.get(p, []))
    return found


def proc_kib(pid, key):
    try:
        with open(f"/proc/{pid}/{'status' if key == 'VmRSS' else 'smaps_rollup'}") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def idle_memory(home, settle):
    """Launches the program on `home`, closes its window once drawn and
    reads, after `settle` seconds, the resident and proportional memory of
    each of its processes (Pss counts a page they share once). None when the
    program ended."""
    p = subprocess.Popen([APP], env=env_for(home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait(lambda: xt("state", "Ostrel") == "mapped", 60)
    time.sleep(2)
    xt("close", "Ostrel")
    wait(lambda: xt("state", "Ostrel") != "mapped", 20)
    time.sleep(settle)
    procs = None
    if p.poll() is None:
        procs = []
        for q in tree_pids(p.pid):
            try:
                with open(f"/proc/{q}/comm") as f:
                    name = f.read().strip()
            except OSError:
                continue
            procs.append((name, proc_kib(q, "VmRSS") / 1024, proc_kib(q, "Pss") / 1024))
    stop(p)
    return procs


def report(what, procs):
    if procs is None:
        print(f"FAIL the program ended when its window closed, {what} (no tray host: the tray needs python3-dbus)")
        return
    rss, pss = sum(r for _, r, _ in procs), sum(s for _, _, s in procs)
    print(f"resident memory idle, {what} (program and its WebKit processes): {rss:.0f} MiB "
          f"(proportional, shared pages once: {pss:.0f} MiB); per process, RSS/PSS MiB: "
          + ", ".join(f"{n} {r:.0f}/{s:.0f}" for n, r, s in procs))
    return rss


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

    # Idle behind a tray host: the window hidden, then closed in lightweight mode.
    tray = subprocess.Popen([sys.executable, "-c", """
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", dbus.SessionBus())
GLib.MainLoop().run()
"""])
    time.sleep(1)
    hidden = idle_memory(os.path.join(tmp, "idle"), 10)
    light_home = os.path.join(tmp, "light")
    os.makedirs(light_home)
    with open(os.path.join(light_home, "state.json"), "w") as f:
        json.dump({"lightweight_window": True}, f)
    light = idle_memory(light_home, 10)
    tray.terminate()

    med = statistics.median(ours)
    print(f"launch to the drawn home page with data: median {med * 1000:.0f} ms of {RUNS} "
          f"({', '.join(f'{x * 1000:.0f}' for x in ours)})")
    if base:
        bmed = statistics.median(base)
        print(f"chromium --headless loading the web UI server's page: median {bmed * 1000:.0f} ms; "
              f"ratio ostrel-app / chromium = {med / bmed:.2f}")
    print(f"{'PASS' if med < 0.8 else 'FAIL'} launch under 800 ms")
    report("window hidden", hidden)
    light_rss = report("window closed in lightweight mode", light)
    print(f"{'PASS' if light_rss is not None and light_rss < 150 else 'FAIL'} idle memory under 150 MB "
          "(lightweight mode: only the tray and the service stay)")
finally:
    shutil.rmtree(tmp, ignore_errors=True)
