#!/usr/bin/env python3
"""Captures the ClientHellos of the browsers installed here (headless
Chromium, Firefox ESR) on loopback beside ours for "chrome" and
"firefox", and compares them field by field. Prints JA4 for each side and
names every field that differs; a field that varies per hello in the
browser (extension order, GREASE values, ECH sizes) may vary in ours within
the same values.

  browser_hellos.py OUR_HELLO_TOOL [--launches N] [--ours N] [--keep DIR]

Exits 0 when every compared field matches, 1 when one differs, 77 when
neither browser is installed.
"""

import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
from collections import Counter

SERVER_NAME = "example.test"


# --- the listener: saves the first record of each connection ---

class Listener:
    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.label = None
        self.records = []  # (label, bytes)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        with self.lock:
            label = self.label
        conn.settimeout(5)
        buf = b""
        try:
            while len(buf) < 5 or len(buf) < 5 + int.from_bytes(buf[3:5], "big"):
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
        except OSError:
            pass
        conn.close()
        if len(buf) >= 5 and buf[0] == 22:
            with self.lock:
                self.records.append((label, buf[:5 + int.from_bytes(buf[3:5], "big")]))

    def take(self, label):
        with self.lock:
            out = [r for l, r in self.records if l == label]
            self.records = [(l, r) for l, r in self.records if l != label]
        return out


# --- parsing ---

def u16(b, i):
    return int.from_bytes(b[i:i + 2], "big")


def is_grease(v):
    return (v & 0x0F0F) == 0x0A0A and (v >> 8) == (v & 0xFF)


def g(v):
    return "GREASE" if is_grease(v) else "%04x" % v


def u16_list(b, start=0):
    return [u16(b, i) for i in range(start, len(b) - 1, 2)]


def parse(record):
    h = record[5:]
    if h[0] != 1:
        raise ValueError("not a ClientHello")
    body = h[4:4 + int.from_bytes(h[1:4], "big")]
    i = 2 + 32
    i += 1 + body[i]
    n = u16(body, i)
    suites = u16_list(body[i + 2:i + 2 + n])
    i += 2 + n
    i += 1 + body[i]
    end = i + 2 + u16(body, i)
    i += 2
    exts = []
    while i < end:
        t, l = u16(body, i), u16(body, i + 2)
        exts.append((t, body[i + 4:i + 4 + l]))
        i += 4 + l
    return {"record": len(record), "version": u16(body, 0), "suites": suites, "exts": exts}


def ja4(p):
    e = dict(p["exts"])
    types = [t for t, _ in p["exts"] if not is_grease(t)]
    suites = sorted(s for s in p["suites"] if not is_grease(s))
    versions = [v for v in u16_list(e.get(0x2B, b"\x00")[1:]) if not is_grease(v)]
    top = max(versions) if versions else p["version"]
    ver = {0x0304: "13", 0x0303: "12", 0x0302: "11", 0x0301: "10"}.get(top, "00")
    alpn = "00"
    if 0x10 in e and len(e[0x10]) > 3:
        first = e[0x10][3:3 + e[0x10][2]].decode("latin-1")
        alpn = first[0] + first[-1]
    a = "t%s%s%02d%02d%s" % (ver, "d" if 0 in e else "i", min(len(suites), 99), min(len(types), 99), alpn)
    h12 = lambda s: hashlib.sha256(s.encode()).hexdigest()[:12]
    b = h12(",".join("%04x" % s for s in suites))
    sorted_exts = ",".join("%04x" % t for t in sorted(t for t in types if t not in (0x0000, 0x0010)))
    sig = [s for s in u16_list(e.get(0x0D, b"\x00\x00"), 2) if not is_grease(s)]
    c = h12(sorted_exts + ("_" + ",".join("%04x" % s for s in sig) if sig else ""))
    return "_".join([a, b, c])


def shares(body):
    out, i = [], 2
    while i + 4 <= len(body):
        grp, l = u16(body, i), u16(body, i + 2)
        out.append("%s:%d" % (g(grp), l))
        i += 4 + l
    return " ".join(out)


def x25519_reused(body):
    """Whether the X25519 share is the X25519 half of the hybrid share."""
    found, i = {}, 2
    while i + 4 <= len(body):
        grp, l = u16(body, i), u16(body, i + 2)
        found[grp] = body[i + 4:i + 4 + l]
        i += 4 + l
    if 0x11EC not in found or 0x1D not in found:
        return None
    return found[0x11EC][-32:] == found[0x1D]


