#!/usr/bin/env python3
"""The proxy matrix: every row of corpus.py sent through real front proxies to a backend,
with a second client's GET / beside it, and a recording relay between each proxy and its
backend. run.sh enters a private network namespace and starts this script; it starts every
process itself and stops each by the id it recorded.

Each (proxy, backend) pair has its own proxy process and relay and runs the rows one after
the other; the pairs run at once. Per row and pair, over the gaps:
  (a) the second client got something other than the landing page (another's answer, the
      smuggled request's 404, a 5xx, a reset, nothing in time);
  (b) on one upstream connection the server wrote more answers than the requests a strict
      reader finds in what the proxy forwarded (the smuggled request was answered), or the
      proxy forwarded bytes that a strict reader rejects (the proxy's fault by itself);
  (c) neither: they agree.
A fault with talomer behind the proxy and none with nginx behind the same proxy is the
server's; one that nginx shows too is the proxy's. Across the whole run, every upstream
connection that the server closed first must have ended with an answer that said close,
an error answer, or the keep-alive deadline: any other is a silent close, which a proxy
that reuses connections turns into another client's 502. A close after the proxy forwarded
bytes that a strict reader rejects (a chunked body whose grammar breaks after its answer
has gone) is listed apart as the proxy's: the server cannot take back an answer it wrote
before those bytes came, and reading them strictly is what keeps it from being smuggled to.
Exit status: 1 when a fault is the server's or a connection closed silently, 2 when the
matrix could not run (a proxy or backend did not start).
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus  # noqa: E402
import http1  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
PAGE = open(os.path.join(ROOT, "tests/golden/landing_page.html"), "rb").read()
JSON = open(os.path.join(ROOT, "tests/golden/impact_analysis.json"), "rb").read()
TALOMER_PORT = 8080  # fixed by the binary
NGINX_BACKEND_PORT = 8081
A_WAIT = 0.6         # how long the row's own client waits for its answers
B_WAIT = 2.0         # how long the second client waits for the landing page
IDLE_DEADLINE = 4.5  # the server closes a kept-alive connection idle for 5 s
GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
AFTER_ANSWER = -1    # the gap "as soon as the row's client has its answer"

# --------------------------------------------------------------------------- processes

class Processes:
    """Every process this run started, stopped by the id recorded at start."""

    def __init__(self):
        self.procs = []
        self.lock = threading.Lock()

    def start(self, name, argv, cwd, env=None, log=None):
        out = open(log or os.path.join(cwd, name + ".log"), "ab")
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True)
        with self.lock:
            self.procs.append((name, p))
        return p

    def stop_all(self):
        with self.lock:
            procs, self.procs = self.procs[::-1], []  # the proxies before their backends
        for _, p in procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)  # its own group: the id we recorded
                except ProcessLookupError:
                    pass
        deadline = time.time() + 5
        for _, p in procs:
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                p.wait()


def wait_port(port, seconds, proc=None):
    end = time.time() + seconds
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def fill(template, dest, **values):
    text = open(os.path.join(HERE, template)).read()
    for k, v in values.items():
        text = text.replace("@@%s@@" % k, str(v))
    assert "@@" not in text, (template, text[text.index("@@"):][:40])
    with open(dest, "w") as f:
        f.write(text)
    return dest


# --------------------------------------------------------------------------- relay

class Recorded:
    """One upstream connection as the relay saw it."""

    def __init__(self, cid, t):
        self.id = cid
        self.opened = t
        self.fwd = []   # (time, bytes) the proxy sent
        self.ans = []   # (time, bytes) the server sent
        self.closes = []  # (time, side, how): side 'server' or 'proxy', how 'eof' or 'reset'

    def first_close(self):
        return self.closes[0] if self.closes else None


class Relay:
    def __init__(self, port, backend_port):
        self.backend_port = backend_port
        self.conns = []
        self.lock = threading.Lock()
        self.last = time.time()
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", port))
        self.ls.listen(64)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                down, _ = self.ls.accept()
            except OSError:
                return
            with self.lock:
                rec = Recorded(len(self.conns), time.time())
                self.conns.append(rec)
            threading.Thread(target=self.serve, args=(rec, down), daemon=True).start()

    def serve(self, rec, down):
        try:
            up = socket.create_connection(("127.0.0.1", self.backend_port), 2)
            up.settimeout(None)
        except OSError:
            rec.closes.append((time.time(), "server", "refused"))
            down.close()
            return
        for s in (up, down):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        t = threading.Thread(target=self.pump, args=(rec, down, up, rec.fwd, "proxy"))
        t.start()
        self.pump(rec, up, down, rec.ans, "server")
        t.join()
        up.close()
        down.close()

    def pump(self, rec, src, dst, chunks, side):
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                rec.closes.append((time.time(), side, "reset"))
                abort(dst)
                return
            now = time.time()
            self.last = now
            if not data:
                rec.closes.append((now, side, "eof"))
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            chunks.append((now, data))
            try:
                dst.sendall(data)
            except OSError:
                return  # the other side's reader records how it ended


def abort(s):
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass


def joined(chunks):
    """The bytes and, for each chunk, (offset where it ends, time)."""
    buf, marks, n = bytearray(), [], 0
    for t, d in chunks:
        buf += d
        n += len(d)
        marks.append((n, t))
    return bytes(buf), marks


def time_at(marks, offset):
    for end, t in marks:
        if offset < end:
            return t
    return marks[-1][1] if marks else 0.0


def analyse(rec):
    """Requests and answers of one connection, each with the time its first byte crossed."""
    fbuf, fmarks = joined(rec.fwd)
    abuf, amarks = joined(rec.ans)
    reqs, ferr = http1.parse_stream(fbuf, http1.parse_request, partial=True)
    for r in reqs:
        r["t"] = time_at(fmarks, r["start"])
    invalid_at = None
    if ferr not in (None, "short"):
        off = reqs[-1]["end"] if reqs else 0
        invalid_at = (time_at(fmarks, off), ferr, fbuf[off:off + 120])
        # the request a strict reader stops in was forwarded too, whatever its framing
        reqs.append({"start": off, "end": len(fbuf), "invalid": True, "method": "GET",
                     "t": time_at(fmarks, off)})
    resps, pos, i, aerr = [], 0, 0, None
    ended = any(side == "server" for _, side, _ in rec.closes)
    while pos < len(abuf):
        method = reqs[i]["method"] if i < len(reqs) else "GET"
        try:
            r, pos = http1.parse_response(abuf, pos, method, ended)
        except http1.Short:
            aerr = "short"
            break
        except http1.Invalid as e:
            aerr = str(e)
            break
        r["t"] = time_at(amarks, r["start"])
        r["t_end"] = time_at(amarks, max(r["start"], r["end"] - 1))
        r["raw_head"] = abuf[r["start"]:min(r["end"], r["start"] + 300)]
        if r["status"] >= 200:
            i += 1
        resps.append(r)
    return {"reqs": reqs, "invalid_at": invalid_at, "resps": resps, "aerr": aerr,
            "fbuf": fbuf, "abuf": abuf}


def unasked(an):
    """The answers that went out before the proxy had begun the request they answer:
    answer j is to request j, so an answer with no j-th request before it answered
    something the proxy did not send (a request smuggled inside another)."""
    finals = [r for r in an["resps"] if r["status"] >= 200]
    return [r for j, r in enumerate(finals) if j >= len(an["reqs"]) or an["reqs"][j]["t"] > r["t"]]


def silent(rec, an):
    """Whether the server closed this connection first without saying so: not after an
    answer that said close, not after an error answer, not at the idle deadline."""
    fc = rec.first_close()
    if not fc or fc[1] != "server" or fc[2] == "refused":
        return False
    last_byte = max([t for t, _ in rec.fwd[-1:]] + [t for t, _ in rec.ans[-1:]] + [rec.opened])
    if fc[0] - last_byte >= IDLE_DEADLINE:
        return False
    finals = [r for r in an["resps"] if r["status"] >= 200]
    return not (finals and (http1.says_close(finals[-1]) or finals[-1]["status"] >= 400))


def selftest():
    """The judges on records made up here, each way: a run whose judges could not find
    a fault would pass whatever the server did."""
    page = b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok"
    missing = b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n"
    post = b"POST /formular HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % corpus.N + corpus.SMUGGLED
    cases = [  # forwarded, answered, closes (side, how, seconds after), unasked answers, silent
        ([post], [page], [("proxy", "eof", 0.1)], 0, False),
        ([post], [page, missing], [("proxy", "eof", 0.1)], 1, False),
        ([post, GET], [page, page], [("server", "eof", 0.01)], 0, True),
        ([post], [page.replace(b"OK\r\n", b"OK\r\nconnection: close\r\n")], [("server", "eof", 0.01)], 0, False),
        ([post], [missing.replace(b"404 Not Found", b"400 Bad Request")], [("server", "reset", 0.01)], 0, False),
        ([post], [page], [("server", "eof", IDLE_DEADLINE + 0.5)], 0, False),
        ([b"POST /formular HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n"], [page],
         [("server", "eof", 0.01)], 0, True),
    ]
    for i, (fwd, ans, closes, want_unasked, want_silent) in enumerate(cases):
        rec, t = Recorded(0, 1000.0), 1000.0
        for f, a in zip(fwd, ans + [None] * len(fwd)):
            t += 0.01
            rec.fwd.append((t, f))
            if a:
                t += 0.001
                rec.ans.append((t, a))
        for a in ans[len(fwd):]:
            t += 0.001
            rec.ans.append((t, a))
        for side, how, after in closes:
            rec.closes.append((t + after, side, how))
        an = analyse(rec)
        got = (len(unasked(an)), silent(rec, an))
        if got != (want_unasked, want_silent):
            raise SystemExit("matrix self-test case %d: got %r, want %r" % (i, got, (want_unasked, want_silent)))


# --------------------------------------------------------------------------- clients

def read_answers(sock, method, until, enough=None):
    """Reads from sock until EOF, the time `until`, or enough(answers) holds; returns
    (answers, raw bytes, how it ended)."""
    buf, how = b"", "timeout"
    answers = []
    while True:
        left = until - time.time()
        if left <= 0:
            break
        sock.settimeout(min(left, 0.02) if enough else left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            if enough and enough(answers):
                how = "done"
                break
            continue
        except OSError as e:
            how = "reset" if isinstance(e, ConnectionResetError) else "error"
            break
        if not data:
            how = "eof"
            break
        buf += data
        answers, _ = http1.parse_stream(buf, lambda b, p: http1.parse_response(b, p, method, False))
        if enough:
            enough(answers)
    if how == "eof":
        answers, _ = http1.parse_stream(buf, lambda b, p: http1.parse_response(b, p, method, True))
    return answers, buf, how


def second_client(port, start_at, out, when=None, sock=None):
    """GET / at start_at, or, with `when` (an Event), on the connected `sock` as soon as
    `when` is set: right after the row's client got its answer, which is when a proxy
    hands the upstream connection that answered it to the next request."""
    if when is not None:
        when.wait(A_WAIT + 0.1)
    else:
        time.sleep(max(0.0, start_at - time.time()))
    out["t"] = time.time()
    try:
        s = sock or socket.create_connection(("127.0.0.1", port), B_WAIT)
    except OSError as e:
        out["fault"] = "connect: %s" % e
        return
    try:
        s.sendall(GET)
        buf, how = b"", "timeout"
        until = time.time() + B_WAIT
        while time.time() < until:
            s.settimeout(until - time.time())
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            except OSError as e:
                how = "reset" if isinstance(e, ConnectionResetError) else str(e)
                break
            if not data:
                how = "eof"
                break
            buf += data
            answers, _ = http1.parse_stream(buf, lambda b, p: http1.parse_response(b, p, "GET", False))
            if answers and answers[0]["status"] >= 200:
                how = "answer"
                break
        answers, _ = http1.parse_stream(buf, lambda b, p: http1.parse_response(b, p, "GET", how == "eof"))
        finals = [a for a in answers if a["status"] >= 200]
        if not finals:
            out["fault"] = "no answer (%s) %r" % (how, buf[:60])
            return
        a = finals[0]
        head_end = buf.find(b"\r\n\r\n", a["start"]) + 4
        if a["status"] != 200:
            out["fault"] = "status %d" % a["status"]
        elif buf[head_end:a["end"]] != PAGE:
            out["fault"] = "200 with another body (%d bytes)" % (a["end"] - head_end)
        out["status"] = a["status"]
    finally:
        s.close()


def trial(port, data, method, gap):
    """One row at one gap: the row's client sends its bytes, the second client sends GET /
    `gap` seconds later. Returns the second client's result and the row client's answers."""
    b = {}
    try:
        a = socket.create_connection(("127.0.0.1", port), 2)
    except OSError as e:
        return {"fault": "proxy refused: %s" % e}, [], b"", "refused"
    a.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    t0 = time.time()
    answered, bsock = None, None
    if gap == AFTER_ANSWER:
        answered = threading.Event()
        try:
            bsock = socket.create_connection(("127.0.0.1", port), 2)
            bsock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError as e:
            b["fault"] = "connect: %s" % e
    bt = threading.Thread(target=second_client, args=(port, t0 + (gap if answered is None else 0), b, answered, bsock))
    try:
        a.sendall(data)
    except OSError:
        pass
    if "fault" not in b:
        bt.start()

    def enough(ans):
        got = any(x["status"] >= 200 for x in ans)
        if got and answered is not None:
            answered.set()
        return got and not bt.is_alive()

    answers, buf, how = read_answers(a, method, time.time() + A_WAIT, enough=enough)
    if answered is not None:
        answered.set()
    if bt.ident:
        bt.join()
    a.close()
    return b, answers, buf, how


# --------------------------------------------------------------------------- proxies

def nginx_argv(conf, d):
    return ["nginx", "-c", conf, "-p", d + "/", "-e", os.path.join(d, "error.log")]


def start_proxy(procs, kind, d, front, up):
    """Starts one proxy from its configuration file in this folder; returns its process."""
    v = dict(FRONT=front, UP=up, DIR=d)
    if kind == "haproxy":
        conf = fill("haproxy.cfg", os.path.join(d, "haproxy.cfg"), **v)
        return procs.start(kind, ["haproxy", "-db", "-f", conf], d)
    if kind in ("nginx-ingress", "nginx"):
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        conf = fill(kind + ".conf", os.path.join(d, "nginx.conf"), **v)
        return procs.start(kind, nginx_argv(conf, d), d)
    if kind == "varnish":
        vcl = fill("varnish.vcl", os.path.join(d, "default.vcl"), **v)
        return procs.start(kind, ["varnishd", "-F", "-a", "127.0.0.1:%d" % front, "-f", vcl,
                                  "-n", os.path.join(d, "varnish"), "-s", "malloc,32m",
                                  "-p", "backend_idle_timeout=4", "-p", "thread_pools=1",
                                  "-p", "thread_pool_min=10"], d)
    if kind == "trafficserver":
        conf = os.path.join(d, "etc")
        shutil.copytree("/etc/trafficserver", conf)
        for f in ("records.config", "remap.config", "storage.config"):
            fill("trafficserver/" + f, os.path.join(conf, f), **v)
        for sub in ("log", "run", "cache"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        env = dict(os.environ, PROXY_CONFIG_CONFIG_DIR=conf,
                   PROXY_CONFIG_LOG_LOGFILE_DIR=os.path.join(d, "log"),
                   PROXY_CONFIG_LOCAL_STATE_DIR=os.path.join(d, "run"),
                   PROXY_CONFIG_BIN_PATH="/usr/bin")
        return procs.start(kind, ["traffic_server"], d, env=env)
    if kind == "apache":
        os.makedirs(os.path.join(d, "run"), exist_ok=True)
        conf = fill("apache2.conf", os.path.join(d, "apache2.conf"), **v)
        return procs.start(kind, ["apache2", "-X", "-f", conf], d,
                           env=dict(os.environ, APACHE_RUN_DIR=d))
    if kind == "caddy":
        conf = fill("Caddyfile", os.path.join(d, "Caddyfile"), **v)
        env = dict(os.environ, HOME=d, XDG_DATA_HOME=d, XDG_CONFIG_HOME=d)
        return procs.start(kind, ["caddy", "run", "--config", conf, "--adapter", "caddyfile"], d, env=env)
    if kind == "squid":
        os.makedirs(os.path.join(d, "cache"), exist_ok=True)
        conf = fill("squid.conf", os.path.join(d, "squid.conf"), **v)
        for f in (d, os.path.join(d, "cache")):
            shutil.chown(f, "proxy")  # Squid writes its logs as its own user
        return procs.start(kind, ["squid", "-N", "-f", conf], d)
    raise ValueError(kind)


PROXIES = ["haproxy", "nginx-ingress", "nginx", "varnish", "trafficserver", "apache", "caddy", "squid"]


def start_backends(procs, binary, work, backends):
    ports = {}
    if "talomer" in backends:
        d = os.path.join(work, "talomer")
        os.makedirs(d)
        p = procs.start("talomer", [binary], d)
        if not wait_port(TALOMER_PORT, 10, p):
            raise SystemExit("talomer did not listen on %d (log: %s)" % (TALOMER_PORT, d))
        ports["talomer"] = TALOMER_PORT
    if "nginx" in backends:
        d = os.path.join(work, "nginx-backend")
        os.makedirs(d)
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(d, sub))
        shutil.copy(os.path.join(ROOT, "tests/golden/landing_page.html"), d)
        conf = fill("nginx-backend.conf", os.path.join(d, "nginx.conf"), DIR=d,
                    PORT=NGINX_BACKEND_PORT, JSON=JSON.decode())
        p = procs.start("nginx-backend", nginx_argv(conf, d), d)
        if not wait_port(NGINX_BACKEND_PORT, 10, p):
            raise SystemExit("nginx backend did not listen (log: %s)" % d)
        ports["nginx"] = NGINX_BACKEND_PORT
    return ports


# --------------------------------------------------------------------------- one pair

class Pair:
    def __init__(self, proxy, backend, front, relay_port, backend_port, work):
        self.proxy, self.backend, self.front = proxy, backend, front
        self.dir = os.path.join(work, "%s--%s" % (proxy, backend))
        os.makedirs(self.dir)
        self.relay = Relay(relay_port, backend_port)
        self.trials = []  # dicts: row, gap, t, b, a_statuses
        self.error = None
        self.stopped = float("inf")

    def start(self, procs):
        p = start_proxy(procs, self.proxy, self.dir, self.front, self.relay.ls.getsockname()[1])
        if not wait_port(self.front, 20, p):
            self.error = "did not listen (see %s)" % self.dir
            return
        # The landing page through the proxy, or the pair cannot run.
        for _ in range(3):
            b = {}
            second_client(self.front, 0, b)
            if "fault" not in b:
                return
            time.sleep(0.5)
        self.error = "GET / through it: %s (see %s)" % (b["fault"], self.dir)

    def settle(self):
        end = time.time() + 0.25
        while time.time() < end and time.time() - self.relay.last < 0.025:
            time.sleep(0.005)

    def run(self, rows, gaps, deadline):
        for name, family, data in rows:
            method = data.split(b" ", 1)[0].decode("latin-1").upper()
            for gap in gaps:
                if time.time() > deadline:
                    self.error = self.error or "global time limit reached"
                    return
                t = time.time()
                b, answers, buf, how = trial(self.front, data, method, gap)
                self.trials.append({"row": name, "gap": gap, "t": t, "b": b,
                                    "a": [x["status"] for x in answers], "a_how": how,
                                    "a_raw": buf[:200]})
                self.settle()

    def judge(self):
        """Per trial, verdict (b) from the relay's record; per row, both verdicts."""
        starts = [tr["t"] for tr in self.trials] + [float("inf")]

        def trial_of(t):
            lo = 0
            for i, s in enumerate(starts[:-1]):
                if s <= t:
                    lo = i
            return lo

        for tr in self.trials:
            tr["extra"], tr["fwd_invalid"], tr["conns"] = [], [], set()
        with open(os.path.join(self.dir, "trials.txt"), "w") as f:
            for tr in self.trials:
                f.write("%.3f %s gap=%s b=%r a=%r %s %r\n" % (tr["t"], tr["row"], gap_name(tr["gap"]), tr["b"], tr["a"], tr["a_how"], tr["a_raw"][:100]))
        self.analysed = []
        dump = open(os.path.join(self.dir, "relay.txt"), "w")
        for rec in self.relay.conns:
            an = analyse(rec)
            self.analysed.append((rec, an))
            dump.write("=== conn %d opened %.3f closes %r\n" % (rec.id, rec.opened, rec.closes))
            for t, d in sorted([(t, ">> %r" % d) for t, d in rec.fwd] + [(t, "<< %r" % d[:400]) for t, d in rec.ans]):
                dump.write("%.3f %s\n" % (t, d[:20000]))
            per = {}
            finals = [r for r in an["resps"] if r["status"] >= 200]
            for r in unasked(an):
                per.setdefault(trial_of(r["t"]), [0, 0])[0] = -1
            for r in an["reqs"]:
                ti = trial_of(r["t"])
                if per.setdefault(ti, [0, 0])[0] >= 0:
                    per[ti][0] += 1
            bad_from = None
            if an["invalid_at"]:
                ti = trial_of(an["invalid_at"][0])
                bad_from = ti
                self.trials[ti]["fwd_invalid"].append((rec.id, an["invalid_at"][1], an["invalid_at"][2]))
            for ti, (nreq, nresp) in per.items():
                self.trials[ti]["conns"].add(rec.id)
                if bad_from is not None and ti >= bad_from:
                    continue
                if nreq < 0:
                    self.trials[ti]["extra"].append((rec.id, len(an["reqs"]), len(finals)))

    def silent_closes(self):
        out = []
        for rec, an in self.analysed:
            fc = rec.first_close()
            if not silent(rec, an) or fc[0] >= self.stopped:
                continue
            # Framing the proxy broke, forwarded before the close.
            after_invalid = an["invalid_at"] is not None and an["invalid_at"][0] <= fc[0]
            tc = fc[0]
            before = [tr for tr in self.trials if tr["t"] <= tc]
            row = before[-1]["row"] if before else "-"
            finals = [r for r in an["resps"] if r["status"] >= 200]
            last = finals[-1]["raw_head"] if finals else b""
            out.append({"pair": "%s/%s" % (self.proxy, self.backend), "conn": rec.id, "row": row,
                        "how": fc[2], "after_last_answer_s": round(tc - (finals[-1]["t_end"] if finals else rec.opened), 3),
                        "last_answer_head": last.split(b"\r\n\r\n")[0], "answers": len(finals),
                        "requests": len(an["reqs"]), "after_invalid": after_invalid})
        return out

    def rows(self):
        """row -> {'a': gaps where the second client failed, 'extra': gaps where the server
        answered more than was forwarded, 'fwd': gaps where the proxy forwarded invalid bytes,
        'notes': [...]}"""
        out = {}
        for tr in self.trials:
            r = out.setdefault(tr["row"], {"a": 0, "extra": 0, "fwd": 0, "n": 0, "notes": [], "a_status": set()})
            r["n"] += 1
            r["a_status"].update(tr["a"] or [tr["a_how"]])
            if "fault" in tr["b"]:
                r["a"] += 1
                r["notes"].append("gap %s: second client %s" % (gap_name(tr["gap"]), tr["b"]["fault"]))
            if tr["extra"]:
                r["extra"] += 1
                c, q, a = tr["extra"][0]
                r["notes"].append("gap %s: conn %d: an answer before its request (%d requests forwarded, %d answers in all)" % (gap_name(tr["gap"]), c, q, a))
            if tr["fwd_invalid"]:
                r["fwd"] += 1
                c, why, raw = tr["fwd_invalid"][0]
                r["notes"].append("gap %s: conn %d forwarded what a strict reader rejects: %s" % (gap_name(tr["gap"]), c, why))
        return out


