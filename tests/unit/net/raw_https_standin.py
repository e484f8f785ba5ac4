#!/usr/bin/env python3
"""A scripted HTTPS server that reads requests off the raw stream, for the async client's tests.

Same command line and script file as https_standin.py, but every request is read by
tests/support/raw_http, so the log shows how its body was framed, when each chunk arrived
and whether the body ended with its terminating chunk. A path's answer is an object, or a
list of objects used one per request (the last one repeats):

  {"status": 200, "headers": {...}, "body": "...",
   "delay": 0.0,               # seconds before answering
   "answer": "after_body"}     # or "before_body" (answer as soon as the headers are in,
                               # then read the body), "never" (read the body, then hold
                               # the connection), "close" (close at once after the headers)

Every request is appended to the log file as one JSON line: {"method", "path", "headers",
"head_time", and the body record of raw_http: "framing", "chunks", "body", "complete",
"end", "ended_at"}.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import raw_http  # noqa: E402

LOCK = threading.Lock()
COUNTS = {}


def answer_for(script_path, path):
    try:
        with open(script_path, encoding="utf-8") as f:
            script = json.load(f)
    except (OSError, ValueError):
        script = {}
    answer = script.get(path)
    if answer is None:
        return {"status": 404, "body": "not scripted"}
    if isinstance(answer, list):
        with LOCK:
            n = COUNTS.get(path, 0)
            COUNTS[path] = n + 1
        return answer[min(n, len(answer) - 1)]
    return answer


def send_answer(wfile, answer):
    time.sleep(float(answer.get("delay", 0)))
    payload = answer.get("body", "").encode("utf-8")
    lines = [f"HTTP/1.1 {int(answer.get('status', 200))} Scripted"]
    for name, value in answer.get("headers", {}).items():
        lines.append(f"{name}: {value}")
    lines.append(f"Content-Length: {len(payload)}")
    wfile.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + payload)
    wfile.flush()


def serve(conn, script_path, log_path):
    rfile = conn.makefile("rb")
    wfile = conn.makefile("wb")
    try:
        while True:
            head = raw_http.read_head(rfile)
            if head is None:
                return
            answer = answer_for(script_path, head.path)
            mode = answer.get("answer", "after_body")
            if mode == "close":
                body = raw_http.Body(end="not-read")
            else:
                if mode == "before_body":
                    send_answer(wfile, answer)
                body = raw_http.read_body(rfile, head)
            record = {"method": head.method, "path": head.path, "headers": [[k, v] for k, v in head.headers],
                      "head_time": head.time}
            record.update(body.as_json())
            with LOCK, open(log_path, "a", encoding="utf-8") as log:
                log.write(json.dumps(record) + "\n")
            if mode == "close" or not body.complete:
                return
            if mode == "never":
                time.sleep(60)
                return
            if mode == "after_body":
                send_answer(wfile, answer)
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["http/1.1"])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(f"PORT {listener.getsockname()[1]}", flush=True)

    def handshake_and_serve(sock):
        # The handshake's last flight and the replies are small writes that Nagle would hold
        # for the client's delayed ACK (40 ms on loopback).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(30)
        try:
            conn = context.wrap_socket(sock, server_side=True)
        except (ssl.SSLError, OSError):
            sock.close()
            return
        conn.settimeout(70)
        serve(conn, args.script, args.log)

    while True:
        sock, _ = listener.accept()
        threading.Thread(target=handshake_and_serve, args=(sock,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
