"""The window probe: the real framework, GTK backend, configuration and grants, serving test
pages from the local asset origin. Pages log `REPORT <json>` console lines."""

import json
import os
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PROBE_NAME = "window_probe"


def probe_path(settings) -> str:
    return os.path.join(settings.binary_dir, "tests", "e2e", "framework", PROBE_NAME)


def page_body(settings, path: str) -> bytes:
    return subprocess.run([probe_path(settings), "--print", path], check=True, capture_output=True, timeout=20).stdout


def reports(program) -> list:
    # WebKit's web process writes the page console to its standard error.
    out = []
    for line in (program.stderr() + "\n" + program.stdout()).splitlines():
        marker = line.find("CONSOLE LOG REPORT ")
        if marker >= 0:
            out.append(json.loads(line[marker + len("CONSOLE LOG REPORT "):]))
    return out


def wait_reports(program, count: int, timeout: float = 30.0) -> list:
    deadline = time.monotonic() + timeout
    while True:
        found = reports(program)
        if len(found) >= count:
            return found
        if not program.running() or time.monotonic() >= deadline:
            raise AssertionError(f"{len(found)} of {count} reports; stdout:\n{program.stdout()[-4000:]}\n"
                                 f"stderr:\n{program.stderr()[-3000:]}")
        time.sleep(0.1)


class PlainHttpServer:
    """Plain http on 127.0.0.1 (inside the test's network namespace): fixed files by path."""

    def __init__(self, files: dict, port: int = 8089):
        self.files = files
        self.requests = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            disable_nagle_algorithm = True  # no delayed-ACK stall between head and body

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                outer.requests.append(self.path)
                body = outer.files.get(path)
                if body is None:
                    self.send_response(404)
                    self.end_headers()
                    return
                content_type = "text/html" if path.endswith(".html") else "text/javascript"
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.base = f"http://127.0.0.1:{port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
