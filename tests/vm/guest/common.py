"""What the guest scenarios share: the result channel, starting talomer (and
nginx) in a fresh working directory, raw-socket HTTP, the numbers /proc
gives per process and thread, netem and cgroup v2.

Result lines, one per line on the channel (the second serial port):
    PASS name: detail      a check that held
    FAIL name: detail      a check that did not, or a step that could not be done
    INFO name: detail      a figure worth reading, not judged
    TIME name: seconds     how long a step took (under software emulation these
                           only mean something beside others of the same guest)
    END failures=N         the scenario finished; without it the host counts
                           the row as failed
"""

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TALOMER = "/usr/local/bin/talomer"
NGINX = "/usr/sbin/nginx"
HOST = "127.0.0.1"
PORT = 8080

GET = b"GET / HTTP/1.1\r\nHost: vm\r\n\r\n"
POST = b"POST /formular HTTP/1.1\r\nHost: vm\r\nContent-Length: 2\r\n\r\n{}"
HERE = os.path.dirname(os.path.abspath(__file__))


def find_up(rel):
    """`rel` in the first folder at or above this file's that holds it: the
    repository's layout on a host, the image's in the guest (/vm/golden and
    /vm/bench beside /vm/guest)."""
    d = HERE
    while True:
        p = os.path.join(d, rel)
        if os.path.exists(p):
            return p
        up = os.path.dirname(d)
        if up == d:
            return None
        d = up


def _tree_folder(rel_in_repo, rel_in_image, what):
    p = find_up(rel_in_repo) or find_up(rel_in_image)
    if not p:
        raise RuntimeError("%s is neither in the repository nor in the image above %s" % (
            what, HERE))
    return p


# tests/golden/ of the tree the image was built from.
GOLDEN = _tree_folder(os.path.join("tests", "golden"), "golden", "golden/")


def golden(name):
    """The exact answer body the end-to-end tests expect (tests/golden/NAME)."""
    with open(os.path.join(GOLDEN, name), "rb") as f:
        return f.read()


# bench/abuse_memory.py: the floods and memory groups of the memory abuse
# runs, and the small /proc and process helpers the scenarios share with it.
sys.path.insert(0, _tree_folder("bench", "bench", "bench/"))
import abuse_memory  # noqa: E402,F401  (the scenarios use it as common.abuse_memory)
from abuse_memory import _die_with_parent, keyed, read_text  # noqa: E402,F401


PAGE = golden("landing_page.html")        # GET /, 1933 bytes
RECORD = golden("impact_analysis.json")   # POST /formular, 269 bytes


# ---------------------------------------------------------------- results

class Abort(Exception):
    """Ends a scenario after a FAIL that leaves nothing further to check."""


class Report:
    def __init__(self, path):
        self.path = path
        self.out = None
        self.checks = 0
        self.failures = 0

    def __enter__(self):
        self.out = open(self.path, "w", buffering=1, encoding="utf-8", errors="replace")
        return self

    def __exit__(self, *exc):
        self.out.close()
        return False

    def line(self, kind, name, detail):
        text = "%s %s: %s" % (kind, name, " ".join(str(detail).split()))
        self.out.write(text + "\n")
        print("vm: " + text, flush=True)  # and on the console, beside the guest's own messages

    def check(self, name, ok, detail=""):
        self.checks += 1
        if not ok:
            self.failures += 1
        self.line("PASS" if ok else "FAIL", name, detail)
        return ok

    def fail(self, name, detail):
        return self.check(name, False, detail)

    def abort(self, name, detail):
        self.fail(name, detail)
        raise Abort()

    def info(self, name, detail):
        self.line("INFO", name, detail)

    def time(self, name, seconds):
        self.line("TIME", name, "%.2f" % seconds)

    @contextlib.contextmanager
    def timed(self, name):
        t0 = time.monotonic()
        try:
            yield
        finally:
            self.time(name, time.monotonic() - t0)

    def end(self):
        self.out.write("END failures=%d\n" % self.failures)
        self.out.flush()


# ---------------------------------------------------------------- /proc

def options(args, defaults):
    """A scenario's "--name value" arguments over its defaults, each value of
    its default's type."""
    opts, args = dict(defaults), list(args)
    while args:
        k = args.pop(0).lstrip("-")
        if k not in opts or not args:
            raise ValueError("unknown or incomplete option --%s" % k)
        opts[k] = type(opts[k])(args.pop(0))
    return opts


