#!/usr/bin/env python3
"""Abusive-client scenarios against a running talomer, at scale.

Started by bench/abuse.sh inside a private network namespace (loopback up,
descriptor limit raised); not meant to be run directly. Only the standard
library is used.

Each scenario gets a fresh server in a fresh working directory, so held
connections and memory of one scenario never leak into the next. While a
scenario runs, a sampler reads the server's VmRSS, its open sockets and
/proc/net/sockstat, and a separate probe process times a normal client (a
GET / on a fresh connection every ABUSE_PROBE_INTERVAL seconds). Every phase
has a hard time bound; at its end the clients close everything, the server
gets SIGTERM (SIGKILL if it outlives the stop grace), and the next one starts.

Usage: abuse.py [--quick] path/to/talomer
       abuse.py --probe OUTFILE INTERVAL TIMEOUT      (internal)
"""

import asyncio
import ctypes
import errno
import hashlib
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
PORT = 8080  # the service always listens here
PORT_HEX = ":%04X" % PORT

REQ_GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
REQ_POST = b"POST /formular HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"
PARTIAL_HEAD = b"GET / HTTP/1.1\r\nX-a: "
# Stays below the server's 128 KiB head limit (131072 bytes), which would
# end the connection with 431 at once instead of stalling it.
BIG_PARTIAL_HEAD_BYTES = 130000
CHUNKED_HEAD = b"POST /formular HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
CHUNK_SIZE_LINE = b"ffffffffffff\r\n"
# A pipelining client that reads slowly writes about 60 KB of GET / at once
# (2,222 requests, some 4.7 MB of answers) and then takes its answers a few
# bytes at a time: the server always has answers waiting for it.
SLOW_PIPELINE = REQ_GET * (60000 // len(REQ_GET))


def log(*args):
    print("abuse:", *args, file=sys.stderr, flush=True)


def env_num(name, default, kind=int):
    v = os.environ.get(name)
    return kind(v) if v not in (None, "") else default


class Config:
    def __init__(self, quick):
        q = quick
        self.quick = quick
        self.half_close_conns = env_num("ABUSE_HALF_CLOSE_CONNS", 50 if q else 1000)
        self.half_close_seconds = env_num("ABUSE_HALF_CLOSE_SECONDS", 7.0 if q else 12.0, float)
        self.half_close_cork = env_num("ABUSE_HALF_CLOSE_CORK", 1)
        self.stall_conns = env_num("ABUSE_STALL_CONNS", 100 if q else 5000)
        self.big_head_conns = env_num("ABUSE_BIG_HEAD_CONNS", 20 if q else 1000)
        self.chunked_conns = env_num("ABUSE_CHUNKED_CONNS", 100 if q else 5000)
        self.noread_conns = env_num("ABUSE_NOREAD_CONNS", 20 if q else 1000)
        self.stall_seconds = env_num("ABUSE_STALL_SECONDS", 8.0 if q else 80.0, float)
        self.noread_block_wait = env_num("ABUSE_NOREAD_BLOCK_WAIT", 2.0, float)
        self.noread_client_buf = env_num("ABUSE_NOREAD_CLIENT_BUF", 65536)
        self.noread_wmem_max = env_num("ABUSE_NOREAD_WMEM_MAX", 262144)
        self.slow_conns = env_num("ABUSE_SLOW_PIPELINE_CONNS", 20 if q else 60)
        self.slow_seconds = env_num("ABUSE_SLOW_PIPELINE_SECONDS", 8.0 if q else 20.0, float)
        self.slow_rcvbuf = env_num("ABUSE_SLOW_RCVBUF", 4096)
        self.slow_read_bytes = env_num("ABUSE_SLOW_READ_BYTES", 2048)
        self.slow_read_interval = env_num("ABUSE_SLOW_READ_INTERVAL", 0.01, float)
        self.setup_seconds = env_num("ABUSE_SETUP_SECONDS", 60.0, float)
        self.sigterm_clients = env_num("ABUSE_SIGTERM_CLIENTS", 10 if q else 50)
        self.sigterm_warmup = env_num("ABUSE_SIGTERM_WARMUP", 2.0 if q else 3.0, float)
        self.sigterm_pause = env_num("ABUSE_SIGTERM_PAUSE", 0.01, float)
        self.stop_wait = env_num("ABUSE_STOP_WAIT", 45.0, float)
        self.probe_interval = env_num("ABUSE_PROBE_INTERVAL", 0.5, float)
        self.probe_timeout = env_num("ABUSE_PROBE_TIMEOUT", 5.0, float)
        self.sample_interval = env_num("ABUSE_SAMPLE_INTERVAL", 0.5, float)
        self.settle_seconds = env_num("ABUSE_SETTLE_SECONDS", 3.0, float)
        self.parallel_setup = env_num("ABUSE_PARALLEL_SETUP", 128)
        self.only = [s for s in os.environ.get("ABUSE_ONLY", "").split(",") if s]

    def describe(self):
        keys = [k for k in vars(self) if k not in ("quick", "only")]
        return " ".join("%s=%s" % (k, getattr(self, k)) for k in keys)


# ---------------------------------------------------------------- children

def _die_with_parent():
    # A child that outlives this script (killed by the time bound of the
    # wrapper, say) would keep the namespace's port and memory.
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


class Server:
    def __init__(self, binary):
        self.binary = binary
        self.dir = tempfile.mkdtemp(prefix="talomer-abuse.")
        self.out = open(os.path.join(self.dir, "stdout"), "wb")
        self.err = open(os.path.join(self.dir, "stderr"), "wb")
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.pid = self.proc.pid
        self.exit_status = None
        self.stop_seconds = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("talomer exited at start with status %s: %s" %
                                   (self.proc.returncode, self.stderr_text()))
            try:
                with socket.create_connection((HOST, PORT), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        self.kill()
        raise RuntimeError("talomer did not listen on %d within 10 s" % PORT)

    def stderr_text(self):
        self.err.flush()
        with open(os.path.join(self.dir, "stderr"), "rb") as f:
            return f.read().decode("utf-8", "replace").strip()

    def status_kib(self, field):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def socket_inodes(self):
        inodes = set()
        fd_dir = "/proc/%d/fd" % self.pid
        try:
            names = os.listdir(fd_dir)
        except OSError:
            return inodes
        for name in names:
            try:
                link = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        return inodes

    def scan_sockets(self):
        """Client ports of the connections whose socket the server still has
        open, and the bytes queued in those sockets (unacknowledged output
        plus unread input, as /proc/net/tcp counts them)."""
        inodes = self.socket_inodes()
        ports = set()
        queued = 0
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[1].endswith(PORT_HEX) and parts[3] != "0A" and parts[9] in inodes:
                    ports.add(int(parts[2].rsplit(":", 1)[1], 16))
                    tx, rx = parts[4].split(":")
                    queued += int(tx, 16) + int(rx, 16)
        return ports, queued

    def stop(self, wait):
        """SIGTERM, then SIGKILL after `wait` seconds; returns (status, seconds)."""
        if self.proc.poll() is None:
            t0 = time.monotonic()
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=wait)
                self.stop_seconds = time.monotonic() - t0
            except subprocess.TimeoutExpired:
                self.kill()
                self.stop_seconds = None
        self.exit_status = self.proc.returncode
        return self.exit_status, self.stop_seconds

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cleanup(self):
        self.kill()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def sockstat():
    """TCP line of /proc/net/sockstat: inuse, orphan, tw, alloc, mem (pages, machine-wide)."""
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    p = line.split()[1:]
                    return {p[i]: int(p[i + 1]) for i in range(0, len(p) - 1, 2)}
    except OSError:
        pass
    return {}


class Probe:
    """The normal client, in its own process so that the load's event loop
    and its interpreter lock do not show up in its latencies."""

    def __init__(self, cfg, workdir):
        self.path = os.path.join(workdir, "probe.txt")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--probe", self.path,
             str(cfg.probe_interval), str(cfg.probe_timeout)],
            stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        self.summary = None
        # Its first answer arrives before the load begins, so that every
        # phase, however short, has a baseline.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                if os.path.getsize(self.path) > 0:
                    break
            except OSError:
                pass
            time.sleep(0.02)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        ok, fails, reasons = [], 0, {}
        try:
            with open(self.path) as f:
                for line in f:
                    p = line.split()
                    if len(p) >= 3 and p[1] == "ok":
                        ok.append(float(p[2]))
                    elif len(p) >= 3 and p[1] == "fail":
                        fails += 1
                        reasons[p[2]] = reasons.get(p[2], 0) + 1
        except OSError:
            pass
        self.summary = (ok, fails, reasons)
        return self.summary


