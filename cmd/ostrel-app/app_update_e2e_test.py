#!/usr/bin/env python3
"""ostrel-app installs its own update (run by CTest through xvfb-run and
dbus-run-session): the program runs as an AppImage, nginx serves a release
over https with a test CA, SHA256SUMS signed by the test build's key; `ostrel
update install` against the running program downloads and verifies the
file, puts it over the AppImage, quits the program and starts the new file.
A list signed by another key is refused first and leaves the AppImage as it
was."""

import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
except ImportError:
    print("python3-cryptography missing")
    sys.exit(77)

BIN = os.environ["OSTREL_APP_BIN"]
OSTREL = os.environ["OSTREL_BIN"]
# The test build's signing seed (TestSigningSeed).
SEED = b"ostrel-test-release-signing-key!"
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(os.uname().machine, "amd64")
TAG = "v9.9.9"
ASSET = f"Ostrel_{TAG}_linux_{ARCH}.AppImage"


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


def wait(pred, limit, what):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.05)
    fail(f"{what} within {limit}s")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sign(text, seed):
    return base64.b64encode(Ed25519PrivateKey.from_private_bytes(seed).sign(text)).decode() + "\n"


def ostrel(home, *args):
    p = subprocess.run([OSTREL, "--home", home, "--json", *args], capture_output=True, text=True, timeout=120)
    return p.returncode, p.stdout + p.stderr


for tool in ("nginx", "openssl"):
    if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
        print(f"{tool} missing")
        sys.exit(77)

tmp = tempfile.mkdtemp(prefix="ostrel-app-update-")
nginx = app = None
try:
    www = os.path.join(tmp, "www")
    os.makedirs(os.path.join(www, "r"))
    cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
    port = free_port()
    base = f"https://127.0.0.1:{port}"
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; pid {tmp}/nginx.pid; error_log {tmp}/nginx.log;
events {{}}
http {{
  access_log off; client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{ listen 127.0.0.1:{port} ssl; ssl_certificate {cert}; ssl_certificate_key {key}; root {www}; }}
}}
""")
    nginx = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf, "-p", tmp],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    # The new release is a small program that says it was started.
    marker = os.path.join(tmp, "started-by-update")
    new = f"#!/bin/sh\necho \"$$\" > {marker}\n".encode()
    with open(os.path.join(www, "r", ASSET), "wb") as f:
        f.write(new)
    sums = f"{'0' * 64}  other.txt\n{hashlib.sha256(new).hexdigest()} *{ASSET}\n".encode()

    def publish(sig):
        with open(os.path.join(www, "r", "SHA256SUMS"), "wb") as f:
            f.write(sums)
        with open(os.path.join(www, "r", "SHA256SUMS.sig"), "w") as f:
            f.write(sig)

    with open(os.path.join(www, "latest.json"), "w") as f:
        json.dump({"tag_name": TAG, "name": f"Ostrel {TAG}", "body": "faster", "html_url": f"{base}/page",
                   "published_at": "2026-12-01T10:00:00Z", "draft": False, "prerelease": False,
                   "assets": [{"name": ASSET, "browser_download_url": f"{base}/r/{ASSET}", "size": len(new)},
                              {"name": "SHA256SUMS", "browser_download_url": f"{base}/r/SHA256SUMS",
                               "size": len(sums)},
                              {"name": "SHA256SUMS.sig", "browser_download_url": f"{base}/r/SHA256SUMS.sig",
                               "size": 89}]}, f)

    # The running copy: the real program, told it is this AppImage.
    appimage = os.path.join(tmp, "Ostrel.AppImage")
    old = b"#!/bin/sh\nexit 3\n"
    with open(appimage, "wb") as f:
        f.write(old)
    os.chmod(appimage, 0o755)
    home = os.path.join(tmp, "home")
    env = dict(os.environ, OSTREL_HOME=home, OSTREL_API_ADDR="127.0.0.1:0", LANG="en_US.UTF-8", GDK_BACKEND="x11",
               WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", APPIMAGE=appimage, SSL_CERT_FILE=cert,
               OSTREL_UPDATE_API=f"{base}/latest.json")
    app = subprocess.Popen([BIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           start_new_session=True)
    wait(lambda: os.path.exists(os.path.join(home, "daemon.json")), 60, "the program serves")

    code, out = ostrel(home, "update", "check", "--force")
    if code != 0:
        fail(f"update check: {code} {out}")
    info = json.loads(out)
    if info.get("latest") != TAG or not info.get("newer") or not info.get("can_install"):
        fail(f"the running AppImage does not offer the install: {out}")

    # A list signed by a stranger's key: refused, nothing replaced.
    publish(sign(sums, bytes([9]) * 32))
    code, out = ostrel(home, "update", "install")
    if code == 0 or "SHA256SUMS is not signed by the release key" not in out:
        fail(f"a stranger's signature was not refused: {code} {out}")
    with open(appimage, "rb") as f:
        if f.read() != old:
            fail("the AppImage changed after a refused install")
    if app.poll() is not None:
        fail(f"the program ended after a refused install ({app.returncode})")

    publish(sign(sums, SEED))
    code, out = ostrel(home, "update", "install")
    if code != 0:
        fail(f"update install: {code} {out}")
    try:
        rc = app.wait(30)
    except subprocess.TimeoutExpired:
        fail("the program did not quit after installing")
    if rc != 0:
        fail(f"the program quit with {rc} after installing")
    wait(lambda: os.path.exists(marker), 30, "the new AppImage is started")
    with open(appimage, "rb") as f:
        if f.read() != new:
            fail("the AppImage does not hold the new release")
    if not os.stat(appimage).st_mode & stat.S_IXUSR:
        fail("the new AppImage is not executable")
    if os.path.exists(appimage + ".new"):
        fail("the temporary copy was left behind")
    print("PASS")
finally:
    for p in (app, nginx):
        if p is not None and p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
    shutil.rmtree(tmp, ignore_errors=True)
