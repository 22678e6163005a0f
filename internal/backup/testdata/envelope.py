#!/usr/bin/env python3
"""An independent reader and writer of the backup envelope.

  envelope.py open FILE PASSPHRASE   prints the plain bytes to stdout
  envelope.py seal FILE PASSPHRASE   reads plain bytes on stdin, writes FILE
Exit 3: wrong passphrase; exit 4: the envelope does not open.
"""
import base64, hashlib, hmac, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

LABEL = b"ostrel backup check"
HEADER = ("format", "version", "kdf", "n", "r", "p", "salt", "check")


def keys(passphrase, salt, n, r, p):
    out = hashlib.scrypt(passphrase.encode(), salt=salt, n=n, r=r, p=p, maxmem=256 << 20, dklen=64)
    check = hmac.new(out[32:], LABEL, hashlib.sha256).digest()[:16]
    return out[:32], check


def aad(env):
    return json.dumps({k: env[k] for k in HEADER}, separators=(",", ":")).encode()


def main():
    mode, path, passphrase = sys.argv[1:4]
    if mode == "open":
        env = json.load(open(path))
        key, check = keys(passphrase, base64.b64decode(env["salt"]), env["n"], env["r"], env["p"])
        if not hmac.compare_digest(check, base64.b64decode(env["check"])):
            sys.exit(3)
        try:
            plain = AESGCM(key).decrypt(base64.b64decode(env["nonce"]), base64.b64decode(env["ciphertext"]), aad(env))
        except Exception:
            sys.exit(4)
        sys.stdout.buffer.write(plain)
        return
    salt = os.urandom(16)
    key, check = keys(passphrase, salt, 32768, 8, 1)
    env = {"format": "ostrel-backup-encrypted", "version": 1, "kdf": "scrypt", "n": 32768, "r": 8, "p": 1,
           "salt": base64.b64encode(salt).decode(), "check": base64.b64encode(check).decode()}
    nonce = os.urandom(12)
    env["nonce"] = base64.b64encode(nonce).decode()
    env["ciphertext"] = base64.b64encode(AESGCM(key).encrypt(nonce, sys.stdin.buffer.read(), aad(env))).decode()
    open(path, "w").write(json.dumps(env, indent=4))


main()
