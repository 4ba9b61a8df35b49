"""talomer under siege on a node-sized kernel: one process in a pod-like
group (memory.max 256M, no swap, cpu.max "100000 100000") meets every flood
kind of bench/abuse_memory.py, and a slow-pipelining one, one after another,
as an attacker switching kinds would, while an honest visitor behind a real
round trip uploads the form's document beside each flood.

Why a node-sized kernel: Linux sizes its global TCP memory limits
(net.ipv4.tcp_mem) from the machine's memory. In a guest of 2 or 3 GiB every
socket is under the kernel's own memory pressure long before a pod's 256 MiB
is reached, and that pressure, not the server's own budget, bounds a flood.
A real node has tens of GiB: here tcp_mem is set to what Linux gives a
64 GiB machine (786432 1048576 1572864 pages), in a guest of 8 GiB, so that
only the group's limit and the server stand between a flood and the OOM
killer.

In order, in one guest:
  1. tcp_mem set; netem delays every packet from or to 127.0.0.2 by
     DELAY ms each way (a prio qdisc on loopback, u32 filters on the
     address), and nothing else: checked by the connect time from each
     address.
  2. The line-rate reader of uploads.py (reads the whole body, then
     answers) measured once from 127.0.0.2: a 5 MB form with a
     Content-Length and a 20 MB chunked body, with http.client.
  3. talomer started in the group: one worker (the quota sizes it, not the
     two processors).
  4. The neighbour: another process in the group holds 200 MiB of touched
     anonymous memory while 20 kept-alive clients ask GET / every 200 ms for
     15 s: no connection lost, every request answered, no OOM kill.
  5. Each flood kind, 10,000 connections (every one the server sheds
     replaced, up to three times the count), against that same process: once
     in place, the honest uploads from 127.0.0.2, one after the other; a
     probe asks GET / on a new connection every 0.25 s throughout. Checks
     per kind: talomer alive, memory.events oom_kill 0, memory.peak within
     256 MiB, every probe answered within 2 s, each upload answered 200 with
     the 269-byte JSON within 1.25 x its line-rate time + 0.5 s. Then the
     kind's connections close (or, with --overlap, stay until the next
     kind is in place and its uploads are done).
  6. SIGTERM: status 0, nothing on stderr.
If talomer dies in a flood, the kinds after it get a fresh group and process
(a pod's restart), so that each kind is still judged on its own.

Args: [--conns N] [--kinds K,...] [--hold S] [--overlap] [--delay-ms MS]
      [--tcp-mem "A B C"] [--no-neighbour] [--no-memory-limit]
      [--upload MB:FRAMING,...]     the honest uploads (default 5:length,20:chunked)
      [--ci]   make test's row: probes fail past 10 s and uploads past 3 x the line
               rate + 2 s; every line still says whether the bounds above were met
Internal: siege.py --upload-once PORT MB FRAMING SOURCE DEADLINE
          siege.py --hold-memory MIB
"""

import collections
import errno
import heapq
import json
import os
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import common  # noqa: E402
import uploads  # noqa: E402
from cgroup_v2 import CPU_MAX, MEMORY_MAX, QuotaHierarchy  # noqa: E402
from common import abuse_memory as am  # noqa: E402

MiB = 1 << 20
PORT = common.PORT
HONEST = "127.0.0.2"
# What Linux sets for a machine of 64 GiB: pressure at 4 GiB of socket
# buffers in all, the hard limit at 6 GiB.
NODE_TCP_MEM = "786432 1048576 1572864"
DELAY_MS = 100
KINDS = ["never-reads", "later-head", "first-head", "chunked-body", "idle", "unread-answers",
         "slow-pipeline", "close-pipeline", "later-head-at-connect", "trickle"]
