"""An HTTPS stand-in server for end-to-end tests, python3 stdlib only.

One server listens on one address (127.0.0.1:443 in the test namespace) and hosts
several sites, picked by the request's Host header. Each site answers from a
table of scripted routes. Every request is recorded (method, path, headers,
body) and tests wait for the ones they expect.

Pages served here report back with `POST /__rig/report/<name>` (on any site):
such a request is recorded like any other and answered with 204, and
`wait_report(name)` returns its JSON body.
"""

import json
import socket
import ssl
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable, Optional, Union

from .tls import ServerCertificate

REPORT_PREFIX = "/__rig/report/"

# Upper bounds so a forgotten stall or a silent client never hangs a test run.
DEFAULT_STALL_SECONDS = 60.0
HANDSHAKE_TIMEOUT = 10.0
IDLE_TIMEOUT = 30.0


@dataclass
class Request:
    """One request as the stand-in received it."""
    index: int
    time: float
    host: str
    method: str
    target: str          # the raw request target, query included
    path: str            # target without the query
    query: str
    headers: list        # (name, value) pairs in arrival order
    body: bytes

    def header(self, name: str) -> Optional[str]:
        lower = name.lower()
        for key, value in self.headers:
            if key.lower() == lower:
                return value
        return None

    def header_all(self, name: str) -> list:
        lower = name.lower()
        return [value for key, value in self.headers if key.lower() == lower]

    def cookies(self) -> dict:
        jar = {}
        for line in self.header_all("Cookie"):
            for part in line.split(";"):
                name, sep, value = part.strip().partition("=")
                if sep:
                    jar.setdefault(name, value)
        return jar

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def text(self) -> str:
        return self.body.decode("utf-8", errors="replace")

    def is_document(self) -> bool:
        """A top-level page load, as far as the request shows it."""
        dest = self.header("Sec-Fetch-Dest")
        if dest is not None:
            return dest == "document"
        return self.method == "GET" and "text/html" in (self.header("Accept") or "")

    def __str__(self) -> str:
        return f"#{self.index} {self.method} https://{self.host}{self.target}"


@dataclass
class Response:
    """A scripted answer. Build one with the class methods."""
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)
    delay: float = 0.0                 # seconds to wait before the status line
    stall: bool = False                # never answer; the connection is closed at the end
    stall_after_body_bytes: Optional[int] = None  # send headers and this many body bytes, then stall
    stall_seconds: float = DEFAULT_STALL_SECONDS
    chunk_bytes: Optional[int] = None  # send the body in pieces of this size ...
    chunk_interval: float = 0.0        # ... this many seconds apart
    content_length: bool = True        # False: no Content-Length; the connection closes after the body

    @classmethod
    def json(cls, value, status: int = 200, headers=()):
        """`value` is serialised; bytes or str are sent as they stand (for malformed documents)."""
        body = value if isinstance(value, (bytes, str)) else json.dumps(value, ensure_ascii=False)
        if isinstance(body, str):
            body = body.encode("utf-8")
        return cls(status, body, [("Content-Type", "application/json"), *headers])

    @classmethod
    def html(cls, text: str, status: int = 200, headers=()):
        return cls(status, text.encode("utf-8"), [("Content-Type", "text/html; charset=utf-8"), *headers])

    @classmethod
    def text(cls, text: str, status: int = 200, content_type: str = "text/plain; charset=utf-8", headers=()):
        return cls(status, text.encode("utf-8"), [("Content-Type", content_type), *headers])

    @classmethod
    def redirect(cls, location: str, status: int = 302):
        return cls(status, b"", [("Location", location)])

    @classmethod
    def not_found(cls):
        return cls.text("not found\n", 404)

    @classmethod
    def stalled(cls, seconds: float = DEFAULT_STALL_SECONDS):
        """Accept the request and never send a reply."""
        return cls(stall=True, stall_seconds=seconds)

    @classmethod
    def stalled_body(cls, value, sent_bytes: int = 1, seconds: float = DEFAULT_STALL_SECONDS):
        """Send the status, the headers and `sent_bytes` of the JSON body, then nothing more."""
        response = cls.json(value)
        response.stall_after_body_bytes = sent_bytes
        response.stall_seconds = seconds
        return response


Answer = Union[Response, Callable[[Request], Optional[Response]]]


