"""talomer on as many processors as the VM has, with no CPU limit: it serves
under its system-call filter, runs one worker thread per processor, every
worker answers both routes on its own connections, the heap a large
pipelined load grew goes back to the system once those connections end, and
SIGTERM ends the process with status 0 and nothing on stderr.

Args: [--conns-per-worker N] [--heavy H] [--pipeline R] [--shrink-seconds S]
  N connections per worker held at once under the pipelined load (default
  260); H of all of them carry R pipelined GETs each (defaults 256 and 2400,
  67 KB: more than a worker reads at once); S seconds the heap has to fall
  back by three quarters of its growth (default 30: a functional bound, not a
  timing; the server gives memory back at its next half-second ticks once the
  connections are gone, but 24 emulated processors on a two-core host take
  seconds to close thousands of connections, more with other work beside).
"""

import ctypes
import os
import socket
import struct
import time

import common
from common import GET, POST, Conn

# Which thread holds a connection: every worker waits in its own epoll set,
# and the connection's socket is registered in exactly one of them. The wait
# calls' numbers are the architecture's (aarch64 has no epoll_wait).
EPOLL_WAITS = {
    "x86_64": {232, 281, 441},  # epoll_wait, epoll_pwait, epoll_pwait2
    "aarch64": {22, 441},  # epoll_pwait, epoll_pwait2
}[os.uname().machine]
SYS_PIDFD_GETFD = 438  # the same on both


def run(report, args):
    opts = common.options(args, {"conns-per-worker": 260, "heavy": 256, "pipeline": 2400,
                                 "shrink-seconds": 30.0})
    processors = len(os.sched_getaffinity(0))
    try:
        with report.timed("start"):
            server = common.Talomer()
    except common.ServerGone as e:
        report.abort("start", "talomer %s" % e)
    try:
        check_filter(report, server)
        workers = check_threads(report, server, processors)
        check_each_worker(report, server, workers)
        check_heap(report, server, workers, opts)
        check_stop(report, server)
    finally:
        server.cleanup()


def fatal_if_gone(report, server, name, what, wait=0.0):
    gone = server.gone(wait)
    if gone:
        report.abort(name, "talomer %s (%s)" % (gone, what))


def check_filter(report, server):
    fatal_if_gone(report, server, "seccomp", "after its first answer")
    mode = server.status().get("Seccomp")
    report.check("seccomp", mode == "2",
                 "Seccomp: %s once serving (2: a filter)" % mode)


def check_threads(report, server, processors):
    names = sorted(server.threads().values())
    workers = server.workers()
    accept = names.count("talomer-accept")
    report.check("threads", sorted(workers) == list(range(processors)) and accept == 1,
                 "%d processors: %d talomer-wN threads (%s), %d talomer-accept" % (
                     processors, len(workers), ",".join("w%d" % i for i in sorted(workers)),
                     accept))
    if not workers:
        report.abort("workers", "no worker thread to check")
    return workers


# ---------------------------------------------------------------- one worker at a time

def epoll_sets(server, workers, timeout=10.0):
    """{epoll fd: worker index}, from the call each idle worker waits in."""
    found = {}
    deadline = time.monotonic() + timeout
    while len(found) < len(workers) and time.monotonic() < deadline:
        for i, tid in workers.items():
            if i in found.values():
                continue
            p = (common.read_text(server.proc_path("task", str(tid), "syscall")) or "").split()
            if len(p) >= 2 and p[0].isdigit() and int(p[0]) in EPOLL_WAITS:
                fd = int(p[1], 16)
                if os.readlink(server.proc_path("fd", str(fd))) == "anon_inode:[eventpoll]":
                    found[fd] = i
        time.sleep(0.02)
    return found


def server_socket_fd(server, client_port):
    """The server's descriptor for the connection from `client_port`."""
    inode = None
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            p = line.split()
            if p[1].endswith(":%04X" % common.PORT) and \
                    int(p[2].rsplit(":", 1)[1], 16) == client_port:
                inode = p[9]
    if inode is None:
        return None
    target = "socket:[%s]" % inode
    for fd in os.listdir(server.proc_path("fd")):
        try:
            if os.readlink(server.proc_path("fd", fd)) == target:
                return int(fd)
        except OSError:
            pass
    return None