def probe_main(outfile, interval, timeout, port=PORT):
    """Times one normal client: a GET / on a fresh connection every
    `interval` seconds, each held to `timeout` in all; one line per probe.
    Shared by both abuse modes (the memory mode passes its server's port)."""
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    t_start = time.monotonic()
    nxt = t_start
    with open(outfile, "w", buffering=1) as out:
        while not stop:
            now = time.monotonic()
            if now < nxt:
                time.sleep(min(nxt - now, 0.05))
                continue
            nxt += interval
            if nxt < now:
                nxt = now + interval  # a slow answer does not make a burst of catch-up probes
            t0 = time.monotonic()
            try:
                with socket.create_connection((HOST, port), timeout=timeout) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    parser = AnswerParser()
                    answers = []
                    while not answers:
                        left = timeout - (time.monotonic() - t0)
                        if left <= 0:
                            raise socket.timeout()
                        s.settimeout(left)
                        data = s.recv(65536)
                        if not data:
                            raise ConnectionError(errno.ECONNRESET, "eof")
                        answers = parser.feed(data, time.monotonic())
                ms = (time.monotonic() - t0) * 1000
                if answers[0].status == 200:
                    out.write("%.3f ok %.3f\n" % (t0 - t_start, ms))
                else:
                    out.write("%.3f fail status-%d\n" % (t0 - t_start, answers[0].status))
            except socket.timeout:
                out.write("%.3f fail timeout\n" % (t0 - t_start))
            except ConnectionRefusedError:
                out.write("%.3f fail refused\n" % (t0 - t_start))
            except OSError as e:
                name = errno.errorcode.get(getattr(e, "errno", None) or 0, str(e) or "error")
                out.write("%.3f fail %s\n" % (t0 - t_start, name.replace(" ", "-")))