UPLOADS = [(5, "length"), (20, "chunked")]
# An attacker reconnects what the server sheds: each flood is kept at its
# count until this many times it has been opened in all.
REPLACE = 3
# Opening a flood of 10,000 connections takes 15 to 20 s under emulation,
# the 130 KB heads about a minute: past this, what is in place is used.
SETUP_S = 90.0
PROBE_INTERVAL = 0.25
PROBE_TIMEOUT = 2.0
# With --ci (make test's row): the bounds that fail the row are these, wider
# than the ones above, which every line still reports as met or not. Under
# software emulation on two cores a flood costs the server tens of times
# what it costs on a real processor, and which kind comes closest to the
# bounds above changes from run to run; the row must tell a server that
# stops answering, resets, or falls far behind from one the emulator slowed.
CI_PROBE_TIMEOUT = 10.0
CI_SLOWDOWN = 3.0
CI_SLACK_S = 2.0
# The niceness of the flood's clients (see run_kind).
FLOOD_NICE = 10
SAMPLE_S = 0.1
# The slow pipeliner: a 4 KiB receive buffer set before it connects, about
# 60 KB of GET / written at once, then 2 KB read every 10 ms.
SLOW_PIPELINE = common.GET * (60000 // len(common.GET))
SLOW_RCVBUF = 4096
SLOW_READ = 2048
SLOW_INTERVAL = 0.01
# At most this many slow reads per turn of the flood's loop, so that the
# loop still opens, writes and notices closes while thousands read.
SLOW_BUDGET = 1500
# The neighbour check.
NEIGHBOUR_MIB = 200
KEEPALIVE_CLIENTS = 20
KEEPALIVE_EVERY = 0.2
KEEPALIVE_SECONDS = 15.0
KEEPALIVE_TIMEOUT = 2.0


# ---------------------------------------------------------------- the slow pipeliner

class FloodConfig:
    """What abuse_memory's Flood reads of its configuration."""
    connecting = 512
    client_buf = 4096


class SlowPipelineFlood(am.Flood):
    """Clients that pipeline about 60 KB of GET / at once and then read their
    answers 2 KB at a time every 10 ms through a 4 KiB receive buffer: the
    server has some 4.7 MB to give each, and can neither drop them (they
    read) nor send faster than they take. The reads run on a clock (a heap
    of due times), a bounded number per turn; when thousands are due at
    once they fall behind, which only makes them slower readers."""

    def __init__(self, port, n, cfg):
        super().__init__("slow-pipeline", port, n, cfg)
        self.due = []       # (when, sequence, conn)
        self.seq = 0
        self.read_bytes = 0
        self.read_calls = 0

    def open_more(self):
        while self.opened < self.n and self.connecting < self.cfg.connecting:
            c = am.Conn()
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            # Before connect, so that the window it offers is small from the
            # start; the send buffer takes the whole pipeline at once.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SLOW_RCVBUF)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, len(SLOW_PIPELINE))
            c.sock = s
            self.conns.append(c)
            self.opened += 1
            self.connecting += 1
            err = s.connect_ex((am.HOST, self.port))
            if err not in (0, errno.EINPROGRESS):
                self.fail(c, err)
                continue
            self.set_events(c, selectors.EVENT_WRITE)

    def connected(self, c):
        err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            self.fail(c, err)
            return
        self.connecting -= 1
        self.last_progress = time.monotonic()
        c.out, c.off, c.state = SLOW_PIPELINE, 0, "sending:slow"
        self.pump(c)

    def pump(self, c):
        try:
            while c.off < len(c.out):
                k = c.sock.send(c.out[c.off:c.off + 65536])
                c.off += k
                self.bytes_sent += k
                self.last_progress = time.monotonic()
        except BlockingIOError:
            # Nothing is read before the clock says so, not even while the
            # rest of the pipeline waits to go.
            self.set_events(c, selectors.EVENT_WRITE)
            return
        except OSError as e:
            self.close_conn(c, errno.errorcode.get(e.errno, "error"))
            return
        c.out = b""
        c.state = "slow"
        c.parser = am.AnswerParser()
        self.mark_ready(c)
        self.set_events(c, 0)
        self.seq += 1
        heapq.heappush(self.due, (time.monotonic(), self.seq, c))

    def slow_reads(self):
        now = time.monotonic()
        n = 0
        while self.due and self.due[0][0] <= now and n < SLOW_BUDGET:
            when, _, c = heapq.heappop(self.due)
            if c.state != "slow":
                continue
            n += 1
            self.read_calls += 1
            try:
                data = c.sock.recv(SLOW_READ)
            except BlockingIOError:
                data = None
            except OSError as e:
                self.close_conn(c, errno.errorcode.get(e.errno, "error"))
                continue
            if data == b"":
                self.close_conn(c, "fin")
                continue
            if data:
                self.read_bytes += len(data)
                for a in c.parser.feed(data, 0):
                    c.answers += 1
                    c.statuses[a.status] = c.statuses.get(a.status, 0) + 1
            # One that fell behind is not owed a burst of catch-up reads.
            nxt = max(when + SLOW_INTERVAL, now)
            self.seq += 1
            heapq.heappush(self.due, (nxt, self.seq, c))

    def tick(self):
        super().tick()
        self.slow_reads()

    def step(self, timeout):
        if self.due:
            timeout = min(timeout, max(0.0, self.due[0][0] - time.monotonic()))
        super().step(timeout)


def make_flood(kind, n):
    if kind == "slow-pipeline":
        return SlowPipelineFlood(PORT, n, FloodConfig())
    return am.Flood(kind, PORT, n, FloodConfig())


def describe_kind(kind):
    if kind == "slow-pipeline":
        return ("%d pipelined GET / (%d bytes) at once through a %d-byte receive buffer, then "
                "%d bytes read every %.0f ms" % (len(SLOW_PIPELINE) // len(common.GET),
                                                 len(SLOW_PIPELINE), SLOW_RCVBUF, SLOW_READ,
                                                 SLOW_INTERVAL * 1000))
    return am.KINDS[kind]


# ---------------------------------------------------------------- the honest visitor's link

def tc(*argv):
    return common.run("tc", *argv)


def delay_address(addr, one_way_ms):
    """Every packet from or to `addr` waits `one_way_ms` on loopback (which
    carries both directions, so that is each way); all else goes straight
    through. Every band's queue is long enough not to drop a flood's small
    packets: a real link's delay does not drop."""
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], capture_output=True)
    tc("qdisc", "add", "dev", "lo", "root", "handle", "1:", "prio", "bands", "3",
       "priomap", *["1"] * 16)
    tc("qdisc", "add", "dev", "lo", "parent", "1:1", "handle", "10:", "pfifo", "limit", "100000")
    tc("qdisc", "add", "dev", "lo", "parent", "1:2", "handle", "20:", "pfifo", "limit", "100000")
    tc("qdisc", "add", "dev", "lo", "parent", "1:3", "handle", "30:", "netem", "delay",
       "%dms" % one_way_ms, "limit", str(uploads.NETEM_LIMIT))
    for i, way in enumerate(("src", "dst")):
        tc("filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", str(i + 1),
           "u32", "match", "ip", way, addr + "/32", "flowid", "1:3")