def ech_layout(body):
    if len(body) < 10 or body[0] != 0:
        return ("other", len(body)), None
    enc_len = u16(body, 6)
    payload = u16(body, 8 + enc_len)
    top_bit = body[8 + enc_len - 1] >> 7 if enc_len else None
    return ("outer kdf %04x aead %04x enc %d" % (u16(body, 1), u16(body, 3), enc_len), payload), top_bit


# What each field of a hello reads as. Fixed fields must be equal in every
# hello; per-hello fields are compared as the sets of values they take.
def features(p):
    e = dict(p["exts"])
    types = [t for t, _ in p["exts"]]
    f = {}
    f["ja4"] = ja4(p)
    f["cipher suites"] = " ".join(g(s) for s in p["suites"])
    f["extension set"] = ",".join("%04x" % t for t in sorted(t for t in types if not is_grease(t)))
    f["grease extensions"] = "first %s, last %s, count %d" % (
        is_grease(types[0]), is_grease([t for t in types if t != 0x15][-1]), sum(map(is_grease, types)))
    f["grease extension bodies"] = " ".join(e[t].hex() or "empty" for t in types if is_grease(t))
    f["supported groups"] = " ".join(g(x) for x in u16_list(e.get(0x0A, b"\0\0"), 2))
    f["key shares"] = shares(e.get(0x33, b"\0\0"))
    f["x25519 share in the hybrid one"] = x25519_reused(e.get(0x33, b"\0\0"))
    f["signature algorithms"] = " ".join(g(x) for x in u16_list(e.get(0x0D, b"\0\0"), 2))
    f["alpn"] = e.get(0x10, b"").hex()
    f["versions"] = " ".join(g(x) for x in u16_list(e.get(0x2B, b"\0")[1:]))
    f["compress_certificate"] = e.get(0x1B, b"").hex()
    f["alps"] = "%s %s" % ("44cd" if 0x44CD in e else "4469" if 0x4469 in e else "-",
                           (e.get(0x44CD) or e.get(0x4469) or b"").hex())
    f["trust_anchors"] = e.get(0xCA34, b"").hex()
    f["delegated_credentials"] = e.get(0x22, b"").hex()
    f["record_size_limit"] = e.get(0x1C, b"").hex()
    f["status_request"] = e.get(0x05, b"").hex()
    f["psk_key_exchange_modes"] = e.get(0x2D, b"").hex()
    f["ec_point_formats"] = e.get(0x0B, b"").hex()
    f["renegotiation_info"] = e.get(0xFF01, b"").hex()
    f["session_ticket"] = e.get(0x23, b"-").hex()
    f["server name"] = e.get(0x00, b"").hex()
    f["padding"] = "none" if 0x15 not in e else "after %s, %d bytes" % (
        g(types[types.index(0x15) - 1]), len(e[0x15]))
    if 0xFE0D in e:
        layout, top = ech_layout(e[0xFE0D])
        f["ech layout"] = layout[0]
        f["ech payload size"] = layout[1]
        f["ech enc top bit"] = top
    else:
        f["ech layout"] = "none"
    f["record length"] = p["record"]
    # Order: fixed lists compare as they are; a permuted one by its shape.
    f["extension order"] = " ".join(g(t) for t in types)
    return f


# Fields whose per-hello variation in the browser allows several values.
VARYING = {"ech payload size", "ech enc top bit", "ech layout", "record length", "extension order"}


def compare(name, browser, ours):
    bf = [features(parse(r)) for r in browser]
    of = [features(parse(r)) for r in ours]
    print("== %s: %d browser hellos, %d of ours" % (name, len(bf), len(of)))
    print("   JA4 browser: %s" % " ".join(sorted(set(f["ja4"] for f in bf))))
    print("   JA4 ours:    %s" % " ".join(sorted(set(f["ja4"] for f in of))))
    differ = []
    for key in bf[0]:
        b = Counter(str(f.get(key)) for f in bf)
        o = Counter(str(f.get(key)) for f in of)
        if key == "extension order":
            # A browser that permutes shows many orders: ours must too, with
            # the same fixed places (GREASE, padding) and the same set.
            if len(b) > 1:
                ok = len(o) > 1 or len(of) < 3
            else:
                ok = set(o) == set(b)
        elif key == "record length":
            lo, hi = min(int(x) for x in b), max(int(x) for x in b)
            ok = all(lo <= int(x) <= hi for x in o)
        elif key in VARYING:
            # Ours within the browser's values; a small set of values (an
            # AEAD, a few payload sizes) all taken by ours too once ours
            # has enough hellos to show them.
            few = len(b) <= 4 and len(of) >= 8 * len(b)
            ok = set(o) <= set(b) and (not few or set(o) == set(b))
        else:
            ok = set(o) == set(b) and len(b) == 1
        status = "same" if ok else "DIFFERS"
        if not ok:
            differ.append(key)
        if not ok or key in ("key shares", "ech payload size", "record length", "ech layout"):
            print("   %-26s %s" % (key, status))
            print("     browser: %s" % fmt(b))
            print("     ours:    %s" % fmt(o))
    if differ:
        print("   %s: differing fields: %s" % (name, ", ".join(differ)))
    else:
        print("   %s: every compared field matches" % name)
    return differ


