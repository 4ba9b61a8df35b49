"""Uploads at real round trips: the form's POST /formular over links of 50 and
200 ms, against talomer and, side by side in the same guest, a reader that
only the round trip limits.

Visitors post the form with a document over slow links. talomer answers at
once and then reads and drops the rest of the body (5 s without a byte, 30 s
in all), so how fast that rest can come in decides whether the client gets
its answer or a broken pipe. The receive buffer sets the window: one that
cannot grow lets a fixed amount through per round trip, however long the link.

One server at a time, each alone in a fresh working directory, over one table
of cases (round trip x size x framing x client), with netem delaying loopback:
  - line-rate: this file run with --line-rate-server PORT, a minimal reader
    with the kernel's default socket buffers (no SO_RCVBUF) that reads the
    whole body and only then answers: what the round trip itself allows;
  - talomer, the binary under test;
  - nginx as installed (only its body-size limit lifted), shown beside and
    not judged; only with --full.
Each talomer upload must get 200 and exactly the golden JSON, the client must
see no reset or broken pipe, and it must take at most
    SLOWDOWN x (the line-rate time of the same case) + SLACK_S.
Then, at the longest round trip, a flood of connections that pipeline GET /
and never read (bench/abuse_memory.py's "never-reads" kind) against talomer
in a memory group of 256 MiB without swap, while one honest client
(http.client) uploads 5 MB: no OOM kill, the group's peak within the limit,
the upload answered.

Times under software emulation are slow and noisy in absolute terms: they
mean something only next to each other, measured in the same guest with the
same clients, which is why every bound is relative to the line-rate reader.

Sizes are MB of 10^6 bytes. Framing "length" is the browser's form: a
multipart/form-data body with a Content-Length (a text field and the file);
"chunked" is the file as application/octet-stream, Transfer-Encoding: chunked.
curl stops sending a Content-Length body once an answer that closes the
connection has arrived, so its "length" cases check only that the visitor
gets the answer without a reset; its chunked uploads, and every http.client
upload (which sends the whole body before it reads), also carry the
throughput.

Args: [--full] [--rtts 50,200] [--sizes 1,5,20] [--no-flood] [--flood-only]
      [--conns N]
  --full   nginx over the whole table too, and talomer's cases run to their
           end instead of being stopped at their bound: about 7 minutes of
           guest time instead of 1.5 to 3 (nginx takes up to its 30 s of
           lingering per large case), beyond the CI row's budget
On a host, as root in a private network namespace (unshare --net, lo up):
  python3 tests/vm/guest/uploads.py --dev [--binary build/release/talomer] [ARGS]
--dev goes on with no added delay where netem is missing (hosts whose kernel
lacks it): the logic and the checks run, the round trips do not. In the
guest a missing netem is a failure.
"""

import http.client
import os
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

HOST = common.HOST
MB = 1000 * 1000
MiB = 1 << 20

ROUND_TRIPS_MS = (50, 200)
SIZES_MB = (1, 5, 20)
FRAMINGS = ("length", "chunked")
CLIENTS = ("http.client", "curl")
PORTS = {"talomer": common.PORT, "line-rate": 8081, "nginx": 8082}

# A talomer upload may take this much longer than the line-rate reader's of
# the same case: a quarter for the noise of an emulated machine, plus half a
# second for a slow scheduler tick or a process start.
SLOWDOWN = 1.25
SLACK_S = 0.5
# What a case may take at most when no bound stops it: beyond the 30 s a
# lingering server allows in all.
CAP_S = 40.0
# The flood: never-reading connections kept open, how long they hold before
# the honest upload starts, how many may be opened in all as the server sheds
# them (each shed one is replaced), and the upload's size.
FLOOD_CONNS = 3000
FLOOD_SETUP_S = 30.0
FLOOD_HOLD_S = 2.0
FLOOD_REPLACE = 10
FLOOD_UPLOAD_MB = 5
FLOOD_LIMIT = 256 * MiB
# The piece an http.client chunked upload hands over at a time, as a program
# streaming a file would.
CHUNK = 64 * 1024
# netem's default queue of 1000 packets drops once the flood's small packets
# and an upload's window are in flight together at 200 ms; a real link's
# delay does not drop, so the queue is made long enough not to.
NETEM_LIMIT = 100000


