"""The stand-in release host and signed test packages of the shell-update tests.

`ReleaseSite` serves the manifest at /statics/apps/tovi-bot/stable/latest.json and packages
under /statics/apps/tovi-bot/win/<version>/x86_64/; the stand-in server records every request.
`Signer` signs with the real minisign: the key that the test build of tovi-bot trusts (made by
CMake in <build>/tests/support/updates/release-key), or a key of its own made at test time.
Packages are small python3 scripts that append one JSON line to a marker file: their argv,
working folder, the SHA-256 of their own bytes, their folder's mode, their descriptors and their
session.
"""

import base64
import json
import os
import subprocess

from standin import Response, Site

MANIFEST_PATH = "/statics/apps/tovi-bot/stable/latest.json"
PACKAGE_NAME = "tovi-bot-installer.py"


def package_path(version: str, name: str = PACKAGE_NAME) -> str:
    return f"/statics/apps/tovi-bot/win/{version}/x86_64/{name}"


def test_build(binary_dir: str) -> str:
    """The tovi-bot that trusts the test release key."""
    return os.path.join(binary_dir, "tests", "support", "updates", "bin", "tovi-bot")


class Signer:
    """One minisign key pair without a password."""

    def __init__(self, secret_key: str, public_key: str):
        self.secret_key = secret_key
        self.public_key = public_key

    @classmethod
    def trusted(cls, binary_dir: str) -> "Signer":
        folder = os.path.join(binary_dir, "tests", "support", "updates", "release-key")
        return cls(os.path.join(folder, "minisign.key"), os.path.join(folder, "minisign.pub"))

    @classmethod
    def generate(cls, folder: str, name: str) -> "Signer":
        secret, public = os.path.join(folder, f"{name}.key"), os.path.join(folder, f"{name}.pub")
        subprocess.run(["minisign", "-G", "-W", "-f", "-p", public, "-s", secret], check=True,
                       stdin=subprocess.DEVNULL, capture_output=True)
        return cls(secret, public)

    def key_id(self) -> bytes:
        with open(self.public_key, encoding="utf-8") as f:
            return base64.b64decode(f.read().splitlines()[1])[2:10]

    def sign(self, data: bytes, folder: str, legacy: bool = False) -> str:
        """The .minisig text of `data` (legacy: the data itself is signed, not its hash)."""
        path = os.path.join(folder, "to-sign")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", *(["-l"] if legacy else []), "-s", self.secret_key, "-m", path,
                        "-x", path + ".minisig"], check=True, stdin=subprocess.DEVNULL, capture_output=True)
        with open(path + ".minisig", encoding="utf-8") as f:
            return f.read()


def encode_signature(minisig: str) -> str:
    """The manifest's form of a signature: base64 of the whole .minisig text."""
    return base64.b64encode(minisig.encode("utf-8")).decode("ascii")


_RECORD = r"""
import hashlib, json, os, sys
def target(fd):
    try:
        return os.readlink("/proc/self/fd/" + fd)
    except OSError:
        return None   # the descriptor of the listing itself, closed by now
fds = {fd: target(fd) for fd in os.listdir("/proc/self/fd")}
path = sys.argv[1]
with open(path, "rb") as f:
    digest = hashlib.sha256(f.read()).hexdigest()
folder = os.path.dirname(os.path.abspath(path))
record = {"argv": sys.argv[1:], "cwd": os.getcwd(), "sha256": digest, "folder": folder,
          "folder_mode": os.stat(folder).st_mode & 0o777, "file_mode": os.stat(path).st_mode & 0o777,
          "fds": {fd: t for fd, t in fds.items() if t is not None}, "pid": os.getpid(), "sid": os.getsid(0)}
with open(MARKER, "a") as f:
    f.write(json.dumps(record) + "\n")
"""


def package_script(marker: str, padding: int = 0) -> bytes:
    """A package that records its run in `marker`: a shell script that hands over to python3
    (same process, same descriptors) and never reads past that line, so `padding` bytes after it
    only make the package larger."""
    code = _RECORD.replace("MARKER", json.dumps(marker))
    assert "'" not in code
    script = f"#!/bin/sh\nexec /usr/bin/python3 -c '{code}' \"$0\" \"$@\"\n"
    return script.encode("utf-8") + (b"#" * padding + b"\n" if padding else b"")


def read_marker(marker: str) -> list:
    try:
        with open(marker, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class ReleaseSite(Site):
    """The release host's routes."""

    def url(self, path: str) -> str:
        return f"https://{self.host}{path}"

    def manifest(self, version: str, url: str, signature: str, platform: str = "linux-x86_64",
                 top_level: bool = False) -> dict:
        document = {"version": version, "notes": "stand-in release", "pub_date": "2026-12-01T00:00:00Z"}
        entry = {"url": url, "signature": signature}
        if top_level:
            document.update(entry)
        else:
            document["platforms"] = {platform: entry}
        return document

    def set_manifest(self, *answers) -> None:
        self.route(MANIFEST_PATH, *answers)

    def publish(self, version: str, package: bytes, signature: str, path: str = None, package_answer=None,
                **manifest_options) -> str:
        """Offer `package` as `version` with `signature` (the manifest's text); its path."""
        path = path or package_path(version)
        self.set_manifest(Response.json(self.manifest(version, self.url(path), signature, **manifest_options)))
        self.route(path, package_answer or Response(200, package, [("Content-Type", "application/octet-stream")]))
        return path