def fmt(counter):
    items = sorted(counter.items(), key=lambda kv: -kv[1])
    text = "; ".join("%s (%d)" % (k if len(k) < 90 else k[:87] + "...", n) for k, n in items[:6])
    return text + ("; ..." if len(items) > 6 else "")


# --- the browsers ---

def run_chromium(listener, launches):
    base = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync",
            "--host-resolver-rules=MAP %s 127.0.0.1" % SERVER_NAME, "--dump-dom"]
    if os.geteuid() == 0:
        base.append("--no-sandbox")
    out = []
    for i in range(launches):
        profile = tempfile.mkdtemp(prefix="ostrel-chromium-")
        label = "chromium-%d" % i
        with listener.lock:
            listener.label = label
        try:
            subprocess.run(base + ["--user-data-dir=" + profile, "https://%s:%d/" % (SERVER_NAME, listener.port)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        except subprocess.TimeoutExpired:
            pass
        shutil.rmtree(profile, ignore_errors=True)
        out += listener.take(label)
    return out


FIREFOX_PREFS = """user_pref("network.dns.localDomains", "%s");
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("app.update.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
""" % SERVER_NAME


def run_firefox(listener, launches):
    out = []
    for i in range(launches):
        profile = tempfile.mkdtemp(prefix="ostrel-firefox-")
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.write(FIREFOX_PREFS)
        label = "firefox-%d" % i
        with listener.lock:
            listener.label = label
        env = dict(os.environ, HOME=profile)
        try:
            subprocess.run(["firefox-esr", "--headless", "--no-remote", "--profile", profile, "--screenshot",
                            os.path.join(profile, "shot.png"), "https://%s:%d/" % (SERVER_NAME, listener.port)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=40, env=env)
        except subprocess.TimeoutExpired:
            pass
        shutil.rmtree(profile, ignore_errors=True)
        got = listener.take(label)
        # After failed connections Firefox retries with fewer extensions
        # (a fallback hello): keep the hellos as it first sends them.
        if got:
            first = {t for t, _ in parse(got[0])["exts"]}
            out += [r for r in got if {t for t, _ in parse(r)["exts"]} >= first]
    return out


def run_ours(listener, tool, fingerprint, count):
    label = "ours-" + fingerprint
    with listener.lock:
        listener.label = label
    subprocess.run([tool, fingerprint, str(listener.port), str(count), SERVER_NAME],
                   stdout=subprocess.DEVNULL, timeout=120)
    return listener.take(label)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--launches", type=int, default=4)
    ap.add_argument("--ours", type=int, default=60)
    ap.add_argument("--keep", help="write the captured records here")
    args = ap.parse_args()
    have = {"chrome": shutil.which("chromium"), "firefox": shutil.which("firefox-esr")}
    if not any(have.values()):
        print("SKIP: neither chromium nor firefox-esr is installed")
        return 77
    if not os.access(args.tool, os.X_OK):
        print("SKIP: no hello tool at %s" % args.tool)
        return 77
    listener = Listener()
    failed = []
    for name, runner in (("chrome", run_chromium), ("firefox", run_firefox)):
        if not have[name]:
            print("== %s: browser not installed, skipped" % name)
            continue
        browser = runner(listener, args.launches)
        ours = run_ours(listener, args.tool, name, args.ours)
        if not browser or not ours:
            print("== %s: no hellos captured (browser %d, ours %d)" % (name, len(browser), len(ours)))
            failed.append(name)
            continue
        if args.keep:
            for side, records in (("browser", browser), ("ours", ours)):
                d = os.path.join(args.keep, name, side)
                os.makedirs(d, exist_ok=True)
                for i, r in enumerate(records):
                    with open(os.path.join(d, "%04d.bin" % i), "wb") as f:
                        f.write(r)
        if compare(name, browser, ours):
            failed.append(name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
