#!/usr/bin/env python3
"""ostrel-app's hang watchdog (run by CTest through xvfb-run and
dbus-run-session): the test build's hook holds the UI thread for 31 s at
the first probe; within the limit of 30 s and its 5 s period a report with
every thread's stack lands in hang.log, whose old reports past 1 MiB are cut
first, and app.log says so."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BIN = os.environ["OSTREL_APP_BIN"]


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


tmp = tempfile.mkdtemp(prefix="ostrel-app-hang-")
app = None
try:
    home = os.path.join(tmp, "home")
    os.makedirs(home, mode=0o700)
    hang = os.path.join(home, "hang.log")
    # 1.2 MiB of earlier reports, numbered, each about 40 KiB.
    old = []
    for i in range(30):
        old.append(f"=== 2026-01-01T00:00:{i:02d}Z: the UI thread has not answered for 31s ===\n"
                   f"old report {i}\n" + "x" * 40000 + "\n\n")
    with open(hang, "w") as f:
        f.write("".join(old))
    os.chmod(hang, 0o600)
    if os.path.getsize(hang) <= 1 << 20:
        fail("the fixture is not over 1 MiB")

    env = dict(os.environ, OSTREL_HOME=home, OSTREL_API_ADDR="127.0.0.1:0", LANG="en_US.UTF-8", GDK_BACKEND="x11",
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", OSTREL_TEST_BLOCK_UI_MS="31000")
    app = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    header = re.compile(r"^=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ: the UI thread has not answered for 30s ===$", re.M)
    end = time.monotonic() + 90
    text = ""
    while time.monotonic() < end:
        with open(hang) as f:
            text = f.read()
        if header.search(text) and text.endswith("\n\n"):
            break
        if app.poll() is not None:
            fail(f"the program ended ({app.returncode})")
        time.sleep(0.5)
    else:
        fail("no hang report within 90 s")

    # The cut kept only the reports that begin in the last 512 KiB.
    kept = re.findall(r"^old report (\d+)$", text, re.M)
    if not kept or "old report 0\n" in text or kept[-1] != "29":
        fail(f"the old reports were not cut to the newest: {kept}")
    if not text.startswith("=== "):
        fail("the cut file does not begin with a report header")
    if os.path.getsize(hang) > 1 << 20:
        fail(f"hang.log is {os.path.getsize(hang)} bytes after the cut")
    if os.stat(hang).st_mode & 0o777 != 0o600:
        fail(f"hang.log has mode {oct(os.stat(hang).st_mode & 0o777)}")

    report = text[header.search(text).start():]
    threads = re.findall(r"^thread (\d+) \"([^\"]*)\" state (\S)", report, re.M)
    if len(threads) < 5:
        fail(f"only {len(threads)} threads in the report:\n{report[:2000]}")
    # The UI thread (the process's first) is caught in the hook's sleep.
    ui = re.search(rf"^thread {app.pid} .*?:\n((?:  .*\n)+)", report, re.M)
    if not ui or "sleep" not in ui.group(1):
        fail(f"the UI thread's stack does not show the sleep:\n{ui.group(0) if ui else report[:3000]}")
    if "(the watchdog)" not in report:
        fail("the watchdog's own thread is not named")

    with open(os.path.join(home, "app.log")) as f:
        log = f.read()
    line = "the UI thread has not answered for 30s: the stacks of all tasks were written to hang.log (written)"
    if line not in log:
        fail(f"app.log lacks the report line:\n{log[-2000:]}")
    # The UI thread answers again: the program quits cleanly.
    time.sleep(2)
    app.send_signal(signal.SIGTERM)
    try:
        rc = app.wait(30)
    except subprocess.TimeoutExpired:
        fail("the program did not quit after the hang")
    if rc != 0:
        fail(f"the program quit with {rc}")
    print("PASS")
finally:
    if app is not None and app.poll() is None:
        app.kill()
    shutil.rmtree(tmp, ignore_errors=True)
