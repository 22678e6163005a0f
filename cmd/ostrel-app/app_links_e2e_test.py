#!/usr/bin/env python3
"""Links and jump arguments through the real ostrel-app, under Xvfb and a
private session bus: with clash:// handling on (a temporary XDG tree), a
clash:// install-config link given to the first launch, to a second launch (handed over on D-Bus) and to "POST /v1/app/show"
brings the window forward and fetches nothing before the user answers in
the window's dialog, after which the subscription is added from a local
server; a refused link is logged; jump arguments of a second launch switch the mode
and quit the program."""

import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import e2e_lib
from e2e_lib import app_env, call, endpoint, fail, wait, xt

BIN = os.environ["OSTREL_APP_BIN"]
SHOTS = os.environ.get("OSTREL_APP_SHOTS", "")

HITS = []


class Subs(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        HITS.append(self.path)
        body = b"proxies:\n  - {name: n1, type: socks5, server: 127.0.0.1, port: 19001}\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def app_log():
    try:
        with open(os.path.join(home, "app.log")) as f:
            return f.read()
    except OSError:
        return ""


tmp = tempfile.mkdtemp(prefix="ostrel-app-links-")
app = None
# A tray host's name, so that closing the window only hides it.
host = subprocess.Popen([sys.executable, "-c", """
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", dbus.SessionBus())
print("up", flush=True)
GLib.MainLoop().run()
"""], stdout=subprocess.PIPE, text=True)
try:
    if host.stdout.readline().strip() != "up":
        fail("the tray host did not start")
    home = e2e_lib.home = os.path.join(tmp, "home")
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Subs)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    link = f"clash://install-config?url=http://127.0.0.1:{server.server_address[1]}/sub.yaml&name=x"

    env = app_env(home)

    # clash:// handling was switched on earlier, from a program path that
    # has moved since: a temporary XDG tree names this program the handler.
    xdg = os.path.join(tmp, "xdg")
    apps = os.path.join(xdg, "data", "applications")
    os.makedirs(apps)
    os.makedirs(os.path.join(xdg, "config"))
    env.update(XDG_CONFIG_HOME=os.path.join(xdg, "config"), XDG_DATA_HOME=os.path.join(xdg, "data"),
               XDG_DATA_DIRS=os.path.join(xdg, "none"))
    entry = os.path.join(apps, "dev.ostrel.app-clash.desktop")
    with open(entry, "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Ostrel\nIcon=dev.ostrel.app\nNoDisplay=true\n"
                "Exec=\"/moved/ostrel-app\" %u\nMimeType=x-scheme-handler/clash;\n")
    subprocess.run(["xdg-mime", "default", "dev.ostrel.app-clash.desktop", "x-scheme-handler/clash"], env=env,
                   check=True)
    os.makedirs(home)
    with open(os.path.join(home, "clash-links.json"), "w") as f:
        f.write('{"have":true,"ours":"dev.ostrel.app-clash.desktop","taken":true}')

    def launch(*args):
        return subprocess.Popen([BIN, *args], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

    def no_download(where):
        time.sleep(2)
        if HITS:
            fail(f"{where}: the subscription was fetched before consent: {HITS}")
        subs = call(home, "GET", "/v1/subscriptions") or []
        if subs:
            fail(f"{where}: a subscription exists before consent: {subs}")

    # First launch: the link is its one argument.
    app = launch(link)
    wait(lambda: endpoint(home).get("pid") == app.pid, 60, "the program serves")
    wait(lambda: xt("state", "Ostrel") == "mapped", 60, "the first launch shows the window")
    no_download("first launch")
    with open(entry) as f:
        if f'Exec="{BIN}" %u' not in f.read():
            fail("the desktop entry was not refreshed with the program's path")
    if SHOTS:
        os.makedirs(SHOTS, exist_ok=True)
        xt("shot", os.path.join(SHOTS, "link-first-launch.png"))

    # Second launch, handed over on the session bus.
    xt("close", "Ostrel")
    wait(lambda: xt("state", "Ostrel") == "unmapped", 20, "the closed window is hidden")
    second = launch(link)
    if second.wait(30) != 0:
        fail(f"the second launch exited with {second.returncode}")
    wait(lambda: xt("state", "Ostrel") == "mapped", 30, "the second launch's link shows the window")
    no_download("second launch")

    # Forwarded to the service as the app-show request.
    call(home, "POST", "/v1/app/show", {"args": [link]})
    no_download("app-show request")

    # The window asks (its dialog polls the held link); Allow has the focus,
    # and only then is the subscription fetched and added.
    time.sleep(2.5)
    if SHOTS:
        xt("shot", os.path.join(SHOTS, "link-confirm.png"))
    subprocess.run(["xdotool", "search", "--name", "^Ostrel$", "windowactivate", "--sync", "windowfocus", "--sync"],
                   capture_output=True)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    wait(lambda: HITS, 20, "allowing the link fetches the subscription")
    wait(lambda: [s for s in (call(home, "GET", "/v1/subscriptions") or []) if s.get("name") == "x"], 20,
         "the allowed link adds the subscription x")
    print("allowed: subscription x added from", HITS[0], flush=True)
    HITS.clear()

    # A link outside the grammar is refused and logged.
    if launch("ostrel://format-disk").wait(30) != 0:
        fail("the second launch with a refused link failed")
    wait(lambda: "link not run (" in app_log(), 15, "the refused link is logged")

    # Jump arguments of a second launch reach the tray's actions.
    if call(home, "GET", "/v1/status")["mode"] == "global":
        fail("the mode was global before the jump")
    if launch("--jump=mode:global").wait(30) != 0:
        fail("the mode jump's launch failed")
    wait(lambda: call(home, "GET", "/v1/status")["mode"] == "global", 15, "the mode jump switches to global")
    if launch("--jump=quit").wait(30) != 0:
        fail("the quit jump's launch failed")
    try:
        rc = app.wait(30)
    except subprocess.TimeoutExpired:
        fail("the quit jump did not end the program")
    app = None
    if rc != 0:
        fail(f"the program exited with {rc} after the quit jump")
    if HITS:
        fail(f"the subscription was fetched again without consent: {HITS}")

    # With nothing running, the quit jump ends at once without a service.
    quick = launch("--jump=quit")
    if quick.wait(30) != 0:
        fail(f"the lone quit jump exited with {quick.returncode}")
    if "jump list: quit, but Ostrel was not running" not in app_log():
        fail("no log line for the quit jump with nothing running")
    print("PASS", flush=True)
finally:
    host.terminate()
    if app is not None:
        app.kill()
    shutil.rmtree(tmp, ignore_errors=True)
