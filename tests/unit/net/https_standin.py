#!/usr/bin/env python3
"""A scripted HTTPS server for the unit tests of the HTTP client and the handshake.

Listens on 127.0.0.1 (a free port, printed as "PORT <n>" on stdout). For every request
it re-reads the script file, a JSON object mapping a path to the answer:

  {"status": 200, "headers": {"Content-Type": "application/json"}, "body": "...",
   "delay_headers": 0.0,       # seconds before anything is sent
   "body_split": 0,            # send the first n body bytes, then wait ...
   "delay_body": 0.0,          # ... this long before the rest
   "close": false,             # close the connection after the reply (no Connection header)
   "drop": false,              # close the connection without any reply
   "body_file": "/path"}       # the body is this file's bytes, read once (in place of "body")

An answer may also be a list of answers: each request for the path takes the next one and
the last one keeps answering; or {"cycle": [answers]}, taken in turn over and over (both
counted afresh whenever the script changes).

The key "__connections" holds the way each new connection is served, in order of arrival
(the last one repeating, counted afresh whenever the script changes): "tls", or "silent":
accepted, then never a byte of TLS until the client gives up.

Paths missing from the script get 404. Every request is appended to the log file as
one JSON line: {"method", "path", "headers", "body", "connection"}, where connection numbers
the connections in the order they were accepted.
"""
import argparse
import http.server
import itertools
import json
import os
import select
import ssl
import sys
import threading
import time

LOG_LOCK = threading.Lock()
SEQUENCE_LOCK = threading.Lock()
SEQUENCE = {"script": None, "counts": {}}
CONNECTIONS = itertools.count(1)
SILENT_SECONDS = 60


def take_answer(script_text, path, answer):
    """The answer for this request when `answer` is a list (the next one, the last repeating)
    or a cycle (the next one, round and round)."""
    cycle = isinstance(answer, dict) and isinstance(answer.get("cycle"), list)
    if not isinstance(answer, list) and not cycle:
        return answer
    answers = answer["cycle"] if cycle else answer
    if not answers:
        return None
    with SEQUENCE_LOCK:
        if SEQUENCE["script"] != script_text:
            SEQUENCE["script"] = script_text
            SEQUENCE["counts"] = {}
        index = SEQUENCE["counts"].get(path, 0)
        SEQUENCE["counts"][path] = index + 1
    return answers[index % len(answers)] if cycle else answers[min(index, len(answers) - 1)]


def read_script(script_path):
    try:
        with open(script_path, encoding="utf-8") as f:
            script_text = f.read()
        return script_text, json.loads(script_text)
    except (OSError, ValueError):
        return "", {}


def hold_silently(sock):
    """Takes what the client sends (its TLS hello) without answering, until it closes."""
    fd = sock.fileno()
    deadline = time.monotonic() + SILENT_SECONDS
    while (left := deadline - time.monotonic()) > 0:
        readable, _, _ = select.select([fd], [], [], left)
        if readable and not os.read(fd, 4096):
            return


FILES = {}


def file_bytes(path):
    """A file's bytes, read once: a large body read afresh for every request would make the
    server, not the client, what a benchmark measures."""
    if path not in FILES:
        with open(path, "rb") as f:
            FILES[path] = f.read()
    return FILES[path]


def make_handler(script_path, log_path):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Head and body are separate writes: without this the body waits for the client's
        # delayed ACK (40 ms on loopback).
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def handle(self):
            # The listening socket is wrapped without a handshake on accept: it happens on
            # this connection's first read, so a silent connection never starts one.
            self.connection_number = next(CONNECTIONS)
            script_text, script = read_script(script_path)
            if take_answer(script_text, "__connections", script.get("__connections")) == "silent":
                hold_silently(self.request)
                return
            super().handle()

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with LOG_LOCK, open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps({
                    "time": time.time(),
                    "method": self.command,
                    "path": self.path,
                    "headers": [[k, v] for k, v in self.headers.items()],
                    "body": body.decode("utf-8", "replace"),
                    "connection": self.connection_number,
                }) + "\n")
            script_text, script = read_script(script_path)
            path = self.path.split("?", 1)[0]
            answer = take_answer(script_text, path, script.get(path))
            if answer is None:
                answer = {"status": 404, "body": "not scripted"}
            if answer.get("drop"):
                self.close_connection = True
                return
            time.sleep(float(answer.get("delay_headers", 0)))
            if "body_file" in answer:
                payload = file_bytes(answer["body_file"])
            else:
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
            if answer.get("close"):
                self.close_connection = True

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
