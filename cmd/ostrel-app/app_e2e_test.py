#!/usr/bin/env python3
"""ostrel-app end to end, under Xvfb and a private session bus (run by CTest
through xvfb-run and dbus-run-session): the window opens on the home page
with the in-process service's data, a second launch raises the first and
exits 0, a restart hand-over keeps one instance, closing the window hides
it while a tray host runs and quits the program when none does, and in
lightweight mode the close destroys the window and ends its web process
while the program stays, and the next launch builds it again."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import e2e_lib
from e2e_lib import fail, wait, xt

BIN = os.environ["OSTREL_APP_BIN"]
SHOTS = os.environ.get("OSTREL_APP_SHOTS", "")
TITLE = "Ostrel"


def env_for(home, **extra):
    e = dict(os.environ)
    e.update(
        OSTREL_HOME=home,
        OSTREL_API_ADDR="127.0.0.1:0",
        LANG="en_US.UTF-8",
        GDK_BACKEND="x11",
        # The test runs as root in a container; the product keeps the sandbox on.
        WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1",
    )
    e.pop("LANGUAGE", None)
    e.pop("LC_ALL", None)
    e.update(extra)
    return e


def endpoint_pid(home):
    try:
        with open(os.path.join(home, "daemon.json")) as f:
            return json.load(f).get("pid", 0)
    except (OSError, ValueError):
        return 0


def launch(home, *args, **extra):
    return subprocess.Popen([BIN, *args], env=env_for(home, **extra), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def painted():
    # A blank window has a colour or two; a drawn page has text in many.
    n = xt("shot", os.path.join(tmp, "probe.png"))
    return n.isdigit() and int(n) > 40


def keep_shot(name):
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        xt("shot", os.path.join(SHOTS, name))


def webkit_processes(pid, kind=""):
    """The WebKit processes started by the program, of one kind ("Web",
    "Network") or all."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                comm_and_rest = f.read()
        except OSError:
            continue
        comm = comm_and_rest[comm_and_rest.index("(") + 1:comm_and_rest.rindex(")")]
        ppid = int(comm_and_rest.rsplit(")", 1)[1].split()[1])
        if ppid == pid and comm.startswith("WebKit" + kind):
            found.append(int(d))
    return found


def quit_app(p):
    p.send_signal(signal.SIGTERM)
    try:
        return p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        fail("the program did not quit within 20s of SIGTERM")


class FakeTray:
    """A status-notifier watcher: it only owns the name."""

    def __enter__(self):
        self.p = subprocess.Popen([sys.executable, "-c", """
import dbus, dbus.service, dbus.mainloop.glib, sys
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", dbus.SessionBus())
print("up", flush=True)
GLib.MainLoop().run()
"""], stdout=subprocess.PIPE, text=True)
        if self.p.stdout.readline().strip() != "up":
            fail("the fake tray host did not start")
        return self

    def __exit__(self, *exc):
        self.p.terminate()
        self.p.wait(10)
        time.sleep(0.3)  # the name is released