# --------------------------------------------------------------------------- report

def gap_name(g):
    return "ans" if g == AFTER_ANSWER else "%dms" % round(g * 1000)


def cell(r):
    if r is None:
        return "-"
    parts = []
    if r["a"]:
        parts.append("a%d" % r["a"])
    if r["extra"]:
        parts.append("b%d" % r["extra"])
    if r.get("closes"):
        parts.append("c%d" % r["closes"])
    if not parts:
        return "ok" + ("·f" if r["fwd"] else "")
    return " ".join(parts) + ("·f" if r["fwd"] else "")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--proxies", default=",".join(PROXIES))
    ap.add_argument("--backends", default="talomer,nginx")
    ap.add_argument("--gaps-ms", default="0,10,50,ans",
                    help="when the second client sends, after the row's client; ans: once it has its answer")
    ap.add_argument("--rows", default="", help="only rows whose name contains one of these (comma-separated)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--limit-s", type=float, default=480)
    ap.add_argument("--command", default="")
    args = ap.parse_args()

    selftest()
    started = time.time()
    deadline = started + args.limit_s
    binary = os.path.abspath(args.binary)
    proxies = [p for p in args.proxies.split(",") if p]
    backends = [b for b in args.backends.split(",") if b]
    gaps = [AFTER_ANSWER if g == "ans" else int(g) / 1000 for g in args.gaps_ms.split(",")]
    rows = [r for r in corpus.ROWS if not args.rows or any(k in r[0] for k in args.rows.split(","))]
    work = os.environ.get("PROXIES_WORK") or "/tmp"
    procs = Processes()
    pairs = []
    signal.signal(signal.SIGTERM, lambda *_: (procs.stop_all(), os._exit(3)))
    try:
        ports = start_backends(procs, binary, work, backends)
        for i, proxy in enumerate(proxies):
            for j, backend in enumerate(backends):
                pairs.append(Pair(proxy, backend, 7000 + 10 * i + j, 9000 + 10 * i + j, ports[backend], work))
        threads = [threading.Thread(target=p.start, args=(procs,)) for p in pairs]
        [t.start() for t in threads]
        [t.join() for t in threads]
        broken = [p for p in pairs if p.error]
        for p in broken:
            print("FAIL %s behind %s: %s" % (p.backend, p.proxy, p.error))
        if broken:
            return 2
        print("%d rows x %d gaps through %s, backends %s" % (len(rows), len(gaps), ", ".join(proxies), ", ".join(backends)))
        threads = [threading.Thread(target=p.run, args=(rows, gaps, deadline)) for p in pairs]
        [t.start() for t in threads]
        [t.join() for t in threads]
        time.sleep(0.3)
    finally:
        for p in pairs:
            p.stopped = time.time()  # closes from here on are the stop's, not judged
        procs.stop_all()
    time.sleep(0.2)  # the relays see the proxies' closes
    elapsed = time.time() - started
    for p in pairs:
        p.judge()
    cut = [p for p in pairs if p.error]
    return report(args, pairs, rows, proxies, backends, gaps, elapsed, cut, binary)