def meminfo_kib(field):
    """A /proc/meminfo figure ("MemTotal:   2014252 kB"), 0 if absent."""
    for line in (read_text("/proc/meminfo") or "").splitlines():
        p = line.split()
        if len(p) >= 2 and p[0] == field + ":" and p[1].isdigit():
            return int(p[1])
    return 0


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate until it returns something true or timeout passes;
    returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v or time.monotonic() >= deadline:
            return v
        time.sleep(interval)


# ---------------------------------------------------------------- processes

_started = []


def stop_process(proc, sig, timeout=10.0):
    """Sends `sig` and waits; kills the process if it has not ended by then."""
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def stop_leftovers():
    """Kills whatever a scenario started and did not stop (after a failure)."""
    for p in _started:
        if p.poll() is None:
            p.kill()
            p.wait()
    _started.clear()


class ServerGone(Exception):
    pass


class Talomer:
    """talomer started in a fresh working directory, stdout and stderr kept
    in files there, and serving: its first GET / answered (ServerGone when
    it ends or does not answer first). With `cgroup`, the child joins that
    group before exec, so that nothing it allocates is charged elsewhere."""

    def __init__(self, binary=TALOMER, cgroup=None, start_timeout=30.0):
        self.dir = tempfile.mkdtemp(prefix="talomer.", dir="/tmp")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        out = open(self.out_path, "wb")
        err = open(self.err_path, "wb")
        procs = os.path.join(cgroup, "cgroup.procs") if cgroup else None

        def enter():
            _die_with_parent()
            if procs:
                with open(procs, "w") as f:
                    f.write(str(os.getpid()))

        self.t_start = time.monotonic()
        self.proc = subprocess.Popen([binary], cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err, preexec_fn=enter)
        out.close()
        err.close()
        _started.append(self.proc)
        self.pid = self.proc.pid
        # The port listens before the threads that serve it run: it serves
        # once a GET / has been answered.
        self.serving_seconds = None
        deadline = time.monotonic() + start_timeout
        while True:
            if self.proc.poll() is not None:
                raise ServerGone(self.exit_text())
            try:
                a = exchange(GET, timeout=max(1.0, deadline - time.monotonic()))
                if a.status != 200:
                    raise ServerGone("its first GET / was answered %d" % a.status)
                self.serving_seconds = time.monotonic() - self.t_start
                return
            except OSError as e:
                if self.proc.poll() is not None:
                    raise ServerGone(self.exit_text())
                if time.monotonic() > deadline:
                    self.kill()
                    raise ServerGone("no answer to GET / within %.0f s (%s)" % (start_timeout, e))
                time.sleep(0.05)

    # -- what it said
    def stdout_text(self):
        return read_text(self.out_path) or ""

    def stderr_text(self):
        return read_text(self.err_path) or ""

    def exit_text(self):
        """How it ended, with its last words: the line a refused system call
        leaves names the thread and the call."""
        rc = self.proc.returncode
        how = "killed by signal %d" % -rc if rc < 0 else "exited with status %d" % rc
        err = self.stderr_text().strip().splitlines()
        return "%s; stderr: %s" % (how, " | ".join(err[-3:]) if err else "(empty)")

    def alive(self):
        return self.proc.poll() is None

    def gone(self, wait=0.0):
        """None while it runs (after `wait` seconds, for a process that may
        be ending: a failed exchange comes before its exit); else how it ended."""
        try:
            self.proc.wait(timeout=wait)
        except subprocess.TimeoutExpired:
            return None
        return self.exit_text()

    # -- /proc
    def proc_path(self, *parts):
        return os.path.join("/proc/%d" % self.pid, *parts)

    def status(self):
        out = {}
        for line in (read_text(self.proc_path("status")) or "").splitlines():
            k, _, v = line.partition(":")
            out[k] = v.strip()
        return out

    def threads(self):
        """{tid: name} of every thread now."""
        out = {}
        try:
            tids = os.listdir(self.proc_path("task"))
        except OSError:
            return out
        for t in tids:
            name = read_text(self.proc_path("task", t, "comm"))
            if name is not None:
                out[int(t)] = name.strip()
        return out

    def workers(self):
        """{index: tid} of the talomer-wN threads."""
        out = {}
        for tid, name in self.threads().items():
            if name.startswith("talomer-w") and name[9:].isdigit():
                out[int(name[9:])] = tid
        return out

    def rss_anon_kib(self):
        v = self.status().get("RssAnon", "")
        return int(v.split()[0]) if v else None

    # -- the end
    def stop(self, timeout=30.0):
        """SIGTERM and wait: (exit status or None if it had to be killed, seconds)."""
        t0 = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                return None, time.monotonic() - t0
        return self.proc.returncode, time.monotonic() - t0

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cleanup(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Nginx:
    """Debian's nginx with a configuration of our own and its prefix in
    /tmp: one worker, the given server block on `port`. `files` maps names
    under the prefix's www/ to their content."""

    def __init__(self, server_block, port=8081, files=None):
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="nginx.", dir="/tmp")
        os.chmod(self.dir, 0o755)  # its worker runs as nobody
        www = os.path.join(self.dir, "www")
        os.mkdir(www)
        os.chmod(www, 0o755)
        for name, data in (files or {}).items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
            os.chmod(os.path.join(www, name), 0o644)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF % {"dir": self.dir, "port": port, "server": server_block})
        self.proc = subprocess.Popen(
            [NGINX, "-p", self.dir, "-c", conf, "-e", os.path.join(self.dir, "error.log"),
             "-g", "daemon off;"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.dir, "stderr"), "wb"), preexec_fn=_die_with_parent)
        _started.append(self.proc)
        ok = wait_until(lambda: self.proc.poll() is not None or _connects(port), 20)
        if self.proc.poll() is not None or not ok:
            raise ServerGone("nginx did not start: %s %s" % (
                read_text(os.path.join(self.dir, "stderr")),
                read_text(os.path.join(self.dir, "error.log"))))

    def stop(self):
        stop_process(self.proc, signal.SIGQUIT)
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.proc.returncode