# The later upload: a kept-alive connection whose client first left its
# answers waiting (this many pipelined GET / at once, nothing read for a
# while, so that the server stops reading it), then took them all, then
# uploads the form on the same connection.
LATER_GETS = 300
LATER_WAIT_S = 1.0
LATER_UPLOAD_MB = 5


# ---------------------------------------------------------------- the line-rate reader

def line_rate_server(port, answer):
    """Reads each request's whole body with the kernel's own buffer sizes and
    only then answers: the fastest a body can arrive over this link."""
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((HOST, port))
    ls.listen(128)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    reply = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
             b"Connection: close\r\n\r\n" % len(answer)) + answer
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve_one, args=(conn, reply), daemon=True).start()


def serve_one(conn, reply):
    try:
        buf = bytearray()
        while True:
            i = buf.find(b"\r\n\r\n")
            if i >= 0:
                break
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        fields = {}
        for line in bytes(buf[:i]).decode("latin-1").split("\r\n")[1:]:
            k, _, v = line.partition(":")
            fields[k.strip().lower()] = v.strip().lower()
        if fields.get("expect") == "100-continue":
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        rest = bytes(buf[i + 4:])
        if "chunked" in fields.get("transfer-encoding", ""):
            drain_chunked(conn, rest)
        else:
            drain_length(conn, int(fields.get("content-length", "0")) - len(rest))
        conn.sendall(reply)
        conn.shutdown(socket.SHUT_WR)
    except (OSError, ValueError):
        pass
    finally:
        conn.close()


def drain_length(conn, left):
    scratch = bytearray(1 << 20)
    while left > 0:
        n = conn.recv_into(scratch, min(left, len(scratch)))
        if n == 0:
            raise ConnectionError("end of stream inside the body")
        left -= n


class ChunkedDrain:
    """Chunked framing, decoded only as far as needed to find the body's end:
    size lines parsed, chunk data and their CRLFs skipped by count."""

    def __init__(self):
        self.line = bytearray()
        self.skip = 0
        self.trailer = False
        self.done = False

    def feed(self, buf, n):
        i = 0
        while i < n and not self.done:
            if self.skip:
                k = min(self.skip, n - i)
                self.skip -= k
                i += k
                continue
            j = buf.find(b"\n", i, n)
            if j < 0:
                self.line += buf[i:n]
                return
            self.line += buf[i:j]
            i = j + 1
            line = bytes(self.line).strip()
            self.line.clear()
            if self.trailer:
                self.done = line == b""
                continue
            size = int(line.split(b";")[0], 16)
            if size == 0:
                self.trailer = True
            else:
                self.skip = size + 2  # the data and its CRLF


def drain_chunked(conn, rest):
    d = ChunkedDrain()
    d.feed(rest, len(rest))
    scratch = bytearray(1 << 20)
    while not d.done:
        n = conn.recv_into(scratch)
        if n == 0:
            raise ConnectionError("end of stream inside the chunked body")
        d.feed(scratch, n)


# ---------------------------------------------------------------- servers

class LineRate:
    def __init__(self):
        self.port = PORTS["line-rate"]
        self.dir = tempfile.mkdtemp(prefix="line-rate.", dir="/tmp")
        self.err_path = os.path.join(self.dir, "stderr")
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "--line-rate-server",
                 str(self.port)], cwd=self.dir, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=err, preexec_fn=common._die_with_parent)
        ok = common.wait_until(lambda: self.proc.poll() is not None or
                               common._connects(self.port), 20)
        if self.proc.poll() is not None or not ok:
            self.stop()
            raise common.ServerGone("the line-rate reader did not start: %s" % self.gone())

    def gone(self):
        if self.proc.poll() is None:
            return None
        return "status %s: %s" % (self.proc.returncode,
                                   (common.read_text(self.err_path) or "").strip()[-300:])

    def stop(self):
        common.stop_process(self.proc, signal.SIGTERM)
        subprocess.call(["rm", "-rf", self.dir])
        return self.proc.returncode