def connect_ms(source):
    """Median of 5 TCP connects (SYN out, SYN-ACK back) from `source` to a
    listener on 127.0.0.1."""
    ls = socket.socket()
    ls.bind((common.HOST, 0))
    ls.listen(16)
    times = []
    try:
        for _ in range(5):
            s = socket.socket()
            s.settimeout(10)
            s.bind((source, 0))
            t0 = time.monotonic()
            s.connect(ls.getsockname())
            times.append((time.monotonic() - t0) * 1000)
            s.close()
            ls.accept()[0].close()
    finally:
        ls.close()
    return statistics.median(times)


def check_link(report, delay_ms):
    rtt = 2 * delay_ms
    try:
        delay_address(HONEST, delay_ms)
    except RuntimeError as e:
        report.abort("netem", str(e))
    honest, direct = connect_ms(HONEST), connect_ms(common.HOST)
    lo, hi = rtt * 0.95, rtt * 1.3 + 20
    report.check("netem-honest", lo <= honest <= hi,
                 "connect from %s: %.1f ms, median of 5; expected %.0f-%.0f ms" % (
                     HONEST, honest, lo, hi))
    report.check("netem-others", direct < rtt * 0.1,
                 "connect from %s: %.1f ms, median of 5; expected under %.0f ms" % (
                     common.HOST, direct, rtt * 0.1))


# ---------------------------------------------------------------- honest uploads