# ---------------------------------------------------------------- client side

class Answer:
    __slots__ = ("status", "t", "close")

    def __init__(self, status, t, close):
        self.status, self.t, self.close = status, t, close


class AnswerParser:
    """Splits the server's byte stream into answers (head + content-length body)."""

    def __init__(self):
        self.buf = bytearray()
        self.cur = None  # (status, body length, connection: close)

    def feed(self, data, now):
        self.buf += data
        done = []
        while True:
            if self.cur is None:
                i = self.buf.find(b"\r\n\r\n")
                if i < 0:
                    return done
                head = bytes(self.buf[:i]).decode("latin-1")
                del self.buf[:i + 4]
                lines = head.split("\r\n")
                try:
                    status = int(lines[0].split()[1])
                except (IndexError, ValueError):
                    status = 0
                fields = {}
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    fields[k.strip().lower()] = v.strip()
                if 100 <= status < 200:
                    continue
                self.cur = (status, int(fields.get("content-length", "0") or 0),
                            "close" in fields.get("connection", "").lower())
            if len(self.buf) < self.cur[1]:
                return done
            del self.buf[:self.cur[1]]
            done.append(Answer(self.cur[0], now, self.cur[2]))
            self.cur = None

    def partial(self):
        return bool(self.buf) or self.cur is not None


class Conn:
    __slots__ = ("sock", "port", "parser", "answers", "t_stall", "t_closed", "close_kind",
                 "t_released", "setup_error", "sent_bytes")

    def __init__(self):
        self.sock = None
        self.port = None
        self.parser = AnswerParser()
        self.answers = []
        self.t_stall = None     # when the abusive part began (last byte sent)
        self.t_closed = None    # when the client saw the server's FIN or RST
        self.close_kind = None
        self.t_released = None  # when the server's socket for it was seen closed
        self.setup_error = None
        self.sent_bytes = 0

    def closed_now(self, kind):
        if self.t_closed is None:
            self.t_closed = time.monotonic()
            self.close_kind = kind