def owner(server, sets, fd):
    """Indices of the workers whose epoll set holds `fd`."""
    out = []
    for epfd, i in sets.items():
        for line in (common.read_text(server.proc_path("fdinfo", str(epfd))) or "").splitlines():
            p = line.split()
            if len(p) >= 2 and p[0] == "tfd:" and int(p[1]) == fd:
                out.append(i)
    return out


def socket_bytes(server, fd):
    """What the server's socket `fd` received and sent: its own TCP counters,
    read through a duplicate of the descriptor."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(server.pid)
    try:
        dup = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
        if dup < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
    finally:
        os.close(pidfd)
    with socket.socket(fileno=dup) as s:
        info = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 256)
    # struct tcp_info: tcpi_bytes_received at 128, tcpi_bytes_sent at 200.
    if len(info) < 208:
        return None, None
    return struct.unpack_from("Q", info, 128)[0], struct.unpack_from("Q", info, 200)[0]


def check_each_worker(report, server, workers):
    """The acceptor hands connections out in turn, so as many connections
    one after another as there are workers reach each worker once. Each
    carries one exchange; while it is still open, the worker whose epoll
    set holds its socket is the one that answered, and that socket's own
    counters must show exactly the request in and the answer out."""
    sets = epoll_sets(server, workers)
    if len(sets) != len(workers):
        report.abort("epoll-sets", "found the epoll set of %d of %d workers" % (
            len(sets), len(workers)))
    routes = [("GET /", GET, common.PAGE), ("POST /formular", POST, common.RECORD)]
    served = {i: {r: [] for r, _, _ in routes} for i in workers}  # what each worker answered
    with report.timed("each-worker"):
        for route, request, body in routes:
            for _ in range(len(workers)):
                try:
                    with Conn() as c:
                        c.send(request)
                        a = c.answer()
                        fd = server_socket_fd(server, c.local_port())
                        holders = owner(server, sets, fd) if fd is not None else []
                        counted = socket_bytes(server, fd) if fd is not None else (None, None)
                except OSError as e:
                    fatal_if_gone(report, server, "each-worker", "during %s: %s" % (route, e),
                                  wait=3.0)
                    report.abort("each-worker", "%s: %s" % (route, e))
                if len(holders) != 1:
                    report.fail("each-worker", "a %s connection is in the epoll sets of %d "
                                "workers" % (route, len(holders)))
                    continue
                wrong = []
                if a.status != 200 or a.body != body:
                    wrong.append("answered %s, not the golden body" % common.describe(a))
                if counted != (len(request), a.size):
                    wrong.append("its socket took %s and sent %s bytes" % counted)
                served[holders[0]][route].append((a.size, wrong))
    fatal_if_gone(report, server, "each-worker", "after one exchange per worker and route")
    for i in sorted(served):
        got = served[i]
        ok = all(len(v) == 1 and not v[0][1] for v in got.values())
        report.check("worker-w%d" % i, ok, "; ".join(
            "%s: %s" % (r, ", ".join("%d B%s" % (n, " (%s)" % "; ".join(w) if w else "")
                                     for n, w in v) or "none")
            for r, v in got.items()) +
            ("; one connection each, the golden bodies, its socket's counters exact"
             if ok else ""))


# ---------------------------------------------------------------- heap

def open_all(count, payload, rcvbuf=None):
    """`count` connections, each sending `payload` and reading nothing;
    (sockets, how many could not be opened)."""
    socks, failed = [], 0
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(10)
        try:
            s.connect((common.HOST, common.PORT))
            s.sendall(payload)
            socks.append(s)
        except OSError:
            failed += 1
            s.close()
    return socks, failed


def steady_rss(server, settle=0.5, timeout=60.0):
    """RssAnon once it has stopped moving for three of the server's ticks."""
    last, since, deadline = None, time.monotonic(), time.monotonic() + timeout
    while time.monotonic() < deadline:
        cur = server.rss_anon_kib()
        if cur is None:
            return None
        if last is None or abs(cur - last) > max(256, last // 100):
            since = time.monotonic()
        elif time.monotonic() - since >= 3 * settle:
            return cur
        last = cur
        time.sleep(settle / 2)
    return server.rss_anon_kib()


def check_heap(report, server, workers, opts):
    """A large pipelined load, then its end: the heap it grew must go back
    to the system within a few seconds.

    The load: `heavy` connections, each sending a long run of pipelined GETs
    at once and reading nothing, so that every worker answers until its
    output waits and keeps the rest of the run unparsed. A worker gives
    memory back once its load has passed, and the acceptor deals connections
    out in turn: light connections are held beside the heavy ones until
    every worker holds `conns-per-worker` at once (each a GET, whose answer
    the kernel takes, and the start of a second head, which the server waits
    60 s for), so that the load comes and goes on every worker, with many
    connections, however many workers share the heavy ones. Then all of
    them close."""
    total = opts["conns-per-worker"] * len(workers)
    heavy = min(opts["heavy"], total)
    base = server.rss_anon_kib()
    with report.timed("heap-load"):
        # A small receive window: what the client does not read waits on
        # the server's side.
        with report.timed("heap-heavy"):
            loaded, failed = open_all(heavy, GET * opts["pipeline"], rcvbuf=4096)
        with report.timed("heap-light"):
            light, failed_light = open_all(total - heavy, GET + b"GET / HTTP/1.1\r\n")
        peak = steady_rss(server)
    socks = loaded + light
    fatal_if_gone(report, server, "heap", "under %d connections, %d of them with %d pipelined "
                  "GETs" % (total, heavy, opts["pipeline"]))
    held = held_sockets()
    grown = peak - base
    report.info("heap-load", "%d connections with %d GETs pipelined on each and %d light ones "
                "(%d could not be opened); %d held by the server at the peak; RssAnon %d KiB "
                "before, %d KiB loaded" % (heavy, opts["pipeline"], total - heavy,
                                          failed + failed_light, held, base, peak))
    if not report.check("heap-grew", grown >= 8 * 1024 and held >= total,
                        "RssAnon grew by %d KiB (at least 8 MiB for its fall to mean "
                        "something), %d of %d connections held at once" % (grown, held, total)):
        for s in socks:
            s.close()
        return
    t_close = time.monotonic()
    for s in socks:
        s.close()
    report.time("heap-close", time.monotonic() - t_close)
    target = base + grown // 4
    reading = {"now": peak}

    def fell():
        reading["now"] = server.rss_anon_kib()
        return reading["now"] is not None and reading["now"] <= target

    ok = common.wait_until(fell, opts["shrink-seconds"], 0.1)
    took = time.monotonic() - t_close
    fatal_if_gone(report, server, "heap-shrank", "after the loaded connections closed")
    now = reading["now"]
    report.check("heap-shrank", ok,
                 "RssAnon %d KiB %.1f s after the closing began: fell back by %d of the %d KiB "
                 "grown (needed: three quarters within %.0f s)" % (
                     now, took, peak - now, grown, opts["shrink-seconds"]))
    if not ok:
        settled = steady_rss(server, timeout=10)
        report.info("heap-shrank", "RssAnon %s KiB once steady, %.1f s after the closing "
                    "began" % (settled, time.monotonic() - t_close))


def held_sockets():
    """The server's connections that are established or closing by the peer."""
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            p = line.split(None, 4)
            if p[1].endswith(":%04X" % common.PORT) and p[3] in ("01", "08"):
                n += 1
    return n


# ---------------------------------------------------------------- the end

def check_stop(report, server):
    fatal_if_gone(report, server, "sigterm", "before SIGTERM")
    rc, seconds = server.stop()
    out = server.stdout_text().splitlines()
    err = server.stderr_text()
    report.check("sigterm", rc == 0 and err == "",
                 "status %s %.2f s after SIGTERM; stderr %s" % (
                     rc, seconds, repr(err[-300:]) if err else "empty"))
    report.check("banner", len(out) == 1, "%d stdout line(s): %r" % (len(out), out[:2]))
