#!/usr/bin/env python3
"""ostrel-app's live tray end to end, under Xvfb and a private session bus
(run by CTest through xvfb-run and dbus-run-session): a status-notifier
watcher written here, started after the program, is told about the item;
the menu is read over com.canonical.dbusmenu (GetLayout), and clicks sent as
Event calls switch the mode to global and pick a node, which the service
then reports. A shape change that lands within the rebuild gap keeps every
entry's label on its own action."""

import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import dbus

import e2e_lib
from e2e_lib import app_env, call, endpoint, fail, wait, xt

BIN = os.environ["OSTREL_APP_BIN"]
SHOTS = os.environ.get("OSTREL_APP_SHOTS", "")

WATCHER = """
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        print("item", service, sender, flush=True)
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
Watcher(bus, "/StatusNotifierWatcher")
print("up", flush=True)
GLib.MainLoop().run()
"""

SUBS = {}


class Subs(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = SUBS.get(self.path, "").encode()
        self.send_response(200 if body else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def yaml_of(*names):
    lines = ["proxies:"]
    for i, n in enumerate(names):
        lines.append(f"  - {{name: {n}, type: socks5, server: 127.0.0.1, port: {19001 + i}}}")
    return "\n".join(lines) + "\n"


def shown(label):
    """A dbusmenu label as a host shows it: "__" is "_", a lone "_" marks the mnemonic."""
    out, i = "", 0
    while i < len(label):
        if label[i] == "_":
            i += 1
            if i < len(label) and label[i] == "_":
                out += "_"
                i += 1
            continue
        out += label[i]
        i += 1
    return out


def walk(node, path=()):
    """Every entry of a GetLayout tree as (id, props, path of submenu labels)."""
    nid, props, kids = node
    props = dict(props)
    if "label" in props:
        props["label"] = shown(str(props["label"]))
    yield int(nid), props, path
    here = path + (props.get("label", ""),) if nid != 0 else path
    for k in kids:
        yield from walk(k, here)


class Menu:
    def __init__(self, bus, service):
        self.bus = bus
        self.item = bus.get_object(service, "/StatusNotifierItem")
        props = dbus.Interface(self.item, "org.freedesktop.DBus.Properties")
        self.path = props.Get("org.kde.StatusNotifierItem", "Menu")
        self.title = props.Get("org.kde.StatusNotifierItem", "Title")
        self.menu = dbus.Interface(bus.get_object(service, self.path), "com.canonical.dbusmenu")

    def layout(self):
        rev, root = self.menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        return int(rev), list(walk(root))

    def find(self, label, under=None):
        for nid, props, path in self.layout()[1]:
            if str(props.get("label", "")).startswith(label) and (under is None or (path and path[-1].startswith(under))):
                return nid, props
        return None

    def click(self, nid):
        self.menu.Event(nid, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))


tmp = tempfile.mkdtemp(prefix="ostrel-app-tray-")
app = watcher = None
try:
    home = e2e_lib.home = os.path.join(tmp, "home")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Subs)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    SUBS["/a.yaml"] = yaml_of("node-a1", "node-a2", "node_a3")
    SUBS["/b.yaml"] = yaml_of("node-b1")

    env = app_env(home)
    app = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    wait(lambda: endpoint(home).get("pid") == app.pid, 60, "the program serves")
    call(home, "POST", "/v1/subscriptions/add", {"name": "a", "url": base + "/a.yaml", "update": True, "group": "Proxy"})

    # The host comes up after the program: the item still registers.
    watcher = subprocess.Popen([sys.executable, "-c", WATCHER], stdout=subprocess.PIPE, text=True)
    if watcher.stdout.readline().strip() != "up":
        fail("the test's watcher did not start")
    line = watcher.stdout.readline().split()
    if len(line) < 2 or line[0] != "item":
        fail(f"the item did not register with the watcher: {line}")
    service = line[1]
    print("registered:", service, flush=True)

    bus = dbus.SessionBus()
    menu = Menu(bus, service)
    if menu.title != "Ostrel":
        fail(f"the item's title is {menu.title!r}")

    status = call(home, "GET", "/v1/status")
    groups = [g for g in status["groups"] if g.get("type") == "select" and "node-a1" in g.get("members", [])]
    if not groups:
        fail(f"no select group holds the subscription's nodes: {status['groups']}")
    group = groups[0]["name"]
    # The menu follows the service within its one-second refresh.
    wait(lambda: menu.find("node_a3", under=group), 15, f"the tray lists {group}'s nodes")

    rev, entries = menu.layout()
    print(f"layout revision {rev}: {len(entries)} entries", flush=True)
    nid, props = menu.find("Global")
    if props.get("toggle-type") != "radio":
        fail(f"the Global entry is not a radio entry: {dict(props)}")
    if status["mode"] == "global":
        fail("the mode was global before the click")
    menu.click(nid)
    wait(lambda: call(home, "GET", "/v1/status")["mode"] == "global", 15, "the Global click switches the mode")
    wait(lambda: menu.find("Global")[1].get("toggle-state") == 1, 15, "the tray marks Global")

    nid, _ = menu.find("node-a2", under=group)
    menu.click(nid)

    def selected():
        for g in call(home, "GET", "/v1/status")["groups"]:
            if g["name"] == group:
                return g.get("selected")
    wait(lambda: selected() == "node-a2", 15, "the node click selects node-a2")
    print(f"mode global, {group} -> node-a2", flush=True)

    # Right after the rebuild of that click, the group grows (a new shape,
    # unforced, so withheld for 3 s). Whatever the menu shows meanwhile, an
    # entry labelled with a node runs that node's selection.
    # A rebuild between reading the layout and the click retires the ids
    # read (a click on one does nothing), so a host reads again and clicks;
    # a click never selects any node but the one its label names.
    def click_selects(label):
        before = selected()
        end = time.monotonic() + 15
        while time.monotonic() < end:
            found = menu.find(label, under=group)
            if found:
                menu.click(found[0])
                time.sleep(0.3)
            now = selected()
            if now == label:
                return
            if now != before:
                fail(f"the entry labelled {label} selected {now}")
        fail(f"the entry labelled {label} selects {label} within 15s")

    call(home, "POST", "/v1/subscriptions/add", {"name": "b", "url": base + "/b.yaml", "update": True, "group": "Proxy"})
    for _ in range(3):
        time.sleep(0.4)
        if menu.find("node_a3", under=group) is None:
            continue
        click_selects("node_a3")
        click_selects("node-a1")
    wait(lambda: menu.find("node-b1", under=group), 15, "the rebuilt menu lists the new node")
    click_selects("node-b1")
    print("labels stay on their actions across the withheld rebuild", flush=True)

    # Left click on the icon opens the window.
    dbus.Interface(menu.item, "org.kde.StatusNotifierItem").Activate(0, 0)
    wait(lambda: xt("state", "Ostrel") == "mapped", 30, "activating the item shows the window")

    app.send_signal(signal.SIGTERM)
    if app.wait(20) != 0:
        fail(f"the program exited with {app.returncode}")
    app = None
    print("PASS", flush=True)
finally:
    if app is not None:
        app.kill()
    if watcher is not None:
        watcher.terminate()
    shutil.rmtree(tmp, ignore_errors=True)
