#!/usr/bin/python3
"""Steady load on the talomer Service for deploy/rolling-update.sh, counting every request.

Three kinds of clients, each a few threads, each paced, each over raw sockets so that
nothing is retried or hidden:
  keep-alive   GET / on one persistent HTTP/1.1 connection, reconnecting only when an
               answer announces "connection: close" (as HTTP/1.1 lets a client do);
  per-request  GET / on a new connection each time, with "Connection: close";
  upload       POST /formular with a 1 MB multipart form (the landing page's form with
               a file), on a persistent connection like the keep-alive clients.
An answer counts when its status, its content-length and its body length are what the
service sends (200, the 1933-byte page or the 269-byte JSON). Anything else is a failure
with its reason: refused, closed or reset before the answer (on a new connection, or on a
reused one whose previous answer did not announce close), an answer cut short, a wrong
status or length, a timeout.

Runs until SIGTERM or SIGINT (each client finishes the request it is on) or --max-seconds,
then prints the counts per kind and the failures by reason, and writes them as JSON to
--json. Exit status: 0 when every request was answered, 1 when any failed, 2 when a kind
sent nothing.
"""
import argparse
import json
import os
import signal
import socket
import threading
import time

PAGE_BYTES = 1933
JSON_BYTES = 269
TIMEOUT = 10.0  # seconds for connecting and for each read or write


class Failure(Exception):
    pass