class Upload:
    """One http.client upload from 127.0.0.2 in a process of its own, so
    that the flood's loop in this one does not hold it back. The child is
    started ahead and builds its body at once (under a flood's load that
    takes seconds of an emulated processor); the upload and its clock start
    with go(). It prints its outcome."""

    def __init__(self, port, mb, framing, deadline):
        self.mb, self.framing = mb, framing
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--upload-once", str(port), str(mb),
             framing, HONEST, "%.3f" % deadline], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, preexec_fn=common._die_with_parent)
        common._started.append(self.proc)
        self.limit = deadline + 30

    def go(self):
        try:
            self.proc.stdin.write(b"go\n")
            self.proc.stdin.close()
        except OSError:
            pass  # it has ended: outcome() says how
        self.proc.stdin = None  # communicate() has nothing more to send
        return self

    def done(self):
        return self.proc.poll() is not None

    def outcome(self):
        try:
            text, _ = self.proc.communicate(timeout=self.limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            text, _ = self.proc.communicate()
        out = uploads.Outcome()
        try:
            d = json.loads(text.decode().strip().splitlines()[-1])
        except (ValueError, IndexError):
            out.error = "the client process ended with status %s" % self.proc.returncode
            out.seconds = 0.0
            return out
        out.status, out.seconds, out.error, out.stopped = (d["status"], d["seconds"], d["error"],
                                                           d["stopped"])
        out.body = bytes.fromhex(d["body"])
        return out


def upload_once(port, mb, framing, source, deadline):
    payloads = uploads.Payloads([mb])
    sys.stdin.readline()  # the go
    try:
        out = uploads.run_http_client(port, mb, framing, payloads, deadline, source=source)
    finally:
        payloads.remove()
    print(json.dumps({"status": out.status, "seconds": out.seconds, "error": out.error,
                      "stopped": out.stopped, "body": out.body.hex()}), flush=True)


def upload_name(mb, framing):
    return "%dMB-%s" % (mb, framing)


class Bound:
    """An honest upload's bounds from the line-rate reader's time: the
    strict one (1.25 x + 0.5 s), and the one that fails the row (the strict
    one, or with --ci the wider one)."""

    def __init__(self, alone, ci):
        self.alone = alone
        self.strict = uploads.SLOWDOWN * alone + uploads.SLACK_S
        self.judged = CI_SLOWDOWN * alone + CI_SLACK_S if ci else self.strict
        self.ci = ci

    def text(self):
        strict = "%.2f s = %.2f x line rate %.2f s + %.1f s" % (
            self.strict, uploads.SLOWDOWN, self.alone, uploads.SLACK_S)
        if not self.ci:
            return "bound " + strict
        return "bound %.2f s = %.1f x line rate + %.1f s (emulation's); strict bound %s" % (
            self.judged, CI_SLOWDOWN, CI_SLACK_S, strict)


def line_rate(report, plan, ci):
    """Each honest upload once against the line-rate reader at the same
    delay: the bound of talomer's."""
    bounds = {}
    try:
        server = uploads.LineRate()
    except common.ServerGone as e:
        report.abort("line-rate", str(e))
    try:
        for mb, framing in plan:
            out = Upload(server.port, mb, framing, uploads.CAP_S).go().outcome()
            name = upload_name(mb, framing)
            if report.check("line-rate-" + name, out.ok(common.RECORD),
                            "the reader, from %s: %s" % (HONEST, out.what(common.RECORD))):
                bounds[name] = Bound(out.seconds, ci)
    finally:
        server.stop()
    return bounds


# ---------------------------------------------------------------- the group and the server

class Pod:
    """The group and the talomer process in it."""

    def __init__(self, hier, name, limit=MEMORY_MAX):
        self.group = hier.group(name, limit, limit)
        self.limited = limit != "max"
        try:
            self.server = common.Talomer(cgroup=self.group.path)
        except common.ServerGone:
            self.group.remove()
            raise
        self.name = name

    def events(self):
        return am.keyed(common.read_text(self.group.f("memory.events")))

    def peak(self):
        return am.read_int(self.group.f("memory.peak"))

    def current(self):
        return am.read_int(self.group.f("memory.current"))

    def stat(self):
        return am.keyed(common.read_text(self.group.f("memory.stat")))

    def close(self):
        self.server.stop(timeout=20)
        self.server.cleanup()
        self.group.remove()


class Sampler:
    """The group's memory, its socket part, the machine's TCP memory and the
    server's own anonymous memory, highest seen while a step runs."""

    def __init__(self, pod):
        self.pod = pod
        self.cur = self.sock = self.anon = self.tcp_pages = 0
        self.next = 0.0

    def sample(self, force=False):
        now = time.monotonic()
        if not force and now < self.next:
            return
        self.next = now + SAMPLE_S
        self.cur = max(self.cur, self.pod.current() or 0)
        self.sock = max(self.sock, self.pod.stat().get("sock", 0))
        self.anon = max(self.anon, (self.pod.server.rss_anon_kib() or 0) * 1024)
        self.tcp_pages = max(self.tcp_pages, am.sockstat_pages() or 0)

    def text(self):
        return ("memory.current at most %s MiB (socket buffers %s MiB), talomer's RssAnon %s "
                "MiB, the machine's TCP memory %d pages (%s MiB)" % (
                    am.mib(self.cur), am.mib(self.sock), am.mib(self.anon), self.tcp_pages,
                    am.mib(self.tcp_pages * 4096)))


def check_one_worker(report, pod):
    workers = pod.server.workers()
    report.check("one-worker", sorted(workers) == [0],
                 "%d processors, cpu.max %s: %d worker thread(s) %s" % (
                     os.cpu_count(), CPU_MAX, len(workers),
                     ",".join("w%d" % i for i in sorted(workers))))


# ---------------------------------------------------------------- the neighbour

def hold_memory(mib):
    """The neighbour: touches `mib` MiB of anonymous memory (every page
    written) and keeps it until killed."""
    block = b"\x01" * (mib * MiB)
    print("held %d" % len(block), flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    for _ in range(600):
        time.sleep(1)


class KeptAlive(threading.Thread):
    """One visitor's kept-alive connection: GET / every KEEPALIVE_EVERY s
    until the end; a connection the server closes or resets, or an answer
    that does not come within KEEPALIVE_TIMEOUT, is lost and replaced."""

    def __init__(self, end):
        super().__init__(daemon=True)
        self.end = end
        self.sent = self.answered = self.lost = self.wrong = 0
        self.losses = collections.Counter()
        self.slowest = 0.0

    def run(self):
        conn = None
        nxt = time.monotonic()
        while True:
            now = time.monotonic()
            if now >= self.end:
                break
            if now < nxt:
                time.sleep(nxt - now)
                continue
            nxt = max(nxt + KEEPALIVE_EVERY, now)
            t0 = time.monotonic()
            try:
                if conn is None:
                    conn = common.Conn(timeout=KEEPALIVE_TIMEOUT)
                self.sent += 1
                conn.send(common.GET)
                a = conn.answer(KEEPALIVE_TIMEOUT)
                self.slowest = max(self.slowest, time.monotonic() - t0)
                if a.status == 200 and a.body == common.PAGE:
                    self.answered += 1
                else:
                    self.wrong += 1
                if a.fields.get("connection", "").lower() == "close":
                    self.lost += 1
                    self.losses["connection: close"] += 1
                    conn.close()
                    conn = None
            except (OSError, ValueError) as e:
                self.lost += 1
                self.losses[type(e).__name__] += 1
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()


def neighbour_check(report, pod):
    before = pod.events().get("oom_kill", 0)
    group = pod.group

    def enter():
        common._die_with_parent()
        with open(group.procs_file(), "w") as f:
            f.write(str(os.getpid()))

    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--hold-memory",
                             str(NEIGHBOUR_MIB)], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, preexec_fn=enter)
    common._started.append(proc)
    try:
        line = proc.stdout.readline().decode().strip()
        if not line.startswith("held"):
            report.fail("neighbour", "the neighbour did not hold its %d MiB (status %s)" % (
                NEIGHBOUR_MIB, proc.poll()))
            return
        rss = common.read_text("/proc/%d/status" % proc.pid) or ""
        rss = [x.split()[1] for x in rss.splitlines() if x.startswith("RssAnon:")]
        report.info("neighbour", "a process of the group holds %s MiB (RssAnon); the group's "
                    "memory.current %s MiB" % (int(rss[0]) // 1024 if rss else "?",
                                               am.mib(pod.current())))
        sampler = Sampler(pod)
        end = time.monotonic() + KEEPALIVE_SECONDS
        clients = [KeptAlive(end) for _ in range(KEEPALIVE_CLIENTS)]
        for c in clients:
            c.start()
        while any(c.is_alive() for c in clients) and time.monotonic() < end + 10:
            sampler.sample()
            time.sleep(SAMPLE_S)
        for c in clients:
            c.join(5)
        sent = sum(c.sent for c in clients)
        answered = sum(c.answered for c in clients)
        lost = sum(c.lost for c in clients)
        wrong = sum(c.wrong for c in clients)
        losses = collections.Counter()
        for c in clients:
            losses.update(c.losses)
        expected = int(KEEPALIVE_CLIENTS * KEEPALIVE_SECONDS / KEEPALIVE_EVERY)
        report.check("neighbour-kept-alive", lost == 0,
                     "%d clients, GET / every %.1f s for %.0f s beside %d MiB held in the group: "
                     "%d connections lost (%s)" % (
                         KEEPALIVE_CLIENTS, KEEPALIVE_EVERY, KEEPALIVE_SECONDS, NEIGHBOUR_MIB,
                         lost, ", ".join("%s %d" % kv for kv in sorted(losses.items()))
                         or "none"))
        # A load that did not come would prove nothing: most of the requests
        # the clients were to send must have gone out.
        report.check("neighbour-answers", answered == sent and wrong == 0 and
                     sent >= expected // 2,
                     "%d of %d requests answered 200 with the page (%d wrong), of %d meant; "
                     "slowest %.0f ms" % (answered, sent, wrong, expected,
                                          max(c.slowest for c in clients) * 1000))
        after = pod.events().get("oom_kill", 0)
        report.check("neighbour-oom", after == before and proc.poll() is None and
                     pod.server.alive(),
                     "oom_kill %d before, %d after; the neighbour %s, talomer %s" % (
                         before, after, "alive" if proc.poll() is None else "gone",
                         pod.server.gone() or "alive"))
        report.info("neighbour", sampler.text())
    finally:
        common.stop_process(proc, signal.SIGTERM)