def report(args, pairs, rows, proxies, backends, gaps, elapsed, cut, binary):
    by = {(p.proxy, p.backend): p.rows() for p in pairs}
    closes = [s for p in pairs if p.backend == "talomer" for s in p.silent_closes()]
    silent = [s for s in closes if not s["after_invalid"]]
    after_invalid = [s for s in closes if s["after_invalid"]]
    silent_nginx = [s for p in pairs if p.backend == "nginx" for s in p.silent_closes()]
    for s in silent + silent_nginx:
        r = by[tuple(s["pair"].split("/"))].get(s["row"])
        if r is not None:
            r["closes"] = r.get("closes", 0) + 1
    counts = {"agree": 0, "proxy": 0, "server": 0}
    fwd_cells = 0
    lines_fault = []
    table = []
    for name, family, data in rows:
        cells = []
        for proxy in proxies:
            t = by.get((proxy, "talomer"), {}).get(name)
            n = by.get((proxy, "nginx"), {}).get(name)
            tf = bool(t and (t["a"] or t["extra"]))
            nf = bool(n and (n["a"] or n["extra"]))
            if (t and t["fwd"]) or (n and n["fwd"]):
                fwd_cells += 1
            if t and t.get("closes"):
                who = "server"  # a silent close is the server's whatever nginx does
            elif tf and not nf and "nginx" in backends:
                who = "server"
            elif tf and "nginx" not in backends:
                who = "server"
            elif tf or nf:
                who = "proxy"
            else:
                who = "agree"
            counts[who] += 1
            mark = {"server": " **S**", "proxy": " P", "agree": ""}[who]
            text = " / ".join(x for x in [cell(t) if "talomer" in backends else None,
                                            cell(n) if "nginx" in backends else None] if x) + mark
            cells.append(text)
            if who != "agree":
                notes = []
                for b, r in (("talomer", t), ("nginx", n)):
                    if r and r.get("closes"):
                        notes.append("%s: closed %d upstream connections silently after this row "
                                     "(see Silent closes)" % (b, r["closes"]))
                    if r and r["notes"]:
                        notes.append("%s: %s" % (b, "; ".join(r["notes"][:3])))
                lines_fault.append("- `%s` via %s — **%s**: %s" % (name, proxy, who, " | ".join(notes)))
        table.append("| `%s` | %s | %s |" % (name, family, " | ".join(cells)))
    conns = sum(len(p.relay.conns) for p in pairs)
    trials = sum(len(p.trials) for p in pairs)

    md = ["# Proxy matrix results", "",
          "Command: `%s`  " % (args.command or " ".join(sys.argv)),
          "Binary: `%s`; %d rows x %d proxies x %d backends x gaps %s: %d trials, %d upstream connections, %.0f s." % (
              binary, len(rows), len(proxies), len(backends), ",".join(gap_name(g) for g in gaps),
              trials, conns, elapsed), "",
          "Cells: talomer / nginx behind the proxy. `ok`: they agree at every gap; `aN`: at N gaps the "
          "second client did not get the landing page; `bN`: at N gaps the server answered more "
          "requests on an upstream connection than the proxy forwarded; `cN`: the server closed N "
          "upstream connections silently after this row; `·f`: the proxy forwarded "
          "bytes a strict reader rejects (the proxy's doing). **S**: a fault with talomer behind the "
          "proxy and none with nginx (the server's); P: nginx shows it too (the proxy's).", "",
          "Verdicts (row x proxy): %d agree, %d proxy's, %d server's; %d cells where the proxy forwarded invalid bytes." % (
              counts["agree"], counts["proxy"], counts["server"], fwd_cells),
          "Silent closes by talomer: %d (by the nginx backend: %d); closes by talomer after the proxy "
          "forwarded bytes a strict reader rejects: %d." % (len(silent), len(silent_nginx), len(after_invalid)), ""]
    if cut:
        md.append("Pairs cut short: " + ", ".join("%s/%s (%s)" % (p.proxy, p.backend, p.error) for p in cut))
        md.append("")
    md += ["| row | family | " + " | ".join(proxies) + " |", "|---|---|" + "---|" * len(proxies)] + table
    md += ["", "## Faults", ""] + (lines_fault or ["none"])
    md += ["", "## Silent closes (server closed first, last answer did not say close)", ""]
    for s in silent + silent_nginx:
        md.append("- %s conn %d, row `%s`: %s %.3f s after its last answer (%d answers, %d requests); last answer head: `%r`" % (
            s["pair"], s["conn"], s["row"], s["how"], s["after_last_answer_s"], s["answers"], s["requests"], s["last_answer_head"][:200]))
    if not silent + silent_nginx:
        md.append("none")
    md += ["", "## Closes after invalid forwarding (the proxy's)", "",
           "The proxy forwarded bytes a strict reader rejects (here: a chunked body whose grammar "
           "breaks after its answer had gone out); the server ends the connection there, as it "
           "must not guess where such a body ends.", ""]
    for s in after_invalid:
        md.append("- %s conn %d, row `%s`: %s %.3f s after its last answer; last answer head: `%r`" % (
            s["pair"], s["conn"], s["row"], s["how"], s["after_last_answer_s"], s["last_answer_head"][:200]))
    if not after_invalid:
        md.append("none")
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(md) + "\n")

    print("%d trials, %d upstream connections, %.0f s" % (trials, conns, elapsed))
    print("verdicts (row x proxy): %d agree, %d proxy's, %d server's" % (counts["agree"], counts["proxy"], counts["server"]))
    for l in lines_fault:
        if "**server**" in l:
            print("SERVER FAULT " + l[2:])
    for s in silent:
        print("SILENT CLOSE %s conn %d row %s: %r" % (s["pair"], s["conn"], s["row"], s["last_answer_head"][:120]))
    for s in after_invalid:
        print("close after invalid forwarding (the proxy's) %s conn %d row %s" % (s["pair"], s["conn"], s["row"]))
    for p in cut:
        print("CUT SHORT %s/%s: %s" % (p.proxy, p.backend, p.error))
    print("results: %s" % os.path.abspath(args.out))
    bad = counts["server"] or silent or cut
    print("FAIL" if bad else "PASS")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