def read_answer(sock, buf):
    """Reads one answer; returns (status, headers, body_len, rest). Raises Failure."""
    got_any = bool(buf)
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise Failure("answer cut short" if got_any else "closed before the answer")
        got_any = True
        buf += chunk
        if len(buf) > 65536:
            raise Failure("answer head too long")
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/1."):
        raise Failure("not an HTTP answer")
    status = int(parts[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip().lower()
    if "content-length" not in headers:
        raise Failure("answer without content-length")
    length = int(headers["content-length"])
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise Failure("answer cut short")
        rest += chunk
    return status, headers, length, rest[length:]


class Client(threading.Thread):
    def __init__(self, kind, target, pause, stop, stats, lock):
        super().__init__(daemon=True)
        self.kind, self.target, self.pause = kind, target, pause
        self.stop, self.stats, self.lock = stop, stats, lock
        self.sock = None
        self.reused = False  # the connection has carried an answer already

    def count(self, key, reason=None, ms=None):
        with self.lock:
            s = self.stats[self.kind]
            s[key] += 1
            if reason:
                s["reasons"][reason] = s["reasons"].get(reason, 0) + 1
            if ms is not None:
                s["max_ms"] = max(s["max_ms"], ms)

    def connect(self):
        sock = socket.create_connection(self.target, timeout=TIMEOUT)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.count("connections")
        self.sock, self.reused = sock, False

    def drop(self):
        if self.sock:
            self.sock.close()
        self.sock, self.reused = None, False

    def request(self):
        """One request on self.sock; returns the expected (status, length) of the answer."""
        raise NotImplementedError

    def keeps_connection(self):
        return True

    def run(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            self.count("sent")
            where = "on a new connection"
            try:
                if self.sock is None:
                    try:
                        self.connect()
                    except ConnectionRefusedError:
                        raise Failure("connection refused")
                    except socket.timeout:
                        raise Failure("connect timed out")
                elif self.reused:
                    where = "on a reused connection whose last answer did not announce close"
                expected = self.request()
                status, headers, length, rest = read_answer(self.sock, b"")
                if (status, length) != expected:
                    raise Failure(f"answer {status} with {length} bytes, expected {expected[0]} with {expected[1]}")
                if rest:
                    raise Failure("bytes after the answer")
                self.count("answered", ms=int((time.monotonic() - t0) * 1000))
                if headers.get("connection") == "close":
                    self.count("close_announced")
                if headers.get("connection") == "close" or not self.keeps_connection():
                    self.drop()
                else:
                    self.reused = True
            except Failure as f:
                reason = str(f)
                if reason.startswith(("closed before", "reset before")):
                    reason += " " + where
                self.count("failed", reason)
                self.drop()
            except (ConnectionResetError, BrokenPipeError) as e:
                self.count("failed", f"{type(e).__name__} {where}")
                self.drop()
            except socket.timeout:
                self.count("failed", f"no answer within {TIMEOUT:.0f} s {where}")
                self.drop()
            except OSError as e:
                self.count("failed", f"{type(e).__name__}: {e.strerror or e} {where}")
                self.drop()
            self.stop.wait(self.pause)
        self.drop()


class KeepAlive(Client):
    def request(self):
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: talomer\r\nUser-Agent: rolling-load\r\n\r\n")
        return 200, PAGE_BYTES


class PerRequest(Client):
    def keeps_connection(self):
        return False

    def request(self):
        self.sock.sendall(b"GET / HTTP/1.1\r\nHost: talomer\r\nUser-Agent: rolling-load\r\n"
                          b"Connection: close\r\n\r\n")
        return 200, PAGE_BYTES


class Upload(Client):
    BOUNDARY = b"----rolling-load-7d3f9a"

    def __init__(self, *args, size):
        super().__init__(*args)
        b = self.BOUNDARY
        file_bytes = bytes(range(256)) * (size // 256)
        self.body = (b"--" + b + b'\r\nContent-Disposition: form-data; name="municipio"\r\n\r\nTunja\r\n'
                     b"--" + b + b'\r\nContent-Disposition: form-data; name="anexo"; filename="anexo.bin"\r\n'
                     b"Content-Type: application/octet-stream\r\n\r\n" + file_bytes + b"\r\n--" + b + b"--\r\n")
        self.head = (b"POST /formular HTTP/1.1\r\nHost: talomer\r\nUser-Agent: rolling-load\r\n"
                     b"Content-Type: multipart/form-data; boundary=" + b + b"\r\n"
                     b"Content-Length: " + str(len(self.body)).encode() + b"\r\n\r\n")

    def request(self):
        try:
            self.sock.sendall(self.head + self.body)
        except (ConnectionResetError, BrokenPipeError) as e:
            # The answer may be here already (the service answers without reading the
            # form): it decides, and a reset before it is the failure.
            self.sock.settimeout(1.0)
            try:
                status, headers, length, rest = read_answer(self.sock, b"")
            except (Failure, OSError):
                raise Failure(f"reset before the answer ({type(e).__name__} while sending)")
            self.sock.settimeout(TIMEOUT)
            raise Failure(f"answer {status} arrived, then the upload was reset ({type(e).__name__})")
        return 200, JSON_BYTES


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--target", default="127.0.0.1:80")
    ap.add_argument("--keepalive", type=int, default=4)
    ap.add_argument("--per-request", type=int, default=4)
    ap.add_argument("--uploads", type=int, default=2)
    ap.add_argument("--upload-bytes", type=int, default=1 << 20)
    ap.add_argument("--max-seconds", type=float, default=900)
    ap.add_argument("--json")
    args = ap.parse_args()
    host, port = args.target.rsplit(":", 1)
    target = (host, int(port))

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    lock = threading.Lock()
    kinds = {"keep-alive GET /": (KeepAlive, args.keepalive, 0.02, {}),
             "per-request GET /": (PerRequest, args.per_request, 0.04, {}),
             "upload 1 MB POST /formular": (Upload, args.uploads, 0.25, {"size": args.upload_bytes})}
    stats = {k: {"sent": 0, "answered": 0, "failed": 0, "connections": 0, "close_announced": 0,
                 "max_ms": 0, "reasons": {}} for k in kinds}
    clients = [cls(kind, target, pause, stop, stats, lock, **extra)
               for kind, (cls, n, pause, extra) in kinds.items() for _ in range(n)]
    t0 = time.monotonic()
    for c in clients:
        c.start()
    print(f"load: {len(clients)} clients on {args.target} (pid {os.getpid()})", flush=True)
    stop.wait(args.max_seconds)
    stop.set()
    for c in clients:
        c.join()
    seconds = time.monotonic() - t0

    print(f"load: {seconds:.1f} s")
    print(f"  {'kind':<28}{'sent':>8}{'answered':>10}{'failed':>8}{'conns':>8}{'close said':>12}{'max ms':>8}")
    for kind, s in stats.items():
        print(f"  {kind:<28}{s['sent']:>8}{s['answered']:>10}{s['failed']:>8}{s['connections']:>8}"
              f"{s['close_announced']:>12}{s['max_ms']:>8}")
    for kind, s in stats.items():
        for reason, n in sorted(s["reasons"].items(), key=lambda r: -r[1]):
            print(f"  failed: {kind}: {n} x {reason}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"seconds": round(seconds, 1), "kinds": stats}, f, indent=1)
    if any(s["sent"] == 0 for s in stats.values()):
        return 2
    return 1 if any(s["failed"] or s["sent"] != s["answered"] for s in stats.values()) else 0


if __name__ == "__main__":
    raise SystemExit(main())
