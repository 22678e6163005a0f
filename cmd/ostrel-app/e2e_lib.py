"""What the desktop program's end-to-end tests share: waiting, the window
tool, the data folder's endpoint and API calls, and a failure that shows
the end of the program's log."""

import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

XTOOL = os.environ.get("OSTREL_APP_XTOOL", "")
home = ""  # the data folder whose app.log a failure shows


def fail(msg):
    print("FAIL:", msg, flush=True)
    try:
        with open(os.path.join(home, "app.log")) as f:
            print("app.log:\n" + "".join(f.readlines()[-15:]), flush=True)
    except OSError:
        pass
    sys.exit(1)


def wait(pred, limit, what, quiet=False):
    """The predicate's first true value; a failure after `limit` seconds,
    or None when `quiet`."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    if quiet:
        return None
    fail(f"{what} within {limit}s")


def xt(*args):
    return subprocess.run([XTOOL, *args], capture_output=True, text=True).stdout.strip()


def endpoint(folder):
    try:
        with open(os.path.join(folder, "daemon.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def call(folder, method, path, body=None):
    """One API call of the folder's service; None for an empty answer."""
    ep = endpoint(folder)
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://{ep['addr']}{path}", method=method, data=data,
                                 headers={"Authorization": "Bearer " + ep["token"],
                                          "Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=20) as r:
            text = r.read()
            return json.loads(text) if text.strip() else None
    except urllib.error.HTTPError as e:
        fail(f"{method} {path}: {e.code} {e.read().decode()}")


def app_env(folder, **extra):
    """The program's environment: its own folder and an API port of its own."""
    env = dict(os.environ, OSTREL_HOME=folder, OSTREL_API_ADDR="127.0.0.1:0", LANG="en_US.UTF-8", GDK_BACKEND="x11",
               # The tests run as root in a container; the product keeps the sandbox on.
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
    for k in ("LANGUAGE", "LC_ALL", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "APPIMAGE"):
        env.pop(k, None)
    env.update(extra)
    return env
