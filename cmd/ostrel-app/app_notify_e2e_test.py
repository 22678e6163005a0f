#!/usr/bin/env python3
"""ostrel-app's desktop notifications end to end, under Xvfb and a private
session bus with python3-dbusmock's notification server: an event of the
rule table ("sub.low": a subscription whose plan is 95% used, served by a
local HTTP server) reaches the server with its texts in each UI language."""

import base64
import http.server
import threading
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from e2e_lib import call, endpoint, fail, wait, xt

BIN = os.environ["OSTREL_APP_BIN"]

WANT = {
    "en": ("Subscription data running low", "Home: 90% of the plan's data is used."),
    "zh": ("订阅流量快用完", "Home：套餐流量已用 90%。"),
    "zh-TW": ("訂閱流量快用完", "Home：方案流量已用 90%。"),
}


class Plan(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("ss://" + base64.b64encode(b"aes-128-gcm:secret").decode() + "@127.0.0.1:9#n1\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Subscription-Userinfo", "upload=0; download=95; total=100")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


tmp = tempfile.mkdtemp(prefix="ostrel-app-notify-")
mock = tray = None
try:
    log = os.path.join(tmp, "notify.log")
    mock = subprocess.Popen([sys.executable, "-m", "dbusmock", "--session", "-t", "notification_daemon", "-l", log],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # A tray host, so that closing the window hides it: a window in front
    # swallows notifications.
    tray = subprocess.Popen([sys.executable, "-c", """
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", dbus.SessionBus())
GLib.MainLoop().run()
"""])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Plan)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/plan"
    time.sleep(1)
    for lang, (title, body) in WANT.items():
        home = os.path.join(tmp, lang)
        os.makedirs(home)
        # The web UI reports its own setting, "system" when never chosen, so
        # the session's locale decides.
        locale = {"en": "en_US.UTF-8", "zh": "zh_CN.UTF-8", "zh-TW": "zh_TW.UTF-8"}[lang]
        env = dict(os.environ, OSTREL_HOME=home, OSTREL_API_ADDR="127.0.0.1:0", LANG=locale, LANGUAGE="",
                   GDK_BACKEND="x11", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
        p = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait(lambda: endpoint(home).get("pid") == p.pid, 60, "the program serves")
        wait(lambda: xt("state", "Ostrel") == "mapped", 60, "the window is shown")
        xt("close", "Ostrel")
        wait(lambda: xt("state", "Ostrel") == "unmapped", 20, "the window hides")
        call(home, "POST", "/v1/subscriptions/add", {"name": "Home", "url": url, "update": True})
        call(home, "POST", "/v1/subscriptions/update", {"name": "Home"})

        def arrived():
            try:
                with open(log, encoding="utf-8") as f:
                    text = f.read()
            except OSError:
                return False
            return f'"{title}"' in text and f'"{body}"' in text

        if not wait(arrived, 60, f"the {lang} notification reaches the notification server", quiet=True):
            with open(log, encoding="utf-8", errors="replace") as f:
                print(f.read()[-1500:])
            fail(f"the {lang} notification did not reach the notification server")
        print(f"{lang}: {title} / {body}", flush=True)
        p.send_signal(signal.SIGTERM)
        if p.wait(20) != 0:
            fail(f"the program exited with {p.returncode}")
    print("PASS", flush=True)
finally:
    for x in (mock, tray):
        if x is not None:
            x.terminate()
    shutil.rmtree(tmp, ignore_errors=True)