async def open_conn(loop, c, bufsize=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    if bufsize:
        # Fixed client buffers: what the clients hold in the kernel is
        # their own cost, and on this shared machine it would otherwise
        # dwarf what the server holds.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, bufsize)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, bufsize)
    c.sock = s
    await loop.sock_connect(s, (HOST, PORT))
    c.port = s.getsockname()[1]


async def receive(loop, c):
    """One read: records the answers it completes, or the server's close."""
    try:
        data = await loop.sock_recv(c.sock, 65536)
    except ConnectionResetError:
        c.closed_now("rst")
        return
    if not data:
        c.closed_now("fin")
        return
    c.answers.extend(c.parser.feed(data, time.monotonic()))


async def read_answers(loop, c, count):
    """Reads until `count` answers in all have arrived (or the stream ends)."""
    while len(c.answers) < count and c.t_closed is None:
        await receive(loop, c)


async def watch(loop, c):
    """Reads everything the server sends until it closes."""
    try:
        while c.t_closed is None:
            await receive(loop, c)
    except OSError as e:
        c.closed_now(errno.errorcode.get(e.errno, "oserror"))


async def wait_writable(loop, sock, timeout):
    fut = loop.create_future()
    fd = sock.fileno()
    loop.add_writer(fd, lambda: fut.done() or fut.set_result(None))
    try:
        await asyncio.wait_for(fut, timeout)
        return True
    except asyncio.TimeoutError:
        return False
    finally:
        loop.remove_writer(fd)


def close_all(conns):
    for c in conns:
        if c.sock is not None:
            try:
                c.sock.close()
            except OSError:
                pass
            c.sock = None


async def bounded_setup(cfg, conns, setup_one):
    """Runs setup_one on every connection, a bounded number at a time, within
    ABUSE_SETUP_SECONDS; those not done by then count as setup failures."""
    sem = asyncio.Semaphore(cfg.parallel_setup)

    async def one(c):
        async with sem:
            try:
                await setup_one(c)
            except (OSError, asyncio.TimeoutError) as e:
                c.setup_error = errno.errorcode.get(getattr(e, "errno", None) or 0,
                                                    type(e).__name__)

    tasks = [asyncio.ensure_future(one(c)) for c in conns]
    _, pending = await asyncio.wait(tasks, timeout=cfg.setup_seconds)
    for t in pending:
        t.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    for c, t in zip(conns, tasks):
        if t in pending and c.setup_error is None:
            c.setup_error = "setup-timeout"


# ---------------------------------------------------------------- measuring

class Sampler:
    def __init__(self, server, cfg):
        self.server = server
        self.cfg = cfg
        self.conns = []
        self.rss_base = server.status_kib("VmRSS")
        self.rss_peak = self.rss_base or 0
        self.sock_base = sockstat()
        self.mem_peak = self.sock_base.get("mem", 0)
        self.held = set()
        self.queued = 0
        self.queued_peak = 0
        self.tracking = True  # off once the clients close their side at the phase's end
        self.task = None

    def sample(self):
        rss = self.server.status_kib("VmRSS")
        if rss is not None:
            self.rss_peak = max(self.rss_peak, rss)
        st = sockstat()
        self.mem_peak = max(self.mem_peak, st.get("mem", 0))
        if self.server.proc.poll() is None:
            now = time.monotonic()
            self.held, self.queued = self.server.scan_sockets()
            self.queued_peak = max(self.queued_peak, self.queued)
            if self.tracking:
                for c in self.conns:
                    if c.t_stall is not None and c.t_released is None and \
                            c.port not in self.held:
                        c.t_released = now
        return rss, st

    async def run(self):
        while True:
            self.sample()
            await asyncio.sleep(self.cfg.sample_interval)

    def start(self):
        self.task = asyncio.ensure_future(self.run())

    async def stop(self):
        if self.task:
            self.task.cancel()
            await asyncio.gather(self.task, return_exceptions=True)
        self.task = None


def fmt_s(values):
    if not values:
        return "-"
    return "%.2f/%.2f" % (statistics.median(values), max(values))


def kib_text(n):
    return "%.1f MiB" % (n / 1048576) if n >= 1048576 else "%.0f KiB" % (n / 1024)


def mib(kib):
    return "-" if kib is None else "%.1f" % (kib / 1024)


class Result:
    def __init__(self, name, conns):
        self.name = name
        self.conns = conns
        self.released = "-"
        self.release_s = "-"
        self.held_end = "-"
        self.rss = "-"
        self.probe = "-"
        self.notes = []
        self.details = []


def probe_text(summary):
    ok, fails, reasons = summary
    if not ok and not fails:
        return "-"
    lat = "%.1f/%.1f" % (statistics.median(ok), max(ok)) if ok else "-/-"
    text = "%s %d/%d" % (lat, fails, len(ok) + fails)
    return text


def probe_detail(summary):
    ok, fails, reasons = summary
    s = "probe: %d ok" % len(ok)
    if ok:
        q = sorted(ok)
        s += ", ms min %.1f median %.1f p90 %.1f max %.1f" % (
            q[0], statistics.median(q), q[min(len(q) - 1, int(len(q) * 0.9))], q[-1])
    if fails:
        s += "; %d failed (%s)" % (fails, ", ".join("%s %d" % kv for kv in sorted(reasons.items())))
    return s


def statuses(conns):
    counts = {}
    for c in conns:
        for a in c.answers:
            counts[a.status] = counts.get(a.status, 0) + 1
    return ", ".join("%d x%d" % (k, counts[k]) for k in sorted(counts)) or "none"


class Phase:
    """A fresh server, the sampler and the probe around one scenario."""

    def __init__(self, runner, name, conns):
        self.runner = runner
        self.cfg = runner.cfg
        self.result = Result(name, conns)
        self.server = None
        self.sampler = None
        self.probe = None

    async def __aenter__(self):
        log("== %s (%s connections)" % (self.result.name, self.result.conns))
        self.server = Server(self.runner.binary)
        self.sampler = Sampler(self.server, self.cfg)
        self.probe = Probe(self.cfg, self.server.dir)
        self.sampler.start()
        return self

    def stop_probe(self):
        if self.probe is not None and self.probe.summary is None:
            self.probe.stop()

    async def finish(self, conns, requests=0):
        """The phase's end: final sample, clients close, memory given back.
        With `requests`, delays count from the answer to the last complete
        request sent (an error answer the server adds later, a 408 to an
        unfinished head say, is part of the wait), else from the stall."""
        r = self.result
        sm = self.sampler
        await sm.stop()
        rss_end, st_end = sm.sample()
        sm.tracking = False
        held_end = len([c for c in conns if c.t_stall is not None and c.port in sm.held])
        queued_end = sm.queued
        self.stop_probe()
        close_all(conns)
        await asyncio.sleep(self.cfg.settle_seconds)
        rss_after, st_after = sm.sample()
        held_after = len(sm.held) if self.server.proc.poll() is None else 0
        queued_after = sm.queued

        stalled = [c for c in conns if c.t_stall is not None]
        failed = [c for c in conns if c.setup_error is not None]
        delays = []
        for c in stalled:
            if c.t_closed is None:
                continue
            start = c.t_stall
            if requests and len(c.answers) >= requests:
                start = max(start, c.answers[requests - 1].t)
            delays.append(c.t_closed - start)
        srv = [c.t_released - c.t_stall for c in stalled if c.t_released is not None]
        r.released = "%d/%d" % (len(delays), len(stalled))
        r.release_s = fmt_s(delays)
        r.held_end = str(held_end)
        r.rss = "%s/%s/%s/%s" % (mib(sm.rss_base), mib(sm.rss_peak), mib(rss_end), mib(rss_after))
        r.probe = probe_text(self.probe.summary)
        kinds = {}
        for c in stalled:
            kinds[c.close_kind or "open"] = kinds.get(c.close_kind or "open", 0) + 1
        r.details.append("client side: %s; answers: %s" % (
            ", ".join("%s %d" % kv for kv in sorted(kinds.items())), statuses(conns)))
        if delays:
            q = sorted(delays)
            r.details.append("close after stall s: min %.2f median %.2f p90 %.2f max %.2f" % (
                q[0], statistics.median(q), q[min(len(q) - 1, int(len(q) * 0.9))], q[-1]))
        r.details.append("server side: %d/%d sockets closed while watched (s after stall %s), "
                         "%d open at the end, %d open %.0f s after the clients closed theirs" % (
                             len(srv), len(stalled), fmt_s(srv), held_end, held_after,
                             self.cfg.settle_seconds))
        if failed:
            errs = {}
            for c in failed:
                errs[c.setup_error] = errs.get(c.setup_error, 0) + 1
            r.notes.append("%d setup failures" % len(failed))
            r.details.append("setup failures: " + ", ".join("%s %d" % kv for kv in errs.items()))
        hwm = self.server.status_kib("VmHWM")
        r.details.append("RSS MiB: base %s, peak %s (VmHWM %s), end %s, after close %s" % (
            mib(sm.rss_base), mib(sm.rss_peak), mib(hwm), mib(rss_end), mib(rss_after)))
        r.details.append(
            "bytes queued in the server's connection sockets (unread input + unacknowledged "
            "output): peak %s, end %s, after close %s" % (
                kib_text(sm.queued_peak), kib_text(queued_end), kib_text(queued_after)))
        r.details.append(
            "sockstat TCP (mem in pages, machine-wide): base inuse %s mem %s; peak mem %s; "
            "end inuse %s orphan %s mem %s; after close inuse %s tw %s mem %s" % (
                sm.sock_base.get("inuse"), sm.sock_base.get("mem"), sm.mem_peak,
                st_end.get("inuse"), st_end.get("orphan"), st_end.get("mem"),
                st_after.get("inuse"), st_after.get("tw"), st_after.get("mem")))
        r.details.append(probe_detail(self.probe.summary))
        return delays

    async def __aexit__(self, *exc):
        if self.sampler:
            await self.sampler.stop()
        self.stop_probe()
        if self.server:
            status, secs = self.server.stop(self.cfg.stop_wait)
            if self.result.name != "sigterm-busy":
                self.result.details.append("server stop: exit status %s after %s" % (
                    status, "%.2f s" % secs if secs is not None else "SIGKILL"))
            self.server.cleanup()
        self.runner.results.append(self.result)
        print_result(self.result)
        return False


def print_result(r):
    print("-- %s: %s connections; released %s; after stall s med/max %s; held at end %s; "
          "RSS MiB base/peak/end/after %s; probe ms med/max fail/n %s%s" % (
              r.name, r.conns, r.released, r.release_s, r.held_end, r.rss, r.probe,
              ("; " + "; ".join(r.notes)) if r.notes else ""), flush=True)
    for d in r.details:
        print("   " + d, flush=True)


# ---------------------------------------------------------------- scenarios

class Runner:
    def __init__(self, binary, cfg):
        self.binary = binary
        self.cfg = cfg
        self.results = []

    def wanted(self, name):
        return not self.cfg.only or any(name.startswith(o) for o in self.cfg.only)

    async def half_close(self, name, payload, requests, n):
        """All connections open, then each sends its bytes and its FIN in one burst."""
        if not self.wanted(name):
            return
        loop = asyncio.get_running_loop()
        cfg = self.cfg
        conns = [Conn() for _ in range(n)]
        async with Phase(self, name, n) as ph:
            t0 = time.monotonic()
            await bounded_setup(cfg, conns, lambda c: open_conn(loop, c))
            ph.result.details.append("connected in %.2f s" % (time.monotonic() - t0))
            ready = [c for c in conns if c.setup_error is None]
            ph.sampler.conns = ready
            for c in ready:
                try:
                    if cfg.half_close_cork:
                        # Held back until the FIN: request and FIN leave in
                        # one segment, so the server's read that gets the
                        # request also meets the end of the stream.
                        c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
                    c.sock.send(payload)
                    c.sock.shutdown(socket.SHUT_WR)
                    c.t_stall = time.monotonic()
                except OSError as e:
                    c.setup_error = errno.errorcode.get(e.errno, "oserror")
            tasks = [asyncio.ensure_future(watch(loop, c)) for c in ready if c.t_stall]
            t_burst = time.monotonic()
            await asyncio.wait(tasks, timeout=cfg.half_close_seconds)
            # Even when every connection closed at once, the probe gets a
            # few turns with the load's sockets still around.
            await asyncio.sleep(max(0.0, min(cfg.half_close_seconds, 2.0) -
                                    (time.monotonic() - t_burst)))
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            delays = await ph.finish(conns, requests=requests)
            within = len([d for d in delays if d <= 0.5])
            ph.result.notes.append("%d closed within 0.5 s of the answer to their last "
                                   "complete request" % within)
            short = len([c for c in ready if c.t_stall and len(c.answers) < requests])
            if short:
                ph.result.notes.append("%d got fewer than %d answers" % (short, requests))
            ph.result.details.append("answers: %s (phase %.0f s)" % (
                statuses(conns), cfg.half_close_seconds))

    async def stalled(self, name, n, setup_one, what):
        """Common shape of the stalled phases: set every connection up, then
        watch until ABUSE_STALL_SECONDS after the last one stalled."""
        if not self.wanted(name):
            return
        loop = asyncio.get_running_loop()
        cfg = self.cfg
        conns = [Conn() for _ in range(n)]
        async with Phase(self, name, n) as ph:
            ph.sampler.conns = conns
            watchers = []

            async def one(c):
                await setup_one(loop, c)
                if not what.startswith("never-reading"):
                    watchers.append(asyncio.ensure_future(watch(loop, c)))

            t0 = time.monotonic()
            await bounded_setup(cfg, conns, one)
            ph.result.details.append("set up in %.2f s (%s)" % (time.monotonic() - t0, what))
            await asyncio.sleep(cfg.stall_seconds)
            for t in watchers:
                t.cancel()
            await asyncio.gather(*watchers, return_exceptions=True)
            if what.startswith("never-reading"):
                # The client never reads, so it can see a reset at most:
                # the server's socket closing is what counts here.
                for c in conns:
                    if c.t_stall is not None and c.t_released is not None:
                        c.t_closed = c.t_released
                        c.close_kind = "server-closed"
                sent = [c.sent_bytes // len(REQ_GET) for c in conns if c.t_stall]
                if sent:
                    ph.result.details.append(
                        "requests written before the socket blocked: median %d, max %d" % (
                            statistics.median(sent), max(sent)))
            await ph.finish(conns)
            b = ph.sampler
            if what.startswith("never-reading"):
                ph.result.notes.append("sockstat mem pages base %s peak %s" % (
                    b.sock_base.get("mem"), b.mem_peak))
            if what.startswith("never-reading"):
                stalled_n = len([c for c in conns if c.t_stall is not None]) or 1
                ph.result.notes.append("server socket queues peak %s (%.0f KiB a connection)" % (
                    kib_text(b.queued_peak), b.queued_peak / 1024 / stalled_n))
            ph.result.notes.append("phase %.0f s after the last stall" % cfg.stall_seconds)

    async def stalled_head(self, name, n, pad):
        async def setup(loop, c):
            await open_conn(loop, c)
            await loop.sock_sendall(c.sock, REQ_GET)
            await asyncio.wait_for(read_answers(loop, c, 1), 10)
            if not c.answers:
                raise ConnectionError(errno.ECONNRESET, "closed before the first answer")
            await loop.sock_sendall(c.sock, PARTIAL_HEAD + b"a" * pad)
            c.t_stall = time.monotonic()

        await self.stalled(name, n, setup, "one answered GET, then %d bytes of a second head" % (
            len(PARTIAL_HEAD) + pad))

    async def stalled_chunked(self, name, n):
        body = CHUNK_SIZE_LINE + b"a" * 1000

        async def setup(loop, c):
            await open_conn(loop, c)
            await loop.sock_sendall(c.sock, CHUNKED_HEAD + body)
            c.t_stall = time.monotonic()

        await self.stalled(name, n, setup, "chunked POST head, chunk size 0xffffffffffff, "
                                           "1000 body bytes")

    async def never_reading(self, name, n):
        block_wait = self.cfg.noread_block_wait
        payload = REQ_GET * 512

        client_buf = self.cfg.noread_client_buf

        async def setup(loop, c):
            await open_conn(loop, c, client_buf)
            view = memoryview(payload)
            off = 0
            last = time.monotonic()
            while True:
                try:
                    k = c.sock.send(view[off:])
                    c.sent_bytes += k
                    off = (off + k) % len(payload)
                    last = time.monotonic()
                except BlockingIOError:
                    if not await wait_writable(loop, c.sock, block_wait):
                        break
            c.t_stall = last

        # The kernel grows a socket's send buffer up to tcp_wmem's maximum
        # (4 MiB by default), and the server's answers fill it: a thousand
        # such connections would push the machine's TCP memory, which is
        # shared with everything else running on it, past its limits. The
        # cap applies to this namespace and this phase only.
        wmem = "/proc/sys/net/ipv4/tcp_wmem"
        saved = None
        if self.cfg.noread_wmem_max > 0 and self.wanted(name):
            with open(wmem) as f:
                saved = f.read().split()
            with open(wmem, "w") as f:
                f.write("%s %s %d" % (saved[0], saved[1], self.cfg.noread_wmem_max))
        with open(wmem) as f:
            wmem_now = " ".join(f.read().split())
        try:
            await self.stalled(name, n, setup, "never-reading; tcp_wmem %s" % wmem_now)
        finally:
            if saved:
                with open(wmem, "w") as f:
                    f.write(" ".join(saved))

    async def slow_pipeline(self, name, n):
        """Each client writes its whole pipeline at once, then reads a few
        bytes on a clock through a small receive buffer. Nothing here should
        be released (the clients read); what counts is the server's memory
        while it always has answers waiting."""
        if not self.wanted(name):
            return
        loop = asyncio.get_running_loop()
        cfg = self.cfg
        conns = [Conn() for _ in range(n)]
        async with Phase(self, name, n) as ph:
            ph.sampler.conns = conns

            async def setup(c):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.setblocking(False)
                # Before connect, so that the window it offers is small from
                # the start; the send buffer takes the whole pipeline.
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, cfg.slow_rcvbuf)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, len(SLOW_PIPELINE))
                c.sock = s
                await loop.sock_connect(s, (HOST, PORT))
                c.port = s.getsockname()[1]
                await asyncio.wait_for(loop.sock_sendall(s, SLOW_PIPELINE), 10)
                c.sent_bytes = len(SLOW_PIPELINE)
                c.t_stall = time.monotonic()

            t0 = time.monotonic()
            await bounded_setup(cfg, conns, setup)
            ph.result.details.append("set up in %.2f s (%d pipelined GET / each, receive buffer "
                                     "%d, %d bytes read every %.0f ms)" % (
                                         time.monotonic() - t0, len(SLOW_PIPELINE) // len(REQ_GET),
                                         cfg.slow_rcvbuf, cfg.slow_read_bytes,
                                         cfg.slow_read_interval * 1000))
            readers = [c for c in conns if c.t_stall is not None]
            got = 0
            t_start = time.monotonic()
            end = t_start + cfg.slow_seconds
            due = t_start
            while True:
                now = time.monotonic()
                if now >= end:
                    break
                # A tick the loop was late for is made up by a few reads at
                # most, so that the pace stays near the rate without bursts.
                reads = min(5, 1 + int((now - due) / cfg.slow_read_interval))
                due += reads * cfg.slow_read_interval
                if due < now - cfg.slow_read_interval:
                    due = now
                for c in readers:
                    for _ in range(reads):
                        if c.t_closed is not None:
                            break
                        try:
                            data = c.sock.recv(cfg.slow_read_bytes)
                        except BlockingIOError:
                            break
                        except OSError as e:
                            c.closed_now(errno.errorcode.get(e.errno, "oserror"))
                            break
                        if not data:
                            c.closed_now("fin")
                            break
                        got += len(data)
                        c.answers.extend(c.parser.feed(data, now))
                await asyncio.sleep(max(0.0, min(due, end) - time.monotonic()))
            secs = time.monotonic() - t_start
            await ph.finish(conns)
            ph.result.notes.append("read %s in %.0f s, %.0f KiB/s a connection" % (
                kib_text(got), secs, got / 1024 / secs / max(1, len(readers))))
            ph.result.notes.append("answers %d of %d" % (
                sum(len(c.answers) for c in readers),
                len(readers) * (len(SLOW_PIPELINE) // len(REQ_GET))))

    async def sigterm_busy(self, name):
        if not self.wanted(name):
            return
        loop = asyncio.get_running_loop()
        cfg = self.cfg
        n = cfg.sigterm_clients
        st = {"sent": 0, "answered": 0, "lost": 0, "lost_partial": 0, "send_failed": 0,
              "refused": 0, "reconnects": 0, "close_answers": 0, "after_stop": 0,
              "after_stop_close": 0, "pending_at_end": 0, "connect_failed": 0}
        lost_kinds = {}
        t_stop = [None]
        done = [False]

        async def client(i):
            sock = None
            reqs = (REQ_GET, REQ_POST)
            k = i
            try:
                while not done[0]:
                    if sock is None:
                        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                        sock.setblocking(False)
                        try:
                            await loop.sock_connect(sock, (HOST, PORT))
                        except ConnectionRefusedError:
                            st["refused"] += 1
                            return  # the server no longer listens: this client is done
                        except OSError:
                            st["connect_failed"] += 1
                            return
                        parser = AnswerParser()
                    req = reqs[k % 2]
                    k += 1
                    try:
                        await loop.sock_sendall(sock, req)
                    except OSError:
                        st["send_failed"] += 1
                        sock.close()
                        sock = None
                        st["reconnects"] += 1
                        continue
                    st["sent"] += 1
                    answer = None
                    kind = None
                    try:
                        while answer is None:
                            data = await loop.sock_recv(sock, 65536)
                            if not data:
                                kind = "fin"
                                break
                            got = parser.feed(data, time.monotonic())
                            if got:
                                answer = got[0]
                    except ConnectionResetError:
                        kind = "rst"
                    except asyncio.CancelledError:
                        st["pending_at_end"] += 1
                        raise
                    if answer is None:
                        st["lost"] += 1
                        if parser.partial():
                            st["lost_partial"] += 1
                        after = "after-stop" if t_stop[0] else "before-stop"
                        key = "%s-%s" % (kind, after)
                        lost_kinds[key] = lost_kinds.get(key, 0) + 1
                        sock.close()
                        sock = None
                        st["reconnects"] += 1
                        continue
                    st["answered"] += 1
                    if t_stop[0] is not None:
                        st["after_stop"] += 1
                        if answer.close:
                            st["after_stop_close"] += 1
                    if answer.close:
                        # Honour the server's word: nothing more on this connection.
                        st["close_answers"] += 1
                        sock.close()
                        sock = None
                        st["reconnects"] += 1
                        continue
                    if cfg.sigterm_pause > 0:
                        await asyncio.sleep(cfg.sigterm_pause)
            finally:
                if sock is not None:
                    sock.close()

        async with Phase(self, name, n) as ph:
            server = ph.server
            tasks = [asyncio.ensure_future(client(i)) for i in range(n)]
            await asyncio.sleep(cfg.sigterm_warmup)
            before = st["answered"]
            ph.stop_probe()  # the listener closes with the stop: the probe would only fail
            t_stop[0] = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            exit_s = None
            while time.monotonic() - t_stop[0] < cfg.stop_wait:
                if server.proc.poll() is not None:
                    exit_s = time.monotonic() - t_stop[0]
                    break
                await asyncio.sleep(0.05)
            killed = server.proc.poll() is None
            if killed:
                server.kill()
            status = server.proc.returncode
            await asyncio.wait(tasks, timeout=1.0)  # the clients see the last closes
            done[0] = True
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            await ph.sampler.stop()
            r = ph.result
            r.released = "-"
            r.release_s = "-"
            r.held_end = "-"
            hwm = server.status_kib("VmHWM")
            r.rss = "%s/%s/-/-" % (mib(ph.sampler.rss_base), mib(ph.sampler.rss_peak))
            r.probe = probe_text(ph.probe.summary)
            exit_text = ("%.2f s" % exit_s) if exit_s is not None else \
                "still running after %.0f s, SIGKILL" % cfg.stop_wait
            r.notes.append("lost %d; exit %s, status %s" % (st["lost"], exit_text, status))
            r.details.append(
                "%d answered during the %.0f s warm-up; after SIGTERM: %d answered (%d with "
                "connection: close)" % (before, cfg.sigterm_warmup, st["after_stop"],
                                        st["after_stop_close"]))
            r.details.append(
                "requests sent %d, answered %d, lost %d (%d with part of an answer; %s), "
                "unanswered at the phase end %d, send failed %d" % (
                    st["sent"], st["answered"], st["lost"], st["lost_partial"],
                    ", ".join("%s %d" % kv for kv in sorted(lost_kinds.items())) or "-",
                    st["pending_at_end"], st["send_failed"]))
            r.details.append("connections ended by connection: close %d; reconnects %d; "
                             "connects refused %d, failed %d" % (
                                 st["close_answers"], st["reconnects"], st["refused"],
                                 st["connect_failed"]))
            r.details.append("server exit: %s after SIGTERM, status %s" % (exit_text, status))
            r.details.append("RSS MiB base %s, peak %s (VmHWM n/a after exit)" % (
                mib(ph.sampler.rss_base), mib(ph.sampler.rss_peak)))
            r.details.append(probe_detail(ph.probe.summary) + " (until SIGTERM)")

    async def run(self):
        cfg = self.cfg
        await self.half_close("half-close", REQ_GET, 1, cfg.half_close_conns)
        await self.half_close("half-close-pipelined", REQ_GET * 2, 2, cfg.half_close_conns)
        await self.half_close("half-close-partial", REQ_GET + PARTIAL_HEAD, 1,
                              cfg.half_close_conns)
        await self.stalled_head("stalled-head", cfg.stall_conns, 0)
        await self.stalled_head("stalled-head-130k", cfg.big_head_conns,
                                BIG_PARTIAL_HEAD_BYTES - len(PARTIAL_HEAD))
        await self.stalled_chunked("stalled-chunked", cfg.chunked_conns)
        await self.never_reading("never-reading", cfg.noread_conns)
        await self.slow_pipeline("slow-pipeline", cfg.slow_conns)
        await self.sigterm_busy("sigterm-busy")


def print_table(results):
    head = ("scenario", "conns", "released", "s med/max", "held", "RSS MiB b/pk/end/aft",
            "probe ms med/max fail/n", "notes")
    rows = [(r.name, str(r.conns), r.released, r.release_s, r.held_end, r.rss, r.probe,
             "; ".join(r.notes)) for r in results]
    widths = [max(len(x[i]) for x in [head] + rows) for i in range(len(head) - 1)]
    for row in [head] + rows:
        print("  ".join(v.ljust(w) for v, w in zip(row, widths)) + "  " + row[-1])


def main():
    args = sys.argv[1:]
    if args and args[0] == "--probe":
        probe_main(args[1], float(args[2]), float(args[3]))
        return 0
    quick = False
    if args and args[0] == "--quick":
        quick = True
        args = args[1:]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(args[0])
    cfg = Config(quick)
    with open(binary, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    soft, hard = __import__("resource").getrlimit(__import__("resource").RLIMIT_NOFILE)
    print("talomer abuse run, %s UTC%s" % (time.strftime("%Y-%m-%d %H:%M", time.gmtime()),
                                          " (quick)" if quick else ""))
    print("binary %s (sha256 %s...), kernel %s, %d processors, load average %s, "
          "descriptor limit %d" % (binary, digest, platform.release(), os.cpu_count(),
                                   " ".join("%.2f" % x for x in os.getloadavg()), soft))
    print("settings: " + cfg.describe(), flush=True)
    runner = Runner(binary, cfg)
    t0 = time.monotonic()
    try:
        asyncio.run(runner.run())
    finally:
        print()
        print("released: connections the server closed, out of those that stalled (client saw "
              "FIN or RST; never-reading: the server's socket closed, seen every %.1f s); "
              "s med/max: seconds from the stall (half-close: from the answer to the last "
              "complete request) to that "
              "close; held: the server's sockets still open at the phase's end; RSS: server "
              "VmRSS at start, peak, phase end, %.0f s after the clients closed; probe: GET / "
              "on a fresh connection every %.1f s." % (
                  cfg.sample_interval, cfg.settle_seconds, cfg.probe_interval))
        print_table(runner.results)
        print("total %.0f s" % (time.monotonic() - t0), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