class RawExchange:
    """A request handed to a raw route before its body is read: the route reads the body off
    `rfile` itself (so it sees the framing and a cut-off), answers on `wfile`, and adds the
    request to the server's record with `record(body)`."""

    def __init__(self, handler, standin, host: str, path: str, query: str):
        self.method = handler.command
        self.target = handler.path
        self.host, self.path, self.query = host, path, query
        self.headers = list(handler.headers.items())
        self.rfile, self.wfile = handler.rfile, handler.wfile
        self.stopped = standin._stopped
        self._handler = handler
        self._standin = standin

    def header(self, name: str) -> Optional[str]:
        lower = name.lower()
        return next((value for key, value in self.headers if key.lower() == lower), None)

    def record(self, body: bytes) -> Request:
        return self._standin._record(self.host, self.method, self.target, self.path, self.query,
                                     self.headers, body)

    def answer(self, response: "Response") -> None:
        """Send a scripted answer, as a route's answer would be sent."""
        self._handler._write(self._standin, response)

    def close_after(self) -> None:
        """End the connection once the route returns."""
        self._handler.close_connection = True


class Site:
    """The routes of one host name."""

    def __init__(self, host: str, certificate: Optional[ServerCertificate] = None):
        self.host = host.lower()
        self.certificate = certificate   # None: the server's default certificate
        self.fallback: Optional[Answer] = None
        self._routes = {}
        self._raw_routes = {}
        self._lock = threading.Lock()

    def raw_route(self, prefix: str, handler: Callable[[RawExchange], None]) -> None:
        """Requests whose path starts with `prefix` go to `handler` before their body is read."""
        with self._lock:
            self._raw_routes[prefix] = handler

    def raw_handler(self, path: str) -> Optional[Callable[[RawExchange], None]]:
        with self._lock:
            return next((h for prefix, h in self._raw_routes.items() if path.startswith(prefix)), None)

    def route(self, path: str, *answers: Answer) -> None:
        """Answer requests for `path` (exact, without query). With several answers each
        request takes the next one and the last one keeps answering."""
        if not answers:
            raise ValueError("route needs at least one answer")
        with self._lock:
            self._routes[path] = list(answers)

    def unroute(self, path: str) -> None:
        with self._lock:
            self._routes.pop(path, None)

    def respond(self, request: Request) -> Response:
        with self._lock:
            queue = self._routes.get(request.path)
            answer = (queue.pop(0) if len(queue) > 1 else queue[0]) if queue else self.fallback
        if answer is None:
            return Response.not_found()
        if callable(answer):
            answer = answer(request)
        return answer if answer is not None else Response.not_found()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ToviStandIn/1"
    timeout = IDLE_TIMEOUT
    # The head and the body go out in separate writes; with Nagle the body would wait for
    # the client's delayed ACK (40 ms on loopback), a stall no real server has.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):  # the request log is the record, not stderr
        pass

    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size_line = self.rfile.readline(1024)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline(8)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _serve(self):
        standin: StandInServer = self.server.standin
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0].lower()
        path, _, query = self.path.partition("?")
        site = standin.sites.get(host)
        raw = site.raw_handler(path) if site else None
        if raw is not None:
            raw(RawExchange(self, standin, host, path, query))
            return
        body = self._read_body()
        request = standin._record(host, self.command, self.path, path, query,
                                  list(self.headers.items()), body)
        if path.startswith(REPORT_PREFIX) and self.command == "POST":
            response = Response(204, b"", [("Access-Control-Allow-Origin", "*")])
        else:
            response = site.respond(request) if site else Response.text(f"no stand-in for {host}\n", 421)
        self._write(standin, response)

    def _write(self, standin, response: Response):
        if response.delay and standin._stopped.wait(response.delay):
            self.close_connection = True
            return
        if response.stall:
            standin._stopped.wait(response.stall_seconds)
            self.close_connection = True
            return
        self.send_response(response.status)
        names = {name.lower() for name, _ in response.headers}
        for name, value in response.headers:
            self.send_header(name, value)
        if not response.content_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif "content-length" not in names:
            self.send_header("Content-Length", str(len(response.body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if response.stall_after_body_bytes is not None:
            self.wfile.write(response.body[:response.stall_after_body_bytes])
            self.wfile.flush()
            standin._stopped.wait(response.stall_seconds)
            self.close_connection = True
            return
        if response.chunk_bytes:
            for start in range(0, len(response.body), response.chunk_bytes):
                if start and standin._stopped.wait(response.chunk_interval):
                    self.close_connection = True
                    return
                self.wfile.write(response.body[start:start + response.chunk_bytes])
                self.wfile.flush()
            return
        self.wfile.write(response.body)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve


class _HTTPSServer(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, standin):
        self.standin = standin
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        request.settimeout(HANDSHAKE_TIMEOUT)
        try:
            conn = self.standin._tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.standin._record_tls_failure(client_address, error)
            return
        self.standin._track(conn, True)
        try:
            self.RequestHandlerClass(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass  # the client went away mid-request; what arrived is recorded
        finally:
            self.standin._track(conn, False)
            try:
                conn.close()
            except OSError:
                pass


class StandInServer:
    """The HTTPS server. `certificate` is the default one; a site may bring its own."""

    def __init__(self, certificate: ServerCertificate, address=("127.0.0.1", 443)):
        self.address = address
        self.certificate = certificate
        self.sites = {}
        self.tls_failures = []
        self._requests = []
        self._cond = threading.Condition()
        self._stopped = threading.Event()
        self._connections = set()
        self._contexts = {}
        self._tls_context = self._context_for(certificate)
        self._tls_context.sni_callback = self._pick_certificate
        self._httpd = None
        self._thread = None

    # --- sites -------------------------------------------------------------------------------

    def add_site(self, site: Site) -> Site:
        self.sites[site.host] = site
        return site

    def site(self, host: str) -> Site:
        """The site for `host`, made empty on first use."""
        host = host.lower()
        return self.sites.get(host) or self.add_site(Site(host))

    def _context_for(self, certificate: ServerCertificate) -> ssl.SSLContext:
        key = (certificate.cert_file, certificate.key_file)
        if key not in self._contexts:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(certificate.cert_file, certificate.key_file)
            ctx.set_alpn_protocols(["http/1.1"])
            self._contexts[key] = ctx
        return self._contexts[key]

    def _pick_certificate(self, sslsock, server_name, _ctx):
        site = self.sites.get((server_name or "").lower())
        if site is not None and site.certificate is not None:
            sslsock.context = self._context_for(site.certificate)
        return None

    # --- life --------------------------------------------------------------------------------

    def start(self) -> "StandInServer":
        self._httpd = _HTTPSServer(self.address, self)
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="standin", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._httpd is None:
            return
        self._stopped.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        with self._cond:
            open_connections = list(self._connections)
        for conn in open_connections:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=5)
        self._httpd = None

    def _track(self, conn, add: bool) -> None:
        with self._cond:
            (self._connections.add if add else self._connections.discard)(conn)

    # --- the record --------------------------------------------------------------------------

    def _record(self, host, method, target, path, query, headers, body) -> Request:
        with self._cond:
            request = Request(len(self._requests), time.monotonic(), host, method, target, path,
                              query, headers, body)
            self._requests.append(request)
            self._cond.notify_all()
            return request

    def _record_tls_failure(self, client_address, error) -> None:
        with self._cond:
            self.tls_failures.append((time.monotonic(), client_address, str(error)))
            self._cond.notify_all()

    def requests(self, **match) -> list:
        """Recorded requests so far, filtered like `wait_for_request`."""
        with self._cond:
            return [r for r in self._requests if _matches(r, **match)]

    def last_document(self, host=None) -> Optional[Request]:
        """The latest top-level page load: what the window shows, as far as the server can tell."""
        documents = self.requests(host=host, where=Request.is_document)
        return documents[-1] if documents else None

    def mark(self) -> int:
        """A position in the record: pass it as `since` to wait only for later requests."""
        with self._cond:
            return len(self._requests)

    def wait_for_request(self, timeout: float = 15.0, **match) -> Request:
        """The first request (from `since`, default 0) that matches; AssertionError after `timeout`.

        match: host, method, path, since, where (a predicate on the Request)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for request in self._requests[match.get("since", 0):]:
                    if _matches(request, **match):
                        return request
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no request matching {match} within {timeout} s; seen: "
                                         + (", ".join(map(str, self._requests)) or "none"))
                self._cond.wait(left)

    def wait_report(self, name: str, timeout: float = 15.0, since: int = 0):
        """The JSON body a page posted to /__rig/report/<name>."""
        return self.wait_for_request(timeout, method="POST", path=REPORT_PREFIX + name, since=since).json()

    def wait_tls_failure(self, timeout: float = 15.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self.tls_failures:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no TLS handshake failure within {timeout} s")
                self._cond.wait(left)
            return self.tls_failures[0]


def _matches(request: Request, host=None, method=None, path=None, since=0, where=None) -> bool:
    return (request.index >= since
            and (host is None or request.host == host.lower())
            and (method is None or request.method == method)
            and (path is None or request.path == path)
            and (where is None or where(request)))
