#!/usr/bin/env python3
"""A scripted HTTPS server for the unit tests of the HTTP client and the handshake.

Listens on 127.0.0.1 (a free port, printed as "PORT <n>" on stdout). For every request
it re-reads the script file, a JSON object mapping a path to the answer:

  {"status": 200, "headers": {"Content-Type": "application/json"}, "body": "...",
   "delay_headers": 0.0,       # seconds before anything is sent
   "body_split": 0,            # send the first n body bytes, then wait ...
   "delay_body": 0.0}          # ... this long before the rest

Paths missing from the script get 404. Every request is appended to the log file as
one JSON line: {"method", "path", "headers", "body"}.
"""
import argparse
import http.server
import json
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()


def make_handler(script_path, log_path):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with LOG_LOCK, open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", "replace"),
                }) + "\n")
            try:
                with open(script_path, encoding="utf-8") as f:
                    script = json.load(f)
            except (OSError, ValueError):
                script = {}
            answer = script.get(self.path.split("?", 1)[0])
            if answer is None:
                answer = {"status": 404, "body": "not scripted"}
            time.sleep(float(answer.get("delay_headers", 0)))
            payload = answer.get("body", "").encode("utf-8")
            self.send_response(int(answer.get("status", 200)))
            for name, value in answer.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            split = int(answer.get("body_split", 0))
            if split:
                self.wfile.write(payload[:split])
                self.wfile.flush()
                time.sleep(float(answer.get("delay_body", 0)))
                payload = payload[split:]
            self.wfile.write(payload)
            self.wfile.flush()

        def handle_one_request(self):
            try:
                super().handle_one_request()
            except OSError:  # the client went away or failed the TLS handshake
                self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(args.script, args.log))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # The TLS handshake happens on the connection's own thread, so a client that
    # stalls or gives up in the handshake holds up nobody else.
    server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