class TalomerServer:
    def __init__(self, binary):
        self.port = PORTS["talomer"]
        self.t = common.Talomer(binary)

    def gone(self):
        return self.t.gone()

    def stop(self):
        rc, _ = self.t.stop(timeout=35)
        self.t.cleanup()
        return rc


class NginxServer:
    def __init__(self, answer):
        self.port = PORTS["nginx"]
        text = answer.decode("utf-8")
        if any(ch in text for ch in "'$\\"):
            raise RuntimeError("the golden JSON would need quoting for nginx's return")
        # Nothing about sockets or lingering is set: nginx as installed. Only
        # its 1 MB body limit is lifted, which would answer 413 instead.
        self.n = common.Nginx("client_max_body_size 0;\n"
                              "        location = /formular {\n"
                              "            default_type application/json;\n"
                              "            return 200 '%s';\n"
                              "        }" % text, port=self.port)

    def gone(self):
        rc = self.n.proc.poll()
        return None if rc is None else "status %s" % rc

    def stop(self):
        return self.n.stop()


# ---------------------------------------------------------------- the clients

class Payloads:
    """Each size once: the file (for curl), the browser-like multipart body
    and the raw bytes, all made before any clock starts."""

    BOUNDARY = "----talomerUploadBoundaryq7ZT4Xk"

    def __init__(self, sizes):
        self.dir = tempfile.mkdtemp(prefix="uploads-files.", dir="/tmp")
        self.raw, self.form, self.path = {}, {}, {}
        block = bytes(range(256)) * 4096
        for mb in sizes:
            n = mb * MB
            data = (block * (n // len(block) + 1))[:n]
            self.raw[mb] = data
            self.path[mb] = os.path.join(self.dir, "documento-%dMB.pdf" % mb)
            with open(self.path[mb], "wb") as f:
                f.write(data)
            b = self.BOUNDARY
            self.form[mb] = (
                ("--%s\r\nContent-Disposition: form-data; name=\"municipio\"\r\n\r\nCali\r\n"
                 "--%s\r\nContent-Disposition: form-data; name=\"dian_pdf\"; "
                 "filename=\"documento.pdf\"\r\nContent-Type: application/pdf\r\n\r\n" % (b, b)
                 ).encode() + data + ("\r\n--%s--\r\n" % b).encode())

    def form_type(self):
        return "multipart/form-data; boundary=" + self.BOUNDARY

    def remove(self):
        subprocess.call(["rm", "-rf", self.dir])


class Outcome:
    def __init__(self):
        self.status = None
        self.body = b""
        self.seconds = None
        self.error = None      # what the client saw go wrong: reset, broken pipe, ...
        self.stopped = False   # stopped at its deadline without an answer

    def ok(self, answer):
        return self.error is None and not self.stopped and self.status == 200 and \
            self.body == answer

    def cell(self):
        if self.seconds is None:
            return "-"
        if self.stopped:
            return ">%.1f stopped" % self.seconds
        if self.error:
            return "%.1f %s" % (self.seconds, self.error)
        if self.status != 200:
            return "%.1f status %s" % (self.seconds, self.status)
        return "%.2f" % self.seconds

    def what(self, answer):
        if self.stopped:
            return "no answer within %.1f s, stopped" % self.seconds
        if self.error:
            return "%s after %.2f s" % (self.error, self.seconds)
        if self.status != 200:
            return "status %s after %.2f s" % (self.status, self.seconds)
        if self.body != answer:
            return "200 with %d bytes that are not the golden JSON: %r" % (
                len(self.body), self.body[:80])
        return "200 and the %d-byte JSON in %.2f s" % (len(self.body), self.seconds)


def chunks(data):
    view = memoryview(data)
    for i in range(0, len(view), CHUNK):
        yield view[i:i + CHUNK]


def run_http_client(port, mb, framing, payloads, deadline_s, source=None):
    """One upload with http.client on a new connection, held to `deadline_s`
    in all by a watchdog that shuts the socket down. `source`: the local
    address it connects from (a loopback address of its own, so that a delay
    can be put on its packets alone)."""
    out = Outcome()
    conn = http.client.HTTPConnection(HOST, port, timeout=CAP_S,
                                      source_address=(source, 0) if source else None)
    fired = threading.Event()

    def stop():
        fired.set()
        try:
            conn.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, AttributeError):
            pass

    timer = threading.Timer(deadline_s, stop)
    t0 = time.monotonic()
    try:
        timer.start()
        if framing == "length":
            conn.request("POST", "/formular", body=payloads.form[mb],
                         headers={"Content-Type": payloads.form_type()})
        else:
            conn.request("POST", "/formular", body=chunks(payloads.raw[mb]),
                         headers={"Content-Type": "application/octet-stream",
                                  "Transfer-Encoding": "chunked"}, encode_chunked=True)
        resp = conn.getresponse()
        out.body = resp.read()
        out.status = resp.status
    except (OSError, http.client.HTTPException) as e:
        out.error = type(e).__name__
    finally:
        timer.cancel()
        out.seconds = time.monotonic() - t0
        conn.close()
    if fired.is_set():
        out.stopped, out.error = True, None
    return out


CURL_ERRORS = {7: "refused", 52: "empty reply", 55: "send error (broken pipe)",
               56: "receive error (reset)"}


def run_curl(port, mb, framing, payloads, deadline_s):
    """One upload with curl, timed by curl itself (its start is not in it).
    Expect: 100-continue is switched off, as a browser never sends it: a
    server that answers at once would otherwise be sent no body at all."""
    out = Outcome()
    fd, body_path = tempfile.mkstemp(prefix="uploads-answer.", dir="/tmp")
    os.close(fd)
    argv = ["curl", "-sS", "-o", body_path, "-w", "%{http_code} %{time_total}",
            "--max-time", "%.1f" % deadline_s, "-H", "Expect:"]
    if framing == "length":
        argv += ["-F", "municipio=Cali", "-F",
                 "dian_pdf=@%s;type=application/pdf" % payloads.path[mb]]
    else:
        argv += ["-H", "Content-Type: application/octet-stream",
                 "-H", "Transfer-Encoding: chunked", "--data-binary", "@" + payloads.path[mb]]
    argv.append("http://%s:%d/formular" % (HOST, port))
    t0 = time.monotonic()
    r = subprocess.run(argv, capture_output=True, text=True, timeout=deadline_s + 30)
    try:
        code, total = r.stdout.split()
        out.status, out.seconds = int(code), float(total)
    except ValueError:
        out.seconds = time.monotonic() - t0
    if r.returncode == 28:
        out.stopped = True
    elif r.returncode != 0:
        out.error = "curl %d %s" % (r.returncode,
                                    CURL_ERRORS.get(r.returncode, r.stderr.strip()[:80]))
    with open(body_path, "rb") as f:
        out.body = f.read()
    os.unlink(body_path)
    return out


CLIENT_RUNS = {"http.client": run_http_client, "curl": run_curl}


# ---------------------------------------------------------------- the round trip

def set_round_trip(report, rtt_ms, dev):
    """netem on loopback, which carries both directions through its one
    queue: half the round trip each way. Returns the round trip in force (0
    in dev mode without netem), or None when it could not be had."""
    name = "netem-%dms" % rtt_ms
    try:
        common.netem("delay %.1fms limit %d" % (rtt_ms / 2, NETEM_LIMIT))
    except RuntimeError as e:
        if dev:
            report.info(name, "%s; dev mode goes on with no added delay" % e)
            return 0
        report.fail(name, str(e))
        return None
    got = connect_round_trip()
    lo, hi = rtt_ms * 0.95, rtt_ms * 1.3 + 20
    ok = report.check(name, lo <= got <= hi,
                      "a TCP connect (SYN out, SYN-ACK back) took %.1f ms, median of 5; "
                      "expected %.0f-%.0f ms" % (got, lo, hi))
    return rtt_ms if ok else None


def connect_round_trip():
    ls = socket.socket()
    ls.bind((HOST, 0))
    ls.listen(16)
    times = []
    try:
        for _ in range(5):
            t0 = time.monotonic()
            with socket.create_connection(ls.getsockname(), timeout=10):
                times.append((time.monotonic() - t0) * 1000)
            ls.accept()[0].close()
    finally:
        ls.close()
    return statistics.median(times)


# ---------------------------------------------------------------- the table

class Case:
    def __init__(self, rtt, mb, framing, client):
        self.rtt, self.mb, self.framing, self.client = rtt, mb, framing, client
        self.in_force = rtt  # what netem gave: 0 in dev mode without it
        self.results = {}    # server -> Outcome
        self.bound = None
        self.verdict = "-"

    def name(self, server):
        return "%s-%dms-%dMB-%s-%s" % (server, self.rtt, self.mb, self.framing, self.client)


def table_cases(rtts, sizes):
    return [Case(r, mb, f, c) for r in rtts for mb in sizes for f in FRAMINGS for c in CLIENTS]


def start_server(kind, binary, answer):
    if kind == "line-rate":
        return LineRate()
    if kind == "talomer":
        return TalomerServer(binary)
    return NginxServer(answer)


def run_server_block(report, kind, cases, binary, payloads, answer, full):
    """One server, fresh and alone, over every case of one round trip."""
    rtt = cases[0].rtt
    try:
        server = start_server(kind, binary, answer)
    except (common.ServerGone, RuntimeError, OSError) as e:
        if kind == "nginx":
            report.info("nginx-%dms" % rtt, "not run: %s" % e)
        else:
            report.fail("%s-%dms-start" % (kind, rtt), str(e))
            for c in cases:
                c.verdict = "FAIL (%s did not start)" % kind
        return
    try:
        for c in cases:
            deadline = CAP_S
            if kind == "talomer" and c.bound is not None and not full:
                # Past its bound the case has failed: stopping it there keeps
                # the run of a slow binary within the row's budget.
                deadline = c.bound + 0.5
            out = CLIENT_RUNS[c.client](server.port, c.mb, c.framing, payloads, deadline)
            c.results[kind] = out
            judge(report, kind, c, out, answer)
    finally:
        gone = server.gone()
        rc = server.stop()
        if kind != "nginx":
            report.check("%s-%dms-alive" % (kind, rtt), gone is None,
                         "served every case, then stopped with status %s" % rc
                         if gone is None else "ended during the cases: %s" % gone)


def judge(report, kind, c, out, answer):
    if kind == "line-rate":
        # The reference itself must work, or no talomer case can be judged.
        if report.check(c.name(kind), out.ok(answer), out.what(answer)):
            c.bound = SLOWDOWN * out.seconds + SLACK_S
    elif kind == "talomer":
        if c.bound is None:
            c.verdict = "FAIL (no line rate)"
            report.fail(c.name(kind), "no line-rate time to compare with; talomer: %s" %
                        out.what(answer))
            return
        within = out.ok(answer) and out.seconds <= c.bound
        c.verdict = "pass" if within else "FAIL"
        report.check(c.name(kind), within, "%s; bound %.2f s = %.2f x line rate %.2f s + %.1f s"
                     % (out.what(answer), c.bound, SLOWDOWN, c.results["line-rate"].seconds,
                        SLACK_S))
    else:
        report.info(c.name(kind), out.what(answer))


def results_table(cases, full):
    lines = ["| round trip | size | framing | client | talomer s | line-rate s | nginx s | "
             "bound s | verdict |",
             "|---:|---:|---|---|---:|---:|---:|---:|---|"]
    for c in cases:
        def cell(kind):
            out = c.results.get(kind)
            if out is not None:
                return out.cell()
            return "not run" if full or kind != "nginx" else "(--full)"
        rtt = "%d ms" % c.rtt if c.in_force == c.rtt else "%d ms (dev: 0)" % c.rtt
        lines.append("| %s | %d MB | %s | %s | %s | %s | %s | %s | %s |" % (
            rtt, c.mb, c.framing, c.client, cell("talomer"), cell("line-rate"), cell("nginx"),
            "%.2f" % c.bound if c.bound is not None else "-", c.verdict))
    return lines


# ---------------------------------------------------------------- the flood

class FloodConfig:
    """What bench/abuse_memory.py's Flood reads of its configuration."""
    connecting = 512
    client_buf = 4096  # small client buffers: what piles up waits on the server's side


class HonestUpload:
    """The honest client: http.client, which sends the whole body before it
    reads (curl would stop at talomer's early answer), on a thread of its
    own; its send releases the lock that the flood's loop needs."""

    def __init__(self, payloads):
        self.out = None
        self.thread = threading.Thread(target=self._run, args=(payloads,), daemon=True)
        self.thread.start()

    def _run(self, payloads):
        self.out = run_http_client(PORTS["talomer"], FLOOD_UPLOAD_MB, "length", payloads, CAP_S)

    def done(self):
        return not self.thread.is_alive()

    def wait(self):
        self.thread.join(CAP_S + 5)


def run_flood(report, binary, payloads, answer, conns, rtt_label, alone):
    """talomer in a 256 MiB group without swap, `conns` never-reading
    connections held open (every one it sheds replaced), and one honest
    upload among them."""
    import resource
    am = common.abuse_memory
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < conns * 2 + 1024:
        want = max(conns * 2 + 1024, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    group = server = flood = honest = None
    try:
        hier = am.Hierarchy()
        group = hier.group("uploads-flood-%d" % os.getpid(), FLOOD_LIMIT, FLOOD_LIMIT)
        report.info("flood-group", "%s; memory.max %d MiB%s" % (
            hier.describe(), FLOOD_LIMIT // MiB,
            ", memory.swap.max 0" if os.path.exists(group.f("memory.swap.max")) else ""))
        server = common.Talomer(binary, cgroup=group.path)
        flood = am.Flood("never-reads", PORTS["talomer"], conns, FloodConfig())
        t0 = time.monotonic()
        next_sample = t0
        t_setup = t_upload = None
        in_place = 0
        while honest is None or not honest.done():
            now = time.monotonic()
            if now >= next_sample:
                next_sample = now + 0.1
                group.sample()
            if t_setup is None and (flood.settled(2.0) or now - t0 > FLOOD_SETUP_S):
                t_setup = now
                in_place = flood.ready
                report.time("flood-setup", now - t0)
            if t_setup is not None:
                # Every connection the server sheds is replaced, so that the
                # flood presses as hard while the upload goes on as before.
                flood.n = min(conns + flood.closed + sum(flood.failed.values()),
                              FLOOD_REPLACE * conns)
                if honest is None and now - t_setup >= FLOOD_HOLD_S:
                    t_upload = now
                    honest = HonestUpload(payloads)
            flood.step(0.05)
        upload = honest.out
        report.time("flood-upload", time.monotonic() - t_upload)
        group.sample()
        gone = server.gone()
        final = group.final()
    except (common.ServerGone, RuntimeError, OSError) as e:
        report.fail("flood", "%s: %s" % (type(e).__name__, e))
        return
    finally:
        if honest is not None:
            honest.wait()
        if flood is not None:
            flood.close_all()
        if server is not None:
            server.stop(timeout=35)
            server.cleanup()
        if group is not None:
            group.remove()
    failed = sum(flood.failed.values())
    report.check("flood-in-place", in_place == conns and failed == 0,
                 "%d of %d connections pipelining GET / and never reading at %s before the "
                 "upload, %d connects failed; %d opened in all, %d open at the end, %.0f MiB "
                 "sent" % (in_place, conns, rtt_label, failed, flood.opened,
                           flood.opened - failed - flood.closed, flood.bytes_sent / MiB))
    # A flood the server could simply hold would prove nothing about the
    # limit: it must have had to shed some of it.
    report.check("flood-presses", flood.closed > 0,
                 "the server shed %d flood connections, each replaced; the group hit its "
                 "limit %s times" % (flood.closed, final.get("limit_hits")))
    report.check("flood-no-oom-kill", final["oom_kills"] == 0 and gone is None,
                 "memory.events oom_kill %s; talomer %s" % (
                     final["oom_kills"], gone or "alive"))
    # cgroup v2 counts socket buffers inside memory.peak; v1 (a dev host)
    # keeps them apart, and the sum of the two peaks bounds it from above.
    peak = final.get("total_peak")
    report.check("flood-peak", peak is not None and peak <= FLOOD_LIMIT,
                 "peak %s MiB (socket buffers at most %s MiB), limit %d MiB" % (
                     am.mib(peak), am.mib(final.get("tcp_peak")), FLOOD_LIMIT // MiB))
    beside = "; alone at the line rate %s s" % alone.cell() if alone is not None else ""
    report.check("flood-honest-upload", upload is not None and upload.ok(answer),
                 "http.client %d MB form: %s%s" % (FLOOD_UPLOAD_MB, upload.what(answer)
                                            if upload else "did not run", beside))


# ---------------------------------------------------------------- the scenario

def read_answer(sock, buf, deadline):
    """One answer from `sock` (head and content-length body), after what
    `buf` (a bytearray, consumed) already holds: (status, body)."""
    while b"\r\n\r\n" not in buf:
        if time.monotonic() > deadline:
            raise TimeoutError("no answer head")
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        buf += data
    end = buf.index(b"\r\n\r\n") + 4
    head = bytes(buf[:end]).decode("latin-1")
    length = 0
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(buf) < end + length:
        if time.monotonic() > deadline:
            raise TimeoutError("answer body cut short")
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        buf += data
    body = bytes(buf[end:end + length])
    del buf[:end + length]
    return int(head.split(" ", 2)[1]), body


def later_upload(report, binary, payloads, answer, alone, rtt_label):
    """The receive queue of a connection that paused reading is left to the
    kernel, so a later upload on it goes at the line rate: a client
    pipelines LATER_GETS requests and reads nothing for LATER_WAIT_S (the
    server's answers wait, and it stops reading), then takes every answer,
    then uploads the form on the same connection."""
    name = "later-upload-%dMB" % LATER_UPLOAD_MB
    if alone is None or not alone.ok(answer):
        report.fail(name, "no line-rate time to compare with")
        return
    bound = SLOWDOWN * alone.seconds + SLACK_S
    try:
        server = TalomerServer(binary)
    except (common.ServerGone, RuntimeError, OSError) as e:
        report.fail(name, "talomer did not start: %s" % e)
        return
    body = payloads.form[LATER_UPLOAD_MB]
    head = ("POST /formular HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\nContent-Length: %d"
            "\r\n\r\n" % (payloads.form_type(), len(body))).encode()
    what = None
    try:
        sock = socket.create_connection((HOST, server.port), timeout=CAP_S)
        with sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * LATER_GETS)
            time.sleep(LATER_WAIT_S)
            buf = bytearray()
            deadline = time.monotonic() + CAP_S
            statuses = [read_answer(sock, buf, deadline)[0] for _ in range(LATER_GETS)]
            if statuses != [200] * LATER_GETS:
                what = "the pipelined answers: %r" % sorted(set(statuses))
            else:
                t0 = time.monotonic()
                sock.sendall(head + body)
                status, got = read_answer(sock, buf, time.monotonic() + CAP_S)
                seconds = time.monotonic() - t0
                ok = status == 200 and got == answer and seconds <= bound
                report.check(name, ok, "%d pipelined answers taken after %.1f s, then on the same "
                             "connection: %d and %s JSON in %.2f s; bound %.2f s = %.2f x line "
                             "rate %.2f s + %.1f s, at %s" % (
                                 LATER_GETS, LATER_WAIT_S, status,
                                 "the %d-byte" % len(got) if got == answer else "a wrong",
                                 seconds, bound, SLOWDOWN, alone.seconds, SLACK_S, rtt_label))
                return
    except (OSError, ValueError) as e:
        what = "%s: %s" % (type(e).__name__, e)
    finally:
        server.stop()
    report.fail(name, what)


def parse_args(argv):
    a = {"binary": common.TALOMER, "full": False, "dev": False, "flood": True,
         "table": True, "rtts": ROUND_TRIPS_MS, "sizes": SIZES_MB, "conns": FLOOD_CONNS}
    argv = list(argv)
    while argv:
        x = argv.pop(0)
        if x == "--binary":
            a["binary"] = os.path.abspath(argv.pop(0))
        elif x in ("--full", "--dev"):
            a[x[2:]] = True
        elif x == "--no-flood":
            a["flood"] = False
        elif x == "--flood-only":
            a["table"] = False
        elif x == "--rtts":
            a["rtts"] = tuple(int(v) for v in argv.pop(0).split(","))
        elif x == "--sizes":
            a["sizes"] = tuple(int(v) for v in argv.pop(0).split(","))
        elif x == "--conns":
            a["conns"] = int(argv.pop(0))
        else:
            raise ValueError("unknown argument %r" % x)
    return a


def run(report, args):
    a = parse_args(args)
    answer = common.RECORD
    sizes = sorted(set(a["sizes"]) | ({FLOOD_UPLOAD_MB} if a["flood"] else set()))
    servers = ["line-rate", "talomer"] + (["nginx"] if a["full"] else [])
    cases = table_cases(a["rtts"], a["sizes"]) if a["table"] else []
    report.info("uploads", "binary %s; MB = 10^6 bytes; servers %s; talomer's bound %.2f x "
                "line rate + %.1f s" % (a["binary"], ", ".join(servers), SLOWDOWN, SLACK_S))
    payloads = Payloads(sizes)
    try:
        for rtt in a["rtts"]:
            in_force = set_round_trip(report, rtt, a["dev"])
            block = [c for c in cases if c.rtt == rtt]
            if in_force is None:
                for c in block:
                    c.verdict = "FAIL (no netem)"
                continue
            for c in block:
                c.in_force = in_force
            if block:
                with report.timed("uploads-%dms" % rtt):
                    for kind in servers:
                        run_server_block(report, kind, block, a["binary"], payloads, answer,
                                         a["full"])
            if a["table"] and LATER_UPLOAD_MB in a["sizes"] and rtt == max(a["rtts"]):
                alone = next((c.results.get("line-rate") for c in block
                              if c.mb == LATER_UPLOAD_MB and c.framing == "length" and
                              c.client == "http.client"), None)
                with report.timed("later-upload"):
                    later_upload(report, a["binary"], payloads, answer, alone,
                                 "a %d ms round trip" % in_force)
            if a["flood"] and rtt == max(a["rtts"]):
                alone = next((c.results.get("line-rate") for c in block
                              if c.mb == FLOOD_UPLOAD_MB and c.framing == "length" and
                              c.client == "http.client"), None)
                with report.timed("flood"):
                    run_flood(report, a["binary"], payloads, answer, a["conns"],
                              "a %d ms round trip" % in_force, alone)
    finally:
        common.netem(None)
        payloads.remove()
    # The table, for a README: sed -n 's/^INFO uploads-table: //p' results
    for line in results_table(cases, a["full"]):
        report.info("uploads-table", line)


def main(argv):
    if len(argv) == 2 and argv[0] == "--line-rate-server":
        line_rate_server(int(argv[1]), common.RECORD)
        return 0
    # On a host: the same scenario, its lines on standard output.
    t0 = time.monotonic()
    with common.Report("/dev/null") as report:
        try:
            run(report, argv)
        except common.Abort:
            pass
        finally:
            common.stop_leftovers()
        report.time("scenario", time.monotonic() - t0)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