# ---------------------------------------------------------------- one flood kind

class KindRun:
    def __init__(self, kind, conns):
        self.kind = kind
        self.conns = conns
        self.flood = None
        self.in_place = 0
        self.setup_s = None
        self.outcomes = {}
        self.marks = []            # (what, seconds since the probe started)
        self.probe_failures = []   # (seconds since the probe started, why)
        self.cpu = None
        self.beside = 0            # --overlap: the previous kind's connections still open


def cpu_times():
    """The guest's busy and total processor time (/proc/stat, clock ticks)."""
    p = (common.read_text("/proc/stat") or "cpu 0").splitlines()[0].split()[1:]
    v = [int(x) for x in p]
    idle = v[3] + (v[4] if len(v) > 4 else 0)
    return sum(v) - idle, sum(v)


def cpu_report(pod, t0, cpu0, stat0):
    """How busy the guest was, and how often the quota held talomer back,
    over a step: a probe that times out while every processor is busy may
    be the clients' doing rather than the server's."""
    busy1, total1 = cpu_times()
    stat1 = am.keyed(common.read_text(pod.group.f("cpu.stat")))
    secs = max(1e-6, time.monotonic() - t0)
    return ("the guest's processors %.0f %% busy; talomer's group used %.2f processors, held "
            "back by its quota %d times for %.1f s in all" % (
                100.0 * (busy1 - cpu0[0]) / max(1, total1 - cpu0[1]),
                (stat1.get("usage_usec", 0) - stat0.get("usage_usec", 0)) / 1e6 / secs,
                stat1.get("nr_throttled", 0) - stat0.get("nr_throttled", 0),
                (stat1.get("throttled_usec", 0) - stat0.get("throttled_usec", 0)) / 1e6))


