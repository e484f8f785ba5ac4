"""Reading HTTP/1.1 requests off a raw stream, python3 stdlib only.

A library server hides what these tests look at: how a streamed body was framed, when each
chunk arrived, and whether the body ended with its terminating chunk or the connection was
cut off before it. `read_head` and `read_body` keep all of that.
"""

import time
from dataclasses import dataclass, field
from typing import Optional

MAX_LINE = 65536


@dataclass
class Head:
    method: str
    target: str
    version: str
    headers: list            # (name, value) pairs in arrival order
    time: float              # when the blank line after the headers arrived

    @property
    def path(self) -> str:
        return self.target.split("?", 1)[0]

    def header(self, name: str) -> Optional[str]:
        lower = name.lower()
        for key, value in self.headers:
            if key.lower() == lower:
                return value
        return None


@dataclass
class Body:
    framing: str = "none"    # "chunked", "length" or "none"
    chunks: list = field(default_factory=list)  # (arrival time, data size), one per chunk
    data: bytes = b""
    complete: bool = True    # ended as its framing says (terminating chunk, or the whole length)
    end: str = "none"        # "terminating-chunk", "length", "none", "closed" or "malformed"
    ended_at: float = 0.0

    def as_json(self) -> dict:
        return {"framing": self.framing, "chunks": [[t, n] for t, n in self.chunks],
                "body": self.data.decode("utf-8", "replace"), "complete": self.complete,
                "end": self.end, "ended_at": self.ended_at}


def _readline(rfile) -> bytes:
    try:
        return rfile.readline(MAX_LINE)
    except OSError:  # ssl.SSLEOFError and resets: the peer went away
        return b""


def _read(rfile, size: int) -> bytes:
    try:
        return rfile.read(size)
    except OSError:
        return b""


def read_head(rfile) -> Optional[Head]:
    """The request line and headers; None when the connection ended before a request."""
    line = _readline(rfile)
    while line in (b"\r\n", b"\n"):
        line = _readline(rfile)
    if not line:
        return None
    parts = line.decode("latin-1").rstrip("\r\n").split(" ")
    if len(parts) != 3:
        return None
    headers = []
    while True:
        line = _readline(rfile)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode("latin-1").rstrip("\r\n").partition(":")
        headers.append((name, value.strip()))
    return Head(parts[0], parts[1], parts[2], headers, time.monotonic())


def read_body(rfile, head: Head, on_chunk=None) -> Body:
    """The body as it arrives; `on_chunk(data)` is called for each chunk or piece."""
    body = Body()
    pieces = []
    if "chunked" in (head.header("Transfer-Encoding") or "").lower():
        body.framing = "chunked"
        while True:
            size_line = _readline(rfile)
            if not size_line:
                body.complete, body.end = False, "closed"
                break
            try:
                size = int(size_line.split(b";")[0].strip(), 16)
            except ValueError:
                body.complete, body.end = False, "malformed"
                break
            if size == 0:
                trailer = _readline(rfile)
                while trailer not in (b"\r\n", b"\n", b""):
                    trailer = _readline(rfile)
                body.end = "terminating-chunk" if trailer else "closed"
                body.complete = bool(trailer)
                break
            data = _read(rfile, size)
            pieces.append(data)
            if data and on_chunk:
                on_chunk(data)
            if len(data) < size:
                body.chunks.append((time.monotonic(), len(data)))
                body.complete, body.end = False, "closed"
                break
            if _readline(rfile) not in (b"\r\n", b"\n"):
                body.chunks.append((time.monotonic(), len(data)))
                body.complete, body.end = False, "closed"
                break
            body.chunks.append((time.monotonic(), size))
    elif head.header("Content-Length") is not None:
        body.framing = "length"
        length = int(head.header("Content-Length") or 0)
        data = _read(rfile, length) if length else b""
        pieces.append(data)
        body.complete = len(data) == length
        body.end = "length" if body.complete else "closed"
        if data and on_chunk:
            on_chunk(data)
    body.data = b"".join(pieces)
    body.ended_at = time.monotonic()
    return body