NGINX_CONF = """
worker_processes 1;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    server_tokens off;
    client_body_temp_path %(dir)s/body;
    proxy_temp_path %(dir)s/proxy;
    fastcgi_temp_path %(dir)s/fastcgi;
    scgi_temp_path %(dir)s/scgi;
    uwsgi_temp_path %(dir)s/uwsgi;
    server {
        listen 127.0.0.1:%(port)d;
        root %(dir)s/www;
        %(server)s
    }
}
"""


def _connects(port):
    try:
        with socket.create_connection((HOST, port), timeout=1):
            return True
    except OSError:
        return False


# ---------------------------------------------------------------- HTTP

class Answer:
    def __init__(self, status, head, fields, body):
        self.status = status
        self.head = head        # the head's bytes, blank line included
        self.fields = fields    # lower-case names
        self.body = body

    @property
    def size(self):
        return len(self.head) + len(self.body)


class Conn:
    """One client connection, read as a stream of answers (content-length
    framing, which is all this server uses)."""

    def __init__(self, port=PORT, timeout=10.0, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect((HOST, port))
        self.buf = b""
        self.timeout = timeout

    def local_port(self):
        return self.sock.getsockname()[1]

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("no complete answer within %.1f s" % self.timeout)
        self.sock.settimeout(left)
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("connection closed after %d bytes of an answer" % len(self.buf))
        self.buf += data

    def answer(self, timeout=None):
        deadline = time.monotonic() + (timeout or self.timeout)
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        end = self.buf.index(b"\r\n\r\n") + 4
        head = self.buf[:end]
        lines = head[:-4].decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            fields[k.strip().lower()] = v.strip()
        length = int(fields.get("content-length", "0"))
        while len(self.buf) < end + length:
            self._fill(deadline)
        body = self.buf[end:end + length]
        self.buf = self.buf[end + length:]
        return Answer(status, head, fields, body)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


def exchange(request, port=PORT, timeout=10.0):
    """One request on a new connection; its answer."""
    with Conn(port, timeout) as c:
        c.send(request)
        return c.answer()


def describe(answer):
    return "%d, %s, %d body bytes" % (answer.status, answer.fields.get("content-type", "-"),
                                       len(answer.body))


# ---------------------------------------------------------------- network and groups

def run(*argv):
    """A tool's run; its output, or an exception naming what it said."""
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(argv), r.returncode,
                                                    (r.stderr or r.stdout).strip()))
    return r.stdout


def netem(spec, dev="lo"):
    """Puts netem on `dev` with `spec` (e.g. "delay 20ms"), or takes it off
    when spec is None."""
    if spec is None:
        subprocess.run(["tc", "qdisc", "del", "dev", dev, "root"], capture_output=True)
    else:
        run("tc", "qdisc", "replace", "dev", dev, "root", "netem", *spec.split())


def cgroup_v2_only():
    """True when the unified hierarchy is the only one mounted."""
    kinds = [line.split()[2] for line in (read_text("/proc/self/mounts") or "").splitlines()]
    return "cgroup2" in kinds and "cgroup" not in kinds