def probe_timeout(bounds):
    """The probe's timeout: the strict one, or with --ci the wider one."""
    return CI_PROBE_TIMEOUT if any(b.ci for b in bounds.values()) else PROBE_TIMEOUT


def step(flood, previous):
    """A turn of the flood's loop; with --overlap, the previous kind's too,
    which goes on playing its part (writing, reading) while it stays."""
    if previous is not None:
        previous.flood.step(0)
    flood.step(0.05)


def run_kind(report, pod, kind, conns, hold, plan, bounds, previous):
    """One kind against the pod: its flood in place, the honest uploads one
    after the other, the probe throughout. Returns the run, its flood still
    open."""
    run = KindRun(kind, conns)
    sampler = Sampler(pod)
    events0 = pod.events()
    workdir = tempfile.mkdtemp(prefix="siege-probe.", dir="/tmp")
    cpu0 = cpu_times()
    stat0 = am.keyed(common.read_text(pod.group.f("cpu.stat")))
    t_base = time.monotonic()
    probe_path = os.path.join(workdir, "probe.txt")
    probe = am.Probe(PORT, probe_path, PROBE_INTERVAL, probe_timeout(bounds))

    def mark(what):
        run.marks.append((what, time.monotonic() - t_base))

    ok = fails = None
    # The uploaders, ready before the flood begins.
    ready = {}
    for mb, framing in plan:
        name = upload_name(mb, framing)
        if name in bounds:
            ready[name] = Upload(PORT, mb, framing, bounds[name].judged + 0.5)
    try:
        time.sleep(PROBE_INTERVAL)  # one probe before the flood
        mark("flood")
        # The attackers' clients would run on machines of their own; here
        # they share the guest's processors with the server, the probe and
        # the honest client, so they yield to them (the probe and the
        # uploaders, started above, keep the normal priority).
        os.setpriority(os.PRIO_PROCESS, 0, FLOOD_NICE)
        flood = run.flood = make_flood(kind, conns)
        t0 = time.monotonic()
        while True:
            now = time.monotonic()
            sampler.sample()
            if flood.settled(2.0) or now - t0 > SETUP_S:
                break
            if not pod.server.alive():
                break
            step(flood, previous)
        run.setup_s = time.monotonic() - t0
        run.in_place = flood.ready
        mark("in place")
        t_hold = time.monotonic()
        # Every connection the server sheds is replaced from here on, so
        # that the flood presses as hard while the uploads run.
        for mb, framing in plan:
            name = upload_name(mb, framing)
            up = ready.pop(name, None)
            if up is None:
                continue
            mark("upload " + name)
            up.go()
            while not up.done():
                flood.n = min(conns + flood.closed + sum(flood.failed.values()),
                              REPLACE * conns)
                sampler.sample()
                step(flood, previous)
            run.outcomes[name] = up.outcome()
            mark("its end")
        while time.monotonic() - t_hold < hold:
            flood.n = min(conns + flood.closed + sum(flood.failed.values()), REPLACE * conns)
            sampler.sample()
            step(flood, previous)
        sampler.sample(force=True)
        mark("hold over")
    finally:
        os.setpriority(os.PRIO_PROCESS, 0, 0)
        for up in ready.values():
            up.proc.kill()
            up.proc.wait()
        ok, fails = probe.stop()
        run.cpu = cpu_report(pod, t_base, cpu0, stat0)
        for line in (common.read_text(probe_path) or "").splitlines():
            p = line.split()
            if len(p) >= 3 and p[1] != "ok":
                run.probe_failures.append((float(p[0]), p[2]))
        subprocess.call(["rm", "-rf", workdir])
    if previous is not None:
        # The previous kind stayed while this one came in; it goes now.
        run.beside = sum(1 for c in previous.flood.conns if c.state not in ("closed", "failed"))
        previous.flood.close_all()
    judge_kind(report, pod, run, events0, sampler, ok, fails, bounds, plan, previous)
    return run