tmp = tempfile.mkdtemp(prefix="ostrel-app-e2e-")
try:
    home = e2e_lib.home = os.path.join(tmp, "home")

    # The window opens on the home page, served in process.
    start = time.monotonic()
    a = launch(home)
    wait(lambda: endpoint_pid(home) == a.pid, 60, "daemon.json names the program")
    wait(lambda: xt("state", TITLE) == "mapped", 60, "the window is shown")
    wait(painted, 60, "the home page is drawn")
    print(f"launch to the drawn home page: {time.monotonic() - start:.2f}s", flush=True)
    keep_shot("home-1280x800-light.png")

    # A second launch hands over to the first and ends.
    second = launch(home)
    if second.wait(30) != 0:
        fail(f"the second launch exited with {second.returncode}")
    if a.poll() is not None:
        fail("the first instance ended on a second launch")

    # With a tray host, closing only hides; a launch shows it again.
    with FakeTray():
        xt("close", TITLE)
        wait(lambda: xt("state", TITLE) == "unmapped", 20, "the closed window is hidden")
        time.sleep(0.5)
        if a.poll() is not None:
            fail("closing the window with a tray host quit the program")
        if launch(home).wait(30) != 0:
            fail("the launch that raises the hidden window failed")
        wait(lambda: xt("state", TITLE) == "mapped", 20, "a second launch raises the window")

    # Without one, closing quits.
    xt("close", TITLE)
    try:
        rc = a.wait(20)
    except subprocess.TimeoutExpired:
        fail("closing the window without a tray host did not quit")
    if rc != 0:
        fail(f"the program exited with {rc} after the close")
    wait(lambda: not os.path.exists(os.path.join(home, "daemon.json")), 10, "daemon.json is removed")
    if not os.path.exists(os.path.join(home, "state.json")):
        fail("no state.json after the quit")

    # A restarted copy waits until the old one has gone, then serves alone.
    old = launch(home)
    wait(lambda: endpoint_pid(home) == old.pid, 60, "the old instance serves")
    new = launch(home, OSTREL_RESTARTED=str(old.pid))
    time.sleep(1.5)
    if new.poll() is not None:
        fail(f"the restarted copy ended while the old one ran ({new.returncode})")
    if endpoint_pid(home) != old.pid:
        fail("the restarted copy took the folder before the old one quit")
    if quit_app(old) != 0:
        fail("the old instance did not quit cleanly")
    wait(lambda: endpoint_pid(home) == new.pid, 60, "the restarted copy serves")
    wait(lambda: xt("state", TITLE) == "mapped", 60, "the restarted copy shows its window")
    if (rc := quit_app(new)) != 0:
        fail(f"the restarted copy did not quit cleanly ({rc})")

    # A hidden start without a tray host shows the window after 5 s.
    hid = os.path.join(tmp, "hidden")
    h = launch(hid, "--hidden")
    wait(lambda: endpoint_pid(hid) == h.pid, 60, "the hidden instance serves")
    started = time.monotonic()
    time.sleep(2)
    if xt("state", TITLE) == "mapped":
        fail("a hidden start showed the window at once")
    wait(lambda: xt("state", TITLE) == "mapped", 30, "a hidden start without a tray host shows the window")
    print(f"hidden start shown after {time.monotonic() - started:.1f}s more", flush=True)
    with open(os.path.join(hid, "app.log")) as f:
        if "no tray after 5s: showing the window" not in f.read():
            fail("no log line for the hidden start without a tray host")
    if quit_app(h) != 0:
        fail("the hidden instance did not quit cleanly")

    # A global shortcut toggles the window.
    keys = os.path.join(tmp, "keys")
    os.makedirs(keys)
    with open(os.path.join(keys, "state.json"), "w") as f:
        json.dump({"global_hotkeys": {"window": "ctrl+alt+w"}}, f)
    k = launch(keys)
    wait(lambda: endpoint_pid(keys) == k.pid, 60, "the shortcut instance serves")
    wait(lambda: xt("state", TITLE) == "mapped", 60, "the shortcut instance shows its window")
    time.sleep(1)  # the grab is made once the loop runs
    subprocess.run(["xdotool", "key", "ctrl+alt+w"], check=True)
    wait(lambda: xt("state", TITLE) == "unmapped", 20, "the shortcut hides the window")
    time.sleep(0.6)
    subprocess.run(["xdotool", "key", "ctrl+alt+w"], check=True)
    wait(lambda: xt("state", TITLE) == "mapped", 20, "the shortcut shows the window again")
    if quit_app(k) != 0:
        fail("the shortcut instance did not quit cleanly")

    # Lightweight mode: a close with a tray host destroys the window, and its
    # web process and the network process end; the program stays, and a
    # launch builds the window again.
    light = e2e_lib.home = os.path.join(tmp, "light")
    os.makedirs(light)
    with open(os.path.join(light, "state.json"), "w") as f:
        json.dump({"lightweight_window": True}, f)
    with FakeTray():
        lw = launch(light)
        wait(lambda: endpoint_pid(light) == lw.pid, 60, "the lightweight instance serves")
        for round_ in (1, 2):
            wait(lambda: xt("state", TITLE) == "mapped", 60, f"the lightweight window is shown ({round_})")
            wait(painted, 60, f"the lightweight window's page is drawn ({round_})")
            wait(lambda: webkit_processes(lw.pid, "Web"), 20, f"the window has a web process ({round_})")
            xt("close", TITLE)
            wait(lambda: xt("state", TITLE) == "none", 20, f"the lightweight close destroys the window ({round_})")
            # At once: the close waits for the window to be gone, at most 5 s,
            # before it lets the network session go.
            wait(lambda: not webkit_processes(lw.pid), 4, f"the lightweight close ends the WebKit processes ({round_})")
            time.sleep(1.5)  # the window's last reference goes after the close settles
            if lw.poll() is not None:
                fail(f"the program ended after a lightweight close ({lw.returncode})")
            if launch(light).wait(30) != 0:
                fail("the launch that rebuilds the lightweight window failed")
        wait(lambda: xt("state", TITLE) == "mapped", 60, "the rebuilt window is shown")
        wait(painted, 60, "the rebuilt window's page is drawn")
        with open(os.path.join(light, "app.log")) as f:
            if f.read().count("window closed (lightweight mode): web view freed (web process ended: true)") != 2:
                fail("the lightweight closes did not log the ended web process")
        if quit_app(lw) != 0:
            fail("the lightweight instance did not quit cleanly")

    # The dark theme, for the eyes.
    if SHOTS:
        d = launch(home, GTK_THEME="Adwaita:dark")
        wait(lambda: endpoint_pid(home) == d.pid, 60, "the dark instance serves")
        wait(painted, 60, "the dark home page is drawn")
        time.sleep(1)
        keep_shot("home-1280x800-dark.png")
        quit_app(d)
    print("PASS", flush=True)
finally:
    shutil.rmtree(tmp, ignore_errors=True)