def judge_kind(report, pod, run, events0, sampler, ok, fails, bounds, plan, previous):
    kind, flood = run.kind, run.flood
    failed = sum(flood.failed.values())
    closes = collections.Counter(c.close_kind for c in flood.conns if c.close_kind)
    statuses = flood.statuses()
    report.info(kind, "%s; %d of %d in place in %.1f s%s; %d opened in all (shed ones replaced), "
                "%d shed by the server, %d connects failed; %.1f MiB sent; answers %s; "
                "closes %s" % (
                    describe_kind(kind), run.in_place, run.conns, run.setup_s,
                    ", beside the previous kind's %d still open at its end" % run.beside
                    if previous is not None else "",
                    flood.opened, flood.closed, failed, flood.bytes_sent / MiB,
                    ", ".join("%d x%d" % kv for kv in sorted(statuses.items())) or "none",
                    ", ".join("%s %d" % kv for kv in sorted(closes.items())) or "none"))
    if isinstance(flood, SlowPipelineFlood):
        report.info(kind, "slow readers: %.1f MiB read in %d reads of at most %d bytes" % (
            flood.read_bytes / MiB, flood.read_calls, SLOW_READ))
    ev = pod.events()
    report.info(kind, "%s; memory.events: max %d (+%d), oom %d, oom_kill %d" % (
        sampler.text(), ev.get("max", 0), ev.get("max", 0) - events0.get("max", 0),
        ev.get("oom", 0), ev.get("oom_kill", 0)))
    report.info(kind, run.cpu)
    report.info(kind, "seconds from the probe's start: %s; probe failures at %s" % (
        ", ".join("%s %.1f" % m for m in run.marks),
        ", ".join("%.1f (%s)" % f for f in run.probe_failures) or "none"))
    gone = pod.server.gone()
    report.check(kind + "-alive", gone is None, "talomer %s" % (gone or "alive"))
    report.check(kind + "-oom", ev.get("oom_kill", 0) == 0,
                 "memory.events oom_kill %d (this kind: +%d)" % (
                     ev.get("oom_kill", 0), ev.get("oom_kill", 0) - events0.get("oom_kill", 0)))
    peak = pod.peak()
    report.check(kind + "-peak", not pod.limited or (peak is not None and peak <= MEMORY_MAX),
                 "memory.peak %s MiB since the group was made, limit %s; this kind's "
                 "sampled high %s MiB" % (am.mib(peak), "%d MiB" % (MEMORY_MAX >> 20)
                                          if pod.limited else "none", am.mib(sampler.cur)))
    n_fail = sum(fails.values())
    worst = max(ok) if ok else None
    timeout = probe_timeout(bounds)
    late = sum(1 for ms in ok if ms > PROBE_TIMEOUT * 1000)
    report.check(kind + "-probe", bool(ok) and n_fail == 0,
                 "%d probes answered, %d not within %.0f s (%s); slowest %s ms%s" % (
                     len(ok), n_fail, timeout,
                     ", ".join("%s %d" % kv for kv in sorted(fails.items())) or "none",
                     "%.0f" % worst if worst is not None else "-",
                     "; strict bound %.0f s %s (%d later)" % (
                         PROBE_TIMEOUT, "met" if n_fail + late == 0 else "NOT met", n_fail + late)
                     if timeout != PROBE_TIMEOUT else ""))
    for mb, framing in plan:
        name = upload_name(mb, framing)
        if name not in bounds:
            report.fail("%s-upload-%s" % (kind, name), "no line-rate time to compare with")
            continue
        bound = bounds[name]
        out = run.outcomes.get(name)
        if out is None:
            report.fail("%s-upload-%s" % (kind, name), "not run")
            continue
        answered = out.ok(common.RECORD)
        report.check("%s-upload-%s" % (kind, name), answered and out.seconds <= bound.judged,
                     "http.client from %s: %s; %s%s" % (
                         HONEST, out.what(common.RECORD), bound.text(),
                         " (%s)" % ("met" if answered and out.seconds <= bound.strict
                                    else "NOT met") if bound.ci else ""))


def settle_after_close(report, kind, pod):
    """After a kind's connections close: how many the server still holds
    and what the group holds, a few seconds on (given back or not)."""
    t0 = time.monotonic()
    common.wait_until(lambda: am.server_sockets(PORT) < 50, 15, interval=0.25)
    left = am.server_sockets(PORT)
    time.sleep(1.0)  # the server's memory watch gives back on its tick
    report.info(kind, "closed: %d connections still held by the server after %.1f s; "
                "memory.current %s MiB (socket buffers %s MiB), talomer's RssAnon %s MiB" % (
                    left, time.monotonic() - t0, am.mib(pod.current()),
                    am.mib(pod.stat().get("sock")),
                    am.mib((pod.server.rss_anon_kib() or 0) * 1024)))


# ---------------------------------------------------------------- the scenario

def parse_args(args):
    opts = {"conns": 10000, "kinds": list(KINDS), "hold": 3.0, "overlap": False,
            "delay-ms": DELAY_MS, "tcp-mem": NODE_TCP_MEM, "neighbour": True,
            "upload": list(UPLOADS), "ci": False, "memory-limit": True}
    args = list(args)
    while args:
        k = args.pop(0).lstrip("-")
        if k == "overlap":
            opts["overlap"] = True
            continue
        if k == "no-neighbour":
            opts["neighbour"] = False
            continue
        if k == "no-memory-limit":
            # A systemd unit without MemoryMax: the connection cap binds first.
            opts["memory-limit"] = False
            continue
        if k == "ci":
            opts["ci"] = True
            continue
        if k not in opts or not args:
            raise ValueError("unknown or incomplete option --%s" % k)
        v = args.pop(0)
        if k == "kinds":
            opts[k] = [x for x in v.split(",") if x]
        elif k == "upload":
            opts[k] = [(int(x.split(":")[0]), x.split(":")[1]) for x in v.split(",") if x]
        else:
            opts[k] = type(opts[k])(v)
    bad = [k for k in opts["kinds"] if k not in KINDS]
    if bad:
        raise ValueError("unknown flood kinds %s (known: %s)" % (bad, ", ".join(KINDS)))
    return opts


def set_tcp_mem(report, want):
    path = "/proc/sys/net/ipv4/tcp_mem"
    before = (common.read_text(path) or "").split()
    am.write(path, want)
    got = (common.read_text(path) or "").split()
    report.check("tcp-mem", got == want.split(),
                 "net.ipv4.tcp_mem %s pages (a 64 GiB node's), the guest's own was %s" % (
                     " ".join(got), " ".join(before)))


def run(report, args):
    opts = parse_args(args)
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * opts["conns"] * (2 if opts["overlap"] else 1) + 4096
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, hard), max(want, hard)))
    report.check("cgroup-v2-only", common.cgroup_v2_only(), "cgroup_no_v1=all: only cgroup2 mounted")
    if os.cpu_count() < 2:
        report.abort("processors", "%d processor: the quota would not be what sizes the server"
                     % os.cpu_count())
    set_tcp_mem(report, opts["tcp-mem"])
    hier = QuotaHierarchy()
    report.info("siege", "%s; memory.max %d MiB, memory.swap.max 0, cpu.max %s; %d connections "
                "a kind (each one shed replaced, up to %dx), hold at least %.0f s, kinds %s, %s; "
                "honest uploads from %s at %d ms each way: %s" % (
                    hier.describe(), MEMORY_MAX >> 20, CPU_MAX, opts["conns"], REPLACE,
                    opts["hold"], ",".join(opts["kinds"]),
                    "each kind's connections staying until the next is in place"
                    if opts["overlap"] else "each kind's connections closed before the next",
                    HONEST, opts["delay-ms"],
                    ", ".join(upload_name(*u) for u in opts["upload"])))
    try:
        check_link(report, opts["delay-ms"])
        with report.timed("line-rate"):
            bounds = line_rate(report, opts["upload"], opts["ci"])
        pod = None
        restarts = 0
        try:
            pod = Pod(hier, "talomer-siege", MEMORY_MAX if opts["memory-limit"] else "max")
        except common.ServerGone as e:
            report.abort("start", "talomer in the group: %s" % e)
        try:
            check_one_worker(report, pod)
            if opts["neighbour"]:
                with report.timed("neighbour"):
                    neighbour_check(report, pod)
            previous = None
            for kind in opts["kinds"]:
                if not pod.server.alive():
                    # A pod's restart: a fresh group and process, so that the
                    # kinds after a death are still judged on their own.
                    if previous is not None:
                        previous.flood.close_all()
                        previous = None
                    restarts += 1
                    pod.close()
                    pod = None
                    pod = Pod(hier, "talomer-siege-%d" % restarts,
                              MEMORY_MAX if opts["memory-limit"] else "max")
                    report.info("restart", "talomer died; a fresh group and process for %s on" %
                                kind)
                with report.timed("flood-" + kind):
                    current = run_kind(report, pod, kind, opts["conns"], opts["hold"],
                                       opts["upload"], bounds, previous)
                if opts["overlap"]:
                    previous = current
                else:
                    current.flood.close_all()
                    settle_after_close(report, kind, pod)
            if previous is not None:
                previous.flood.close_all()
                settle_after_close(report, previous.kind, pod)
            gone = pod.server.gone()
            rc, seconds = pod.server.stop()
            err = pod.server.stderr_text()
            report.check("sigterm", gone is None and rc == 0 and not err,
                         "%sstatus %s after %.2f s; stderr %s" % (
                             "(it had ended: %s) " % gone if gone else "", rc, seconds,
                             repr(err[-300:]) if err else "empty"))
        finally:
            if pod is not None:
                pod.close()
    finally:
        common.netem(None)


def main(argv):
    if argv and argv[0] == "--upload-once":
        port, mb, framing, source, deadline = argv[1:6]
        upload_once(int(port), int(mb), framing, source, float(deadline))
        return 0
    if argv and argv[0] == "--hold-memory":
        hold_memory(int(argv[1]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
