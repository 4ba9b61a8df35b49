#!/usr/bin/env python3
"""Abusive-client floods against a server held in a memory group, the way a
replica meets them in a pod with a memory limit.

Started by `bench/abuse.sh --memory` inside a private network namespace
(loopback up, descriptor limit raised); not meant to be run directly. Only
the standard library is used.

For every kind of flood and every server (talomer, then nginx with the same
answers), a fresh child memory group with the limit of the Deployment
(256 MiB) and TCP buffer accounting on, the server started inside it in a
fresh working directory, N connections opened as fast as it takes them and
held for S seconds, while a normal client (its own process, outside the
group, like the flood) asks GET / on a new connection every 0.25 s. At the
end the group's own counters say what the server held and whether the OOM
killer came; then the clients close, the server stops, the group goes.

Usage: abuse_memory.py [--conns N] [--slow-pipeline-conns N] [--hold S] [--kinds K,...]
                       [--servers talomer,nginx] [--image TAG] BINARY NGINX_DIR
       abuse_memory.py --probe PORT OUTFILE INTERVAL TIMEOUT      (internal)
"""

import ctypes
import errno
import hashlib
import os
import platform
import selectors
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from abuse import AnswerParser, SLOW_PIPELINE, probe_main  # noqa: E402  (shared by both modes)

HOST = "127.0.0.1"
PORTS = {"talomer": 8080, "nginx": 8081, "image": 8080}
MiB = 1 << 20

REQ_GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
# A later head of 130,000 bytes without its end: just under talomer's
# 128 KiB head limit, so that it is held rather than answered with 431.
LATER_HEAD_BYTES = 130000
PARTIAL_HEAD = b"GET / HTTP/1.1\r\nHost: x\r\nX-a: "
FIRST_HEAD = b"GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: "
CHUNKED_HEAD = b"POST /formular HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
# Four chunks of 1 KiB and no last chunk: a body that stops mid-way.
CHUNKS = (b"400\r\n" + b"a" * 1024 + b"\r\n") * 4
# What a never-reading client writes each time its socket takes more.
PIPELINE = REQ_GET * 600
# A client that pipelines a few requests through a small receive buffer and
# never reads: their answers, some 25 KB, fit in the server's send queue
# without a write ever blocking, and stay there.
UNREAD_REQUESTS = 12
UNREAD_RCVBUF = 4096
REQ_CLOSE = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
# A chunked body that comes a byte every TRICKLE_EVERY seconds: a slot held
# for next to nothing.
TRICKLE_EVERY = 20.0
TRICKLE_CHUNK = b"1\r\nx\r\n"

KINDS = {
    "never-reads": "pipelines GET / continuously and never reads",
    "later-head": "one GET / answered, then %d bytes of a later head without its end" %
                  LATER_HEAD_BYTES,
    "first-head": "%d bytes of a first head, nothing more" % len(FIRST_HEAD),
    "chunked-body": "chunked POST /formular, its answer read, %d bytes of chunks, no last chunk" %
                    len(CHUNKS),
    "idle": "one GET / answered, then silent",
    "unread-answers": "%d pipelined GET / in one go through a %d-byte receive buffer, then "
                      "silent, its answers never read" % (UNREAD_REQUESTS, UNREAD_RCVBUF),
    "slow-pipeline": "%d pipelined GET / (%d bytes) in one go, then reads its answers slowly" % (
        len(SLOW_PIPELINE) // len(REQ_GET), len(SLOW_PIPELINE)),
    "close-pipeline": "%d pipelined GET /, the last with Connection: close, in one go through a "
                      "%d-byte receive buffer, its answers never read" % (UNREAD_REQUESTS,
                                                                          UNREAD_RCVBUF),
    "later-head-at-connect": "GET / and %d bytes of a later head written at once right after "
                             "connecting, with the kernel's default buffers, nothing read" %
                             LATER_HEAD_BYTES,
    "trickle": "chunked POST /formular, its answer read, then a 1-byte chunk every %.0f s" %
               TRICKLE_EVERY,
}
IMAGE_KINDS = ["never-reads", "later-head"]


def log(*args):
    print("abuse-memory:", *args, file=sys.stderr, flush=True)


def env_num(name, default, kind=int):
    v = os.environ.get(name)
    return kind(v) if v not in (None, "") else default


def _die_with_parent():
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def read_int(path):
    t = read_text(path)
    try:
        return int(t.split()[0]) if t else None
    except ValueError:
        return None


def keyed(text):
    """'key value' lines (memory.stat, memory.events, memory.oom_control) as a dict."""
    out = {}
    for line in (text or "").splitlines():
        p = line.split()
        if len(p) == 2:
            try:
                out[p[0]] = int(p[1])
            except ValueError:
                pass
    return out


def write(path, value):
    with open(path, "w") as f:
        f.write(str(value))


def mib(n):
    return "-" if n is None else "%.1f" % (n / MiB)


def status_bytes(pid):
    """RssAnon, VmRSS and VmHWM of a process (/proc/PID/status), in bytes;
    None for a process that is gone."""
    out = {}
    for line in (read_text("/proc/%d/status" % pid) or "").splitlines():
        k, _, v = line.partition(":")
        if k in ("RssAnon", "VmRSS", "VmHWM"):
            try:
                out[k] = int(v.split()[0]) * 1024
            except (IndexError, ValueError):
                pass
    return out or None


class ProcMemory:
    """The server's own memory, sampled with the group's: the talomer
    process, or nginx's worker (the master only starts and watches it, and a
    replaced worker's successor is counted as well). RssAnon is what the
    server itself allocated, without the binary's pages and without socket
    buffers, which the kernel holds apart; the kernel keeps no peak of it,
    so its peak is the highest sample. VmHWM is the kernel's own peak of
    VmRSS, read while the process lives."""

    def __init__(self):
        self.anon_peak = None
        self.rss_peak = None
        self.hwm = {}

    def sample(self, pids):
        for pid in pids:
            st = status_bytes(pid)
            if not st:
                continue
            if "RssAnon" in st:
                self.anon_peak = max(self.anon_peak or 0, st["RssAnon"])
            if "VmRSS" in st:
                self.rss_peak = max(self.rss_peak or 0, st["VmRSS"])
            if "VmHWM" in st:
                self.hwm[pid] = st["VmHWM"]

    def hwm_peak(self):
        return max(self.hwm.values()) if self.hwm else None


# ---------------------------------------------------------------- memory groups

def mounts():
    out = []
    with open("/proc/self/mounts") as f:
        for line in f:
            p = line.split()
            out.append((p[1], p[2], p[3].split(",")))
    return out


class Hierarchy:
    """Where child memory groups are made: cgroup v1's memory controller when
    it is mounted, else the unified (v2) tree when it offers memory."""

    def __init__(self):
        own_v1, own_v2 = None, None
        with open("/proc/self/cgroup") as f:
            for line in f:
                num, ctrls, path = line.rstrip("\n").split(":", 2)
                if "memory" in ctrls.split(","):
                    own_v1 = path
                elif num == "0" and ctrls == "":
                    own_v2 = path
        v1 = [m for m, t, o in mounts() if t == "cgroup" and "memory" in o]
        v2 = [m for m, t, o in mounts() if t == "cgroup2"]
        override = os.environ.get("ABUSE_MEM_CGROUP_PARENT")
        if v1 and own_v1 is not None:
            self.version = 1
            self.mount = v1[0]
            self.parent = override or os.path.join(self.mount, own_v1.lstrip("/"))
        else:
            usable = [m for m in v2 if "memory" in (read_text(os.path.join(m, "cgroup.controllers"))
                                                    or "").split()]
            if not usable or own_v2 is None:
                raise RuntimeError("no memory controller: neither a cgroup v1 memory mount nor a "
                                   "cgroup v2 tree that offers memory")
            self.version = 2
            self.mount = usable[0]
            self.parent = override or self._v2_parent(os.path.join(self.mount,
                                                                   own_v2.lstrip("/")))
        if not os.access(self.parent, os.W_OK):
            raise RuntimeError("cannot create memory groups under %s" % self.parent)

    def _v2_parent(self, own):
        # A child gets the memory controller only if its parent hands it on,
        # and a group with processes of its own (ours has this script) may
        # not: then the tree's root, which is exempt, is the parent.
        for cand in (own, self.mount):
            ctl = os.path.join(cand, "cgroup.subtree_control")
            if "memory" in (read_text(ctl) or "").split():
                return cand
            try:
                write(ctl, "+memory")
                return cand
            except OSError as e:
                log("cannot hand the memory controller on in %s (%s)" % (cand, e.strerror))
        raise RuntimeError("no cgroup v2 group here can hand the memory controller to a child")

    def describe(self):
        if self.version == 1:
            return "cgroup v1 memory controller, groups under %s" % self.parent
        return "cgroup v2, groups under %s" % self.parent

    def group(self, name, limit, tcp_limit):
        return (GroupV1 if self.version == 1 else GroupV2)(
            os.path.join(self.parent, name), limit, tcp_limit)


class GroupV1:
    """A child memory group of cgroup v1. Its TCP buffers are a counter of
    their own (memory.kmem.tcp.*), outside memory.usage_in_bytes, and are
    only counted once a TCP limit is set, which the kernel takes only while
    the group is empty: so it is set before the server joins."""

    version = 1

    def __init__(self, path, limit, tcp_limit):
        self.path = path
        os.mkdir(path)
        try:
            write(self.f("memory.limit_in_bytes"), limit)
            write(self.f("memory.kmem.tcp.limit_in_bytes"), tcp_limit)
        except OSError:
            self.remove()
            raise
        self.limit = read_int(self.f("memory.limit_in_bytes"))
        self.tcp_limit = read_int(self.f("memory.kmem.tcp.limit_in_bytes"))
        self.sum_peak = 0  # sampled: usage and TCP read together

    def f(self, name):
        return os.path.join(self.path, name)

    def procs_file(self):
        return self.f("cgroup.procs")

    def sample(self):
        u = read_int(self.f("memory.usage_in_bytes"))
        t = read_int(self.f("memory.kmem.tcp.usage_in_bytes"))
        if u is not None and t is not None:
            self.sum_peak = max(self.sum_peak, u + t)
        return u, t

    def final(self):
        oom = keyed(read_text(self.f("memory.oom_control")))
        peak = read_int(self.f("memory.max_usage_in_bytes"))
        tcp_peak = read_int(self.f("memory.kmem.tcp.max_usage_in_bytes"))
        return {
            "peak": peak,
            "tcp_peak": tcp_peak,
            # The two peaks may fall at different moments: their sum bounds
            # what the group held at once from above.
            "total_peak": (peak + tcp_peak) if peak is not None and tcp_peak is not None else None,
            "sampled_total_peak": self.sum_peak,
            "oom_kills": oom.get("oom_kill"),
            "limit_hits": read_int(self.f("memory.failcnt")),
            "tcp_limit_hits": read_int(self.f("memory.kmem.tcp.failcnt")),
        }

    def remove(self):
        remove_dir(self.path)


class GroupV2:
    """A child memory group of cgroup v2: socket buffers are charged to
    memory.current itself (memory.stat "sock" shows their part), so TCP
    accounting needs no switch."""

    version = 2

    def __init__(self, path, limit, tcp_limit):
        self.path = path
        os.mkdir(path)
        try:
            write(self.f("memory.max"), limit)
            if os.path.exists(self.f("memory.swap.max")):
                write(self.f("memory.swap.max"), 0)  # the limit is memory, as in a pod without swap
        except OSError:
            self.remove()
            raise
        self.limit = read_int(self.f("memory.max"))
        self.tcp_limit = None
        self.cur_peak = 0
        self.sock_peak = 0

    def f(self, name):
        return os.path.join(self.path, name)

    def procs_file(self):
        return self.f("cgroup.procs")

    def sample(self):
        c = read_int(self.f("memory.current"))
        s = keyed(read_text(self.f("memory.stat"))).get("sock")
        if c is not None:
            self.cur_peak = max(self.cur_peak, c)
        if s is not None:
            self.sock_peak = max(self.sock_peak, s)
        return c, s

    def final(self):
        ev = keyed(read_text(self.f("memory.events")))
        peak = read_int(self.f("memory.peak"))  # Linux 5.19 and later
        if peak is None:
            peak = self.cur_peak
        return {
            "peak": peak,
            "tcp_peak": self.sock_peak,
            "total_peak": peak,  # sockets are inside memory.current here
            "sampled_total_peak": self.cur_peak,
            "oom_kills": ev.get("oom_kill"),
            "limit_hits": ev.get("max"),
            "tcp_limit_hits": None,
        }

    def remove(self):
        remove_dir(self.path)


def remove_dir(path):
    # The tasks of a group that was just emptied may take a moment to leave.
    for _ in range(100):
        try:
            os.rmdir(path)
            return True
        except FileNotFoundError:
            return True
        except OSError:
            time.sleep(0.1)
    log("could not remove the memory group %s" % path)
    return False


# ---------------------------------------------------------------- servers

class Server:
    """One server process started inside a memory group: the child writes
    its own pid to the group before exec, so that nothing it allocates is
    charged elsewhere, and dies with this script."""

    def __init__(self, kind, argv, group, port):
        self.kind = kind
        self.port = port
        self.dir = tempfile.mkdtemp(prefix="talomer-mem.")
        self.out = open(os.path.join(self.dir, "stdout"), "wb")
        self.err = open(os.path.join(self.dir, "stderr"), "wb")
        procs = group.procs_file()

        def enter():
            _die_with_parent()
            with open(procs, "w") as f:
                f.write(str(os.getpid()))

        self.proc = subprocess.Popen(argv, cwd=self.dir, stdout=self.out, stderr=self.err,
                                     stdin=subprocess.DEVNULL, preexec_fn=enter)
        self.pid = self.proc.pid
        self.workers = set()
        self.t_died = None
        self.memory = ProcMemory()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                text = self.stderr_text()
                self.cleanup()
                raise RuntimeError("%s exited at start with status %s: %s" % (
                    kind, self.proc.returncode, text))
            try:
                with socket.create_connection((HOST, port), timeout=1):
                    self.note_workers()
                    return
            except OSError:
                time.sleep(0.05)
        self.cleanup()
        raise RuntimeError("%s did not listen on %d within 10 s" % (kind, port))

    def stderr_text(self):
        self.err.flush()
        return (read_text(os.path.join(self.dir, "stderr")) or "").strip()[-2000:]

    def note_workers(self):
        # nginx's master starts a new worker when one is killed: every
        # worker pid ever seen tells how often that happened.
        kids = read_text("/proc/%d/task/%d/children" % (self.pid, self.pid))
        if kids:
            self.workers.update(kids.split())

    def sample_memory(self):
        if self.kind == "nginx":
            kids = read_text("/proc/%d/task/%d/children" % (self.pid, self.pid)) or ""
            self.memory.sample([int(k) for k in kids.split()])
        else:
            self.memory.sample([self.pid])

    def alive(self):
        return self.proc.poll() is None

    def stop(self, wait=10.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT if self.kind == "nginx" else signal.SIGTERM)
            try:
                self.proc.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                self.kill()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cleanup(self):
        self.kill()
        self.out.close()
        self.err.close()
        subprocess.call(["rm", "-rf", self.dir])


class ImageServer:
    """The image, run as the Deployment runs it: podman with a 256 MiB
    memory limit, read-only root, no capabilities, no new privileges, the
    image's own user, the vault on a tmpfs, the runtime's default seccomp
    profile, and this namespace's network. Its memory group is podman's
    (runc's), found from the container's process."""

    def __init__(self, tag, limit_bytes, name):
        self.kind = "image"
        self.port = PORTS["image"]
        self.name = name
        podman_sh = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "deploy",
                                 "podman.sh")
        # podman's own settings on this host (runtime, descriptor and process limits).
        args = subprocess.check_output(
            ["bash", "-c", '. "$1"; printf "%s\\n" "${PODMAN[@]}"; echo --; '
                           'printf "%s\\n" "${PODMAN_LIMITS[@]}"', "_", podman_sh], text=True)
        podman, limits = args.split("--\n")
        # runc refuses the network sysctls podman sets when the container's
        # network namespace is its own: podman runs from the namespace
        # bench/abuse.sh started in, and the container joins this one.
        host_ns = os.environ.get("ABUSE_HOST_NETNS")
        self.podman = (["nsenter", "--net=" + host_ns] if host_ns else []) + podman.split()
        run = self.podman + [
            "run", "-d", "--name", name, "--network", "ns:/proc/%d/ns/net" % os.getpid(),
            "--memory", str(limit_bytes), "--memory-swap", str(limit_bytes),
            "--read-only", "--read-only-tmpfs=false", "--cap-drop=all",
            "--security-opt", "no-new-privileges",
            "--tmpfs", "/var/lib/talomer:rw,size=16m,mode=0700,U",
        ] + limits.split() + [tag]
        r = subprocess.run(run, capture_output=True, text=True)
        if r.returncode != 0:
            self.cleanup()  # a container that failed to start is still there
            raise RuntimeError("podman run failed: %s" % (r.stderr.strip() or r.stdout.strip()))
        self.pid = int(self.inspect("{{.State.Pid}}") or 0)
        self.proc = None
        self.workers = set()
        self.t_died = None
        self.memory = ProcMemory()
        cg = read_text("/proc/%d/cgroup" % self.pid) if self.pid else None
        self.group = ContainerGroup(cg) if cg else None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with socket.create_connection((HOST, self.port), timeout=1):
                    return
            except OSError:
                time.sleep(0.05)
        log(self.stderr_text())
        self.cleanup()
        raise RuntimeError("the image did not listen on %d within 10 s" % self.port)

    def inspect(self, fmt):
        r = subprocess.run(self.podman + ["inspect", "--format", fmt, self.name],
                           capture_output=True, text=True)
        return r.stdout.strip() if r.returncode == 0 else None

    def note_workers(self):
        pass

    def sample_memory(self):
        if self.pid > 0:
            self.memory.sample([self.pid])

    def alive(self):
        return self.pid > 0 and os.path.exists("/proc/%d" % self.pid) and \
            (read_text("/proc/%d/stat" % self.pid) or " Z ").split(") ")[-1][:1] != "Z"

    def stderr_text(self):
        r = subprocess.run(self.podman + ["logs", self.name], capture_output=True, text=True)
        return (r.stdout + r.stderr).strip()[-2000:]

    def stop(self, wait=10.0):
        subprocess.run(self.podman + ["stop", "-t", str(int(wait)), self.name],
                       capture_output=True)
        return self.inspect("{{.State.ExitCode}}")

    def kill(self):
        subprocess.run(self.podman + ["kill", self.name], capture_output=True)

    def cleanup(self):
        subprocess.run(self.podman + ["rm", "-f", "-v", "-t", "0", self.name],
                       capture_output=True)


class ContainerGroup:
    """The memory group podman made for the container, read while it lives
    (it goes with the container). cgroup v1: runc does not switch TCP
    accounting on, so the TCP column comes from the server's sockets as the
    kernel reports them (ss -tm), not from the group."""

    def __init__(self, proc_cgroup):
        self.path = None
        self.version = None
        for line in proc_cgroup.splitlines():
            num, ctrls, path = line.split(":", 2)
            if "memory" in ctrls.split(","):
                for m, t, o in mounts():
                    if t == "cgroup" and "memory" in o:
                        self.path, self.version = os.path.join(m, path.lstrip("/")), 1
        if self.path is None:
            for line in proc_cgroup.splitlines():
                num, ctrls, path = line.split(":", 2)
                if num == "0" and ctrls == "":
                    for m, t, o in mounts():
                        if t == "cgroup2":
                            self.path, self.version = os.path.join(m, path.lstrip("/")), 2
        self.last = {}
        self.limit = None
        if self.path is None:
            return
        self.cur_peak = 0
        self.sock_peak = 0
        self.tcp_active = False
        if self.version == 1:
            lim = read_int(os.path.join(self.path, "memory.kmem.tcp.limit_in_bytes"))
            self.tcp_active = lim is not None and lim < (1 << 62)
        self.limit = read_int(os.path.join(self.path, "memory.limit_in_bytes" if self.version == 1
                                           else "memory.max"))

    def f(self, name):
        return os.path.join(self.path, name)

    def sample(self):
        # Keep the last readings: the group is gone once the container is.
        if self.version == 1:
            v = {
                "peak": read_int(self.f("memory.max_usage_in_bytes")),
                "oom_kills": keyed(read_text(self.f("memory.oom_control"))).get("oom_kill"),
                "limit_hits": read_int(self.f("memory.failcnt")),
            }
            if self.tcp_active:
                v["tcp_peak"] = read_int(self.f("memory.kmem.tcp.max_usage_in_bytes"))
        else:
            c = read_int(self.f("memory.current"))
            s = keyed(read_text(self.f("memory.stat"))).get("sock")
            if c is not None:
                self.cur_peak = max(self.cur_peak, c)
            if s is not None:
                self.sock_peak = max(self.sock_peak, s)
            ev = keyed(read_text(self.f("memory.events")))
            v = {"peak": read_int(self.f("memory.peak")) or self.cur_peak,
                 "tcp_peak": self.sock_peak, "oom_kills": ev.get("oom_kill"),
                 "limit_hits": ev.get("max")}
        for k, x in v.items():
            if x is not None:
                self.last[k] = x
        return None, None


def socket_memory(port):
    """Bytes the kernel holds for the server's sockets on `port` (ss -tm:
    receive queue, send queue and what each socket has reserved ahead)."""
    r = subprocess.run(["ss", "-tmnH", "state", "established", "sport", "= :%d" % port],
                       capture_output=True, text=True)
    total = 0
    for tok in r.stdout.split():
        if tok.startswith("skmem:("):
            f = {}
            for item in tok[7:-1].split(","):
                k = item.rstrip("0123456789")
                f[k] = int(item[len(k):] or 0)
            total += f.get("r", 0) + f.get("w", 0) + f.get("f", 0)
    return total


# ---------------------------------------------------------------- the probe

class Probe:
    def __init__(self, port, path, interval, timeout):
        self.path = path
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--probe", str(port), path,
             str(interval), str(timeout)], stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        ok, fails = [], {}
        for line in (read_text(self.path) or "").splitlines():
            p = line.split()
            if len(p) >= 3 and p[1] == "ok":
                ok.append(float(p[2]))
            elif len(p) >= 3:
                fails[p[2]] = fails.get(p[2], 0) + 1
        return ok, fails


# ---------------------------------------------------------------- the flood

class Conn:
    __slots__ = ("sock", "state", "out", "off", "parser", "answers", "statuses", "t_closed",
                 "close_kind", "t_wait", "ready", "events", "next_read")

    def __init__(self):
        self.sock = None
        self.state = "connecting"
        self.out = b""
        self.off = 0
        self.parser = None
        self.answers = 0
        self.statuses = {}
        self.t_closed = None
        self.close_kind = None
        self.t_wait = None
        self.ready = False  # its abusive part is in place
        self.events = 0
        self.next_read = None  # slow-pipeline: when it takes its next bytes


class Flood:
    """N connections of one kind, driven by one epoll loop: each opens
    without waiting for the others (at most `connecting` at once), plays its
    part, and is then held: read from (to see the server's answers and its
    close) or, for the never-reading kind, written to whenever the server
    takes more. Client sockets get small fixed buffers, so that what piles up
    waits on the server's side, in its group, rather than in ours. The
    slow-pipeline kind reads on a clock instead, a few bytes at a time, and
    its send buffer takes its whole pipeline at once."""

    def __init__(self, kind, port, n, cfg):
        self.kind = kind
        self.port = port
        self.n = n
        self.cfg = cfg
        self.sel = selectors.EpollSelector()
        self.conns = []
        self.opened = 0
        self.connecting = 0
        self.failed = {}
        self.closed = 0
        self.ready = 0
        self.bytes_sent = 0
        self.stopped = None  # why the flood stopped growing before its end, if it did
        self.last_progress = time.monotonic()
        self.waiting_answer = set()
        self.slow = []  # slow-pipeline connections that read on the clock
        self.bytes_read = 0
        self.slow_sent = 0  # slow-pipeline connections whose whole pipeline went in one send
        self.tricklers = []

    # -- bookkeeping
    def set_events(self, c, ev):
        if ev == c.events:
            return
        if c.events and ev:
            self.sel.modify(c.sock, ev, c)
        elif ev:
            self.sel.register(c.sock, ev, c)
        else:
            self.sel.unregister(c.sock)
        c.events = ev

    def close_conn(self, c, kind):
        if c.t_closed is None:
            c.t_closed = time.monotonic()
            c.close_kind = kind
            if c.state != "connecting":
                self.closed += 1
        self.waiting_answer.discard(c)
        self.set_events(c, 0)
        c.sock.close()
        c.state = "closed"

    def fail(self, c, err):
        name = errno.errorcode.get(err, str(err))
        self.failed[name] = self.failed.get(name, 0) + 1
        self.connecting -= 1
        c.t_closed = time.monotonic()
        c.close_kind = "connect-" + name
        self.set_events(c, 0)
        c.sock.close()
        c.state = "failed"

    def mark_ready(self, c):
        if not c.ready:
            c.ready = True
            self.ready += 1

    # -- opening
    def open_more(self):
        while self.stopped is None and self.opened < self.n and self.connecting < self.cfg.connecting:
            c = Conn()
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            if self.kind == "slow-pipeline":
                # Before connect, so that the window it offers is small from
                # the start; the send buffer takes the whole pipeline (the
                # kernel doubles what is asked).
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.cfg.slow_rcvbuf)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, len(SLOW_PIPELINE))
            elif self.kind in ("unread-answers", "close-pipeline"):
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, UNREAD_RCVBUF)
            elif self.kind == "later-head-at-connect":
                pass  # the kernel's own buffers: all it takes is queued before the server reads
            elif self.cfg.client_buf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.cfg.client_buf)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.cfg.client_buf)
            c.sock = s
            self.conns.append(c)
            self.opened += 1
            self.connecting += 1
            err = s.connect_ex((HOST, self.port))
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
        k = self.kind
        if k == "never-reads":
            c.state = "flooding"
            self.set_events(c, selectors.EVENT_WRITE)
        elif k in ("later-head", "idle"):
            self.send(c, REQ_GET, "answer")
        elif k == "first-head":
            self.send(c, FIRST_HEAD, "held")
        elif k == "unread-answers":
            self.send(c, REQ_GET * UNREAD_REQUESTS, "unread")
        elif k == "close-pipeline":
            self.send(c, REQ_GET * (UNREAD_REQUESTS - 1) + REQ_CLOSE, "unread")
        elif k == "later-head-at-connect":
            self.send(c, REQ_GET + PARTIAL_HEAD + b"a" * (LATER_HEAD_BYTES - len(PARTIAL_HEAD)),
                      "unread")
        elif k == "trickle":
            self.send(c, CHUNKED_HEAD, "trickle")
        elif k == "chunked-body":
            self.send(c, CHUNKED_HEAD, "answer")
        elif k == "slow-pipeline":
            self.send(c, SLOW_PIPELINE, "slow")
            if c.state == "slow":
                self.slow_sent += 1

    # -- writing
    def send(self, c, data, then):
        c.out, c.off, c.state = data, 0, "sending:" + then
        self.pump(c)

    def pump(self, c):
        try:
            while c.off < len(c.out):
                k = c.sock.send(c.out[c.off:c.off + 65536])
                c.off += k
                self.bytes_sent += k
                self.last_progress = time.monotonic()
        except BlockingIOError:
            # The slow reader takes nothing before its clock says so, not
            # even while the rest of its pipeline waits to go.
            self.set_events(c, selectors.EVENT_WRITE if self.kind == "slow-pipeline" else
                            selectors.EVENT_WRITE | selectors.EVENT_READ)
            return
        except OSError as e:
            self.close_conn(c, errno.errorcode.get(e.errno, "error"))
            return
        then = c.state.split(":", 1)[1]
        c.out = b""
        c.state = then
        if then == "answer":
            c.parser = AnswerParser()
            c.t_wait = time.monotonic()
            self.waiting_answer.add(c)
        elif then == "held":
            self.mark_ready(c)
        elif then == "unread":
            # Nothing is read, not even the server's close: the answers
            # stay where they are.
            c.state = "held"
            self.mark_ready(c)
            self.set_events(c, 0)
            return
        elif then == "trickle":
            c.state = "held"
            self.mark_ready(c)
            c.next_read = time.monotonic() + TRICKLE_EVERY  # its next byte
            self.tricklers.append(c)
        elif then == "slow":
            self.mark_ready(c)
            c.next_read = time.monotonic()
            self.slow.append(c)
            self.set_events(c, 0)
            return
        self.set_events(c, selectors.EVENT_READ)

    def flood(self, c):
        if self.stopped is not None:
            self.set_events(c, 0)
            return
        try:
            while True:
                k = c.sock.send(PIPELINE)
                self.bytes_sent += k
                self.mark_ready(c)
                if k < len(PIPELINE):
                    break
        except BlockingIOError:
            pass
        except OSError as e:
            self.close_conn(c, errno.errorcode.get(e.errno, "error"))

    # -- reading
    def receive(self, c, size=65536):
        try:
            data = c.sock.recv(size)
        except BlockingIOError:
            return
        except OSError as e:
            self.close_conn(c, errno.errorcode.get(e.errno, "error"))
            return
        if not data:
            self.close_conn(c, "fin")
            return
        self.bytes_read += len(data)
        if c.parser is None:
            c.parser = AnswerParser()
        for a in c.parser.feed(data, 0):
            c.answers += 1
            c.statuses[a.status] = c.statuses.get(a.status, 0) + 1
        if c.state == "answer" and c.answers >= 1:
            self.answered(c)

    def answered(self, c):
        self.waiting_answer.discard(c)
        self.last_progress = time.monotonic()
        if self.kind == "later-head":
            self.send(c, PARTIAL_HEAD + b"a" * (LATER_HEAD_BYTES - len(PARTIAL_HEAD)), "held")
        elif self.kind == "chunked-body":
            self.send(c, CHUNKS, "held")
        else:
            c.state = "held"
            self.mark_ready(c)

    def slow_reads(self):
        # Each slow reader takes its few bytes when its clock says so; one
        # that fell behind (the loop was busy) catches up by a few reads at
        # most, so that its pace stays near its rate without bursts.
        now = time.monotonic()
        step = self.cfg.slow_read_interval
        for c in self.slow:
            n = 0
            while c.state == "slow" and c.next_read <= now and n < 5:
                self.receive(c, self.cfg.slow_read_bytes)
                c.next_read += step
                n += 1
            if c.state == "slow" and c.next_read < now:
                c.next_read = now + step
        if any(c.state == "closed" for c in self.slow):
            self.slow = [c for c in self.slow if c.state != "closed"]

    def trickle(self):
        now = time.monotonic()
        for c in self.tricklers:
            if c.state == "held" and c.next_read <= now:
                c.next_read = now + TRICKLE_EVERY
                try:
                    self.bytes_sent += c.sock.send(TRICKLE_CHUNK)
                except BlockingIOError:
                    pass
                except OSError as e:
                    self.close_conn(c, errno.errorcode.get(e.errno, "error"))
        if any(c.state == "closed" for c in self.tricklers):
            self.tricklers = [c for c in self.tricklers if c.state != "closed"]

    def tick(self):
        if self.tricklers:
            self.trickle()
        if self.slow:
            self.slow_reads()
        # A server that keeps the chunked POST's answer until its body is
        # complete: send the chunks anyway after a while, so that the
        # connection holds what this kind is about.
        if self.kind == "chunked-body" and self.waiting_answer:
            now = time.monotonic()
            for c in [c for c in self.waiting_answer if now - c.t_wait > 2.0]:
                self.waiting_answer.discard(c)
                self.send(c, CHUNKS, "held")

    def step(self, timeout):
        self.open_more()
        if self.slow:
            timeout = min(timeout, max(0.0, min(c.next_read for c in self.slow) -
                                       time.monotonic()))
        for key, ev in self.sel.select(timeout):
            c = key.data
            if c.state == "connecting":
                self.connected(c)
            elif c.state == "flooding":
                self.flood(c)
            elif c.state.startswith("sending:"):
                if ev & selectors.EVENT_READ and c.state != "closed":
                    self.receive(c)
                if c.state.startswith("sending:") and ev & selectors.EVENT_WRITE:
                    self.pump(c)
            elif c.state != "closed":
                self.receive(c)
        self.tick()

    def settled(self, quiet):
        """Every connection opened and in place, or nothing moved for `quiet` s."""
        if (self.opened < self.n and self.stopped is None) or self.connecting:
            return False
        if self.ready + sum(self.failed.values()) + self.closed_unready() >= self.opened:
            return True
        return time.monotonic() - self.last_progress > quiet

    def closed_unready(self):
        return len([c for c in self.conns if c.state == "closed" and not c.ready])

    def statuses(self):
        out = {}
        for c in self.conns:
            for k, v in c.statuses.items():
                out[k] = out.get(k, 0) + v
        return out

    def close_all(self):
        for c in self.conns:
            if c.state not in ("closed", "failed"):
                try:
                    self.set_events(c, 0)
                except (KeyError, ValueError, OSError):
                    pass
                c.sock.close()
                c.state = "closed"
        self.sel.close()


def sockstat_orphans():
    for line in (read_text("/proc/net/sockstat") or "").splitlines():
        if line.startswith("TCP:"):
            p = line.split()
            if "orphan" in p:
                return int(p[p.index("orphan") + 1])
    return None


def sockstat_pages():
    for line in (read_text("/proc/net/sockstat") or "").splitlines():
        if line.startswith("TCP:"):
            p = line.split()
            if "mem" in p:
                return int(p[p.index("mem") + 1])
    return None


def server_sockets(port):
    """Connections the server side still holds on `port` (established or
    closed by the client but not yet by the server), from /proc/net/tcp."""
    n = 0
    suffix = ":%04X" % port
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                next(f)
                for line in f:
                    p = line.split(None, 4)
                    if p[1].endswith(suffix) and p[3] in ("01", "08"):
                        n += 1
        except OSError:
            pass
    return n


# ---------------------------------------------------------------- one run

class Config:
    def __init__(self, args):
        self.conns = args["conns"]
        # Each slow-pipeline client reads on its own clock, from one Python
        # loop: tens of them, not thousands, and each one can make the server
        # hold megabytes.
        self.slow_conns = args["slow_conns"]
        self.hold = args["hold"]
        self.limit = env_num("ABUSE_MEM_LIMIT", 256 * MiB)
        self.tcp_limit = env_num("ABUSE_MEM_TCP_LIMIT", self.limit)
        self.probe_interval = env_num("ABUSE_MEM_PROBE_INTERVAL", 0.25, float)
        self.probe_timeout = env_num("ABUSE_MEM_PROBE_TIMEOUT", 2.0, float)
        self.setup_seconds = env_num("ABUSE_MEM_SETUP_SECONDS", 60.0, float)
        self.quiet_seconds = env_num("ABUSE_MEM_QUIET_SECONDS", 2.0, float)
        self.connecting = env_num("ABUSE_MEM_CONNECTING", 512)
        self.client_buf = env_num("ABUSE_MEM_CLIENT_BUF", 4096)
        # TCP memory is one pool for the whole machine (tcp_mem, in pages),
        # shared with everything else running on it: past its pressure
        # threshold every socket on the machine is squeezed, past its
        # maximum none can grow. A flood stops opening and writing once the
        # pool reaches this share of the pressure threshold.
        self.tcp_guard = env_num("ABUSE_MEM_TCP_GUARD", 0.8, float)
        # What the server already holds keeps growing after that (answers to
        # requests it has read): at this share of the threshold the flood
        # ends at once, its connections closed, and the row says so.
        self.tcp_abort = env_num("ABUSE_MEM_TCP_ABORT", 1.0, float)
        # Other work on the machine may hold much of that pool for a while (a
        # neighbour's own flood): a run starts once the pool is below half
        # the guard, or after this many seconds of waiting.
        self.tcp_wait = env_num("ABUSE_MEM_TCP_WAIT_SECONDS", 180.0, float)
        self.sample_interval = env_num("ABUSE_MEM_SAMPLE_INTERVAL", 0.1, float)
        self.slow_rcvbuf = env_num("ABUSE_MEM_SLOW_RCVBUF", 4096)
        self.slow_read_bytes = env_num("ABUSE_MEM_SLOW_READ_BYTES", 2048)
        self.slow_read_interval = env_num("ABUSE_MEM_SLOW_READ_INTERVAL", 0.01, float)

    def conns_for(self, kind):
        return self.slow_conns if kind == "slow-pipeline" else self.conns

    def describe(self):
        return ("connections %d, hold %.0f s, group limit %s MiB, TCP limit %s MiB, probe every "
                "%.2f s (timeout %.1f s), setup bound %.0f s, at most %d connects at once, client "
                "socket buffers %s, flood stops at %.0f %% of the machine's TCP pressure "
                "threshold and ends at %.0f %%; slow-pipeline: %d connections, receive buffer %d "
                "bytes set before connect, %d bytes read every %.0f ms" % (
                    self.conns, self.hold, mib(self.limit), mib(self.tcp_limit),
                    self.probe_interval, self.probe_timeout, self.setup_seconds, self.connecting,
                    self.client_buf or "the kernel's", self.tcp_guard * 100,
                    self.tcp_abort * 100, self.slow_conns, self.slow_rcvbuf,
                    self.slow_read_bytes, self.slow_read_interval * 1000))


class Row:
    def __init__(self, kind, server):
        self.kind = kind
        self.server = server
        self.cells = {}
        self.details = []


def run_one(hier, cfg, kind, server_kind, argv, image_tag=None):
    row = Row(kind, server_kind)
    port = PORTS[server_kind]
    name = "talomer-bench-%d-%s-%s" % (os.getpid(), server_kind, kind)
    n_conns = cfg.conns_for(kind)
    log("== %s, %s: %d connections, hold %.0f s" % (kind, server_kind, n_conns, cfg.hold))
    group = None
    server = None
    probe = None
    flood = None
    workdir = None
    try:
        # tcp_mem is not visible from inside a network namespace: bench/abuse.sh
        # reads it before entering.
        tcp_mem = [int(x) for x in (os.environ.get("ABUSE_TCP_MEM") or
                                    read_text("/proc/sys/net/ipv4/tcp_mem") or "0 0 0").split()]
        calm = int(tcp_mem[1] * cfg.tcp_guard / 2)
        t_wait = time.monotonic()
        pages = sockstat_pages()
        if calm and pages is not None and pages > calm:
            log("the machine's TCP memory holds %d pages (others' sockets): waiting for it to fall "
                "below %d" % (pages, calm))
            while pages is not None and pages > calm and \
                    time.monotonic() - t_wait < cfg.tcp_wait:
                time.sleep(1)
                pages = sockstat_pages()
            row.details.append("waited %.0f s for the machine's TCP memory to fall below %d "
                               "pages; it held %d when the run began" % (
                                   time.monotonic() - t_wait, calm, pages or 0))
        if server_kind == "image":
            server = ImageServer(image_tag, cfg.limit, name)
            group = server.group
            if group is None or group.path is None:
                raise RuntimeError("the container's memory group was not found")
        else:
            group = hier.group(name, cfg.limit, cfg.tcp_limit)
            server = Server(server_kind, argv, group, port)
        workdir = tempfile.mkdtemp(prefix="talomer-mem-probe.")
        probe = Probe(port, os.path.join(workdir, "probe.txt"), cfg.probe_interval,
                      cfg.probe_timeout)
        time.sleep(cfg.probe_interval)  # one probe before the flood: the baseline
        flood = Flood(kind, port, n_conns, cfg)
        sock_peak = 0
        guard = int(tcp_mem[1] * cfg.tcp_guard) if cfg.tcp_guard > 0 else 0
        abort = int(tcp_mem[1] * cfg.tcp_abort) if cfg.tcp_abort > 0 else 0
        aborted = None
        tcp_pages_peak = 0
        orphans_peak = 0
        t0 = time.monotonic()
        next_sample = t0
        t_setup = None
        t_end = None
        while True:
            now = time.monotonic()
            if now >= next_sample:
                next_sample = now + cfg.sample_interval
                group.sample()
                server.note_workers()
                server.sample_memory()
                pages = sockstat_pages()
                tcp_pages_peak = max(tcp_pages_peak, pages or 0)
                orphans_peak = max(orphans_peak, sockstat_orphans() or 0)
                if flood.stopped is None and pages is not None and guard and pages > guard:
                    flood.stopped = "at %.1f s, %d connections opened: the machine's TCP memory " \
                                    "reached %d pages (pressure threshold %d)" % (
                                        now - t0, flood.opened, pages, tcp_mem[1])
                    log("guard: flood stopped " + flood.stopped)
                if pages is not None and abort and pages > abort:
                    aborted = "at %.1f s: the machine's TCP memory reached %d pages (pressure " \
                              "threshold %d)" % (now - t0, pages, tcp_mem[1])
                    log("guard: flood ended " + aborted)
                    if t_setup is None:
                        t_setup = now
                    break
                if server.t_died is None and not server.alive():
                    server.t_died = now - t0
                if server_kind == "image" and (group.version == 2 or not group.tcp_active):
                    if now - getattr(server, "t_ss", 0) >= 0.5:
                        server.t_ss = now
                        sock_peak = max(sock_peak, socket_memory(port))
            if t_setup is None and (flood.settled(cfg.quiet_seconds) or
                                    now - t0 > cfg.setup_seconds):
                t_setup = now
                t_end = now + cfg.hold
                log("set up in %.2f s: %d in place, %d closed, %d failed; holding %.0f s" % (
                    now - t0, flood.ready, flood.closed, sum(flood.failed.values()), cfg.hold))
            if t_end is not None and now >= t_end:
                break
            flood.step(min(0.05, max(0.0, next_sample - time.monotonic())))
        # The flood's end: what the group and the server look like now.
        group.sample()
        server.sample_memory()
        alive = server.alive()
        if not alive and server.t_died is None:
            server.t_died = time.monotonic() - t0
        held = server_sockets(port)
        tcp_pages_end = sockstat_pages()
        ok, fails = probe.stop()
        probe = None
        if server_kind == "image":
            fin = dict(group.last)
            fin.setdefault("tcp_peak", None)
            if group.version == 1 and not group.tcp_active:
                fin["tcp_peak"] = sock_peak
                row.details.append("TCP: runc leaves TCP accounting off in a v1 group; the TCP "
                                   "column is the peak of the server's sockets' memory (ss -tm, "
                                   "every 0.5 s)")
            p, t = fin.get("peak"), fin.get("tcp_peak")
            fin["total_peak"] = (p + t) if p is not None and t is not None and \
                group.version == 1 else p
            oomk = server.inspect("{{.State.OOMKilled}}")
            row.details.append("podman: OOMKilled %s, limit %s MiB" % (oomk, mib(group.limit)))
            if oomk == "true" and not fin.get("oom_kills"):
                # The group went with the container before its counter was read again.
                fin["oom_kills"] = 1
        else:
            fin = group.final()
        status_text = "alive"
        if not alive:
            rc = server.proc.returncode if server.proc is not None else server.inspect(
                "{{.State.ExitCode}}")
            how = ("signal %d" % -rc) if isinstance(rc, int) and rc < 0 else "status %s" % rc
            status_text = "killed %.1f s (%s)" % (server.t_died, how)
        respawned = max(0, len(server.workers) - 1)
        if server_kind == "nginx" and respawned:
            status_text += ", worker replaced %d×" % respawned
        c = row.cells
        c["alive"] = status_text
        c["oom"] = "-" if fin.get("oom_kills") is None else str(fin["oom_kills"])
        c["probe"] = "%d/%d" % (len(ok), sum(fails.values()))
        c["worst"] = ("%.0f" % max(ok)) if ok else "-"
        c["peak"] = mib(fin.get("peak"))
        c["tcp"] = mib(fin.get("tcp_peak"))
        c["total"] = mib(fin.get("total_peak"))
        c["anon"] = mib(server.memory.anon_peak)
        c["closed"] = "%d/%d" % (flood.closed, flood.opened - sum(flood.failed.values()))
        c["held"] = str(held) if alive else "-"
        c["setup"] = "%d/%d in %.2f s" % (flood.ready, n_conns, t_setup - t0)
        st = flood.statuses()
        kinds = {}
        for x in flood.conns:
            if x.close_kind:
                kinds[x.close_kind] = kinds.get(x.close_kind, 0) + 1
        row.details.append("flood: %s; %d opened, %d in place, %d connects failed (%s); "
                           "%.1f MiB sent; answers %s; closes %s" % (
                               KINDS[kind], flood.opened, flood.ready,
                               sum(flood.failed.values()),
                               ", ".join("%s %d" % kv for kv in sorted(flood.failed.items()))
                               or "-", flood.bytes_sent / MiB,
                               ", ".join("%d ×%d" % kv for kv in sorted(st.items())) or "none",
                               ", ".join("%s %d" % kv for kv in sorted(kinds.items())) or "none"))
        row.details.append("%s: RssAnon peak %s MiB, VmRSS peak %s MiB (sampled every %.2f s), "
                           "VmHWM %s MiB" % (
                               "nginx worker" if server_kind == "nginx" else "process",
                               mib(server.memory.anon_peak), mib(server.memory.rss_peak),
                               cfg.sample_interval, mib(server.memory.hwm_peak())))
        if kind == "slow-pipeline":
            secs = max(1e-9, time.monotonic() - t0)
            row.details.append(
                "slow readers: %d of %d wrote their pipeline before their first blocked send; "
                "%.1f MiB read in %.1f s, %.0f KiB/s a connection" % (
                    flood.slow_sent, flood.opened, flood.bytes_read / MiB, secs,
                    flood.bytes_read / 1024 / secs / max(1, flood.ready)))
        if ok:
            q = sorted(ok)
            row.details.append("probe ms: median %.1f, p90 %.1f, max %.1f; failures %s" % (
                statistics.median(q), q[min(len(q) - 1, int(len(q) * 0.9))], q[-1],
                ", ".join("%s %d" % kv for kv in sorted(fails.items())) or "none"))
        else:
            row.details.append("probe: no answer; failures %s" % (
                ", ".join("%s %d" % kv for kv in sorted(fails.items())) or "none"))
        row.details.append("machine-wide TCP memory (sockstat, every flood's sockets and "
                           "everything else on the machine): peak %d pages (%s MiB); guard %s" % (
                               tcp_pages_peak, mib(tcp_pages_peak * 4096),
                               ("%d pages" % guard) if guard else "off"))
        row.details.append("machine-wide orphaned TCP sockets (sockstat): peak %d; TCP memory at "
                           "the end of the hold, the flood's clients still connected: %s pages" % (
                               orphans_peak, tcp_pages_end))
        if flood.stopped:
            c["setup"] += " (stopped)"
            row.details.append("flood stopped growing " + flood.stopped)
        if aborted:
            c["setup"] += " (ended early)"
            row.details.append("flood ended before its hold was over, its connections closed, " +
                               aborted)
        row.details.append(
            "group: limit %s MiB; peak %s MiB, TCP peak %s MiB, sampled peak of both at once %s; "
            "limit reached %s times, TCP limit %s times" % (
                mib(getattr(group, "limit", None)), mib(fin.get("peak")),
                mib(fin.get("tcp_peak")), (mib(fin["sampled_total_peak"]) + " MiB") if
                fin.get("sampled_total_peak") is not None else "n/a",
                fin.get("limit_hits", "-"), "-" if fin.get("tcp_limit_hits") is None
                else fin["tcp_limit_hits"]))
        if not alive:
            row.details.append("server's last words: %s" % (
                server.stderr_text().splitlines()[-1:] or ["(none)"])[0])
        return row
    finally:
        if probe is not None:
            probe.stop()
        if flood is not None:
            flood.close_all()
        if server is not None:
            server.stop()
            server.cleanup()
        if group is not None and server_kind != "image":
            group.remove()
        if workdir is not None:
            subprocess.call(["rm", "-rf", workdir])


# ---------------------------------------------------------------- report

COLUMNS = [("kind", None), ("server", None), ("alive", "alive"), ("OOM kills", "oom"),
           ("probe ok/failed", "probe"), ("probe worst ms", "worst"), ("peak MiB", "peak"),
           ("TCP peak MiB", "tcp"), ("peak+TCP MiB", "total"), ("RssAnon peak MiB", "anon"),
           ("closed by server", "closed"), ("held at end", "held"), ("in place", "setup")]


def summary(r):
    return "; ".join([r.cells.get("alive", "-")] + ["%s %s" % (h, r.cells.get(k, "-"))
                                                    for h, k in COLUMNS[3:]])


def table(rows):
    lines = ["| " + " | ".join(h for h, _ in COLUMNS) + " |",
             "|" + "|".join("---" if k is None or k == "alive" else "---:"
                            for _, k in COLUMNS) + "|"]
    for r in rows:
        vals = [r.kind, r.server] + [r.cells.get(k, "-") for _, k in COLUMNS[2:]]
        lines.append("| " + " | ".join(vals) + " |")
    return "\n".join(lines)


def main():
    argv = sys.argv[1:]
    if argv and argv[0] == "--probe":
        probe_main(argv[2], float(argv[3]), float(argv[4]), port=int(argv[1]))
        return 0
    args = {"conns": 15000, "slow_conns": 60, "hold": 20.0, "kinds": list(KINDS),
            "servers": ["talomer", "nginx"], "image": None}
    rest = []
    while argv:
        a = argv.pop(0)
        if a == "--conns":
            args["conns"] = int(argv.pop(0))
        elif a == "--slow-pipeline-conns":
            args["slow_conns"] = int(argv.pop(0))
        elif a == "--hold":
            args["hold"] = float(argv.pop(0))
        elif a == "--kinds":
            args["kinds"] = [k for k in argv.pop(0).split(",") if k]
        elif a == "--servers":
            args["servers"] = [k for k in argv.pop(0).split(",") if k and k != "none"]
        elif a == "--image":
            args["image"] = argv.pop(0)
        else:
            rest.append(a)
    bad = [k for k in args["kinds"] if k not in KINDS]
    if len(rest) != 2 or bad:
        print(__doc__, file=sys.stderr)
        if bad:
            print("unknown kinds: %s (known: %s)" % (",".join(bad), ",".join(KINDS)),
                  file=sys.stderr)
        return 2
    binary, nginx_dir = os.path.abspath(rest[0]), os.path.abspath(rest[1])
    cfg = Config(args)
    hier = Hierarchy()
    with open(binary, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    import resource
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < max(cfg.conns, cfg.slow_conns) + 1024:
        log("descriptor limit %d is below %d connections plus room" % (
            soft, max(cfg.conns, cfg.slow_conns)))
        return 2
    print("talomer memory-limited abuse run, %s UTC" % time.strftime("%Y-%m-%d %H:%M",
                                                                     time.gmtime()))
    print("binary %s (sha256 %s...), kernel %s, %d processors, load average %s, descriptor "
          "limit %d" % (binary, digest, platform.release(), os.cpu_count(),
                        " ".join("%.2f" % x for x in os.getloadavg()), soft))
    print("%s; %s" % (hier.describe(), cfg.describe()))
    nginx_conf = os.path.join(nginx_dir, "nginx.conf")
    hdr = [line.strip() for line in (read_text(nginx_conf) or "").splitlines()
           if line.strip().startswith("large_client_header_buffers")]
    print("nginx: one worker, %s, %s" % (
        subprocess.run(["nginx", "-v"], capture_output=True, text=True).stderr.strip(),
        hdr[0] if hdr else "?"), flush=True)
    commands = {
        "talomer": [binary],
        "nginx": ["nginx", "-p", nginx_dir, "-c", nginx_conf, "-e",
                  os.path.join(nginx_dir, "error.log"), "-g", "daemon off;"],
    }
    rows = []
    t0 = time.monotonic()

    def attempt(kind, server_kind, command, tag=None):
        # One run that cannot be made (podman missing, a server that does
        # not start) is a row that says so; the others still run.
        try:
            return run_one(hier, cfg, kind, server_kind, command, tag)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            log("%s, %s: %s" % (kind, server_kind, e))
            r = Row(kind, server_kind)
            r.cells["alive"] = "not run"
            r.details.append("not run: %s" % e)
            return r

    def stop(*_):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    try:
        for kind in args["kinds"]:
            for server_kind in args["servers"]:
                rows.append(attempt(kind, server_kind, commands[server_kind]))
                r = rows[-1]
                print("-- %s, %s: %s" % (kind, server_kind, summary(r)), flush=True)
                for d in r.details:
                    print("   " + d, flush=True)
        if args["image"]:
            for kind in [k for k in IMAGE_KINDS if k in args["kinds"]]:
                rows.append(attempt(kind, "image", None, args["image"]))
                r = rows[-1]
                r.server = "image %s" % args["image"]
                print("-- %s, image: %s" % (kind, summary(r)), flush=True)
                for d in r.details:
                    print("   " + d, flush=True)
    finally:
        print()
        print("Each row: a fresh server in a fresh memory group (limit %s MiB, TCP buffers "
              "counted%s), %d connections of the kind (slow-pipeline: %d) held %.0f s once in "
              "place, a GET / probe every %.2f s with a %.1f s timeout. peak: the group's own "
              "high-water mark%s; TCP peak: its TCP buffers' high-water mark; peak+TCP: %s; "
              "RssAnon peak: the talomer process's, or nginx's worker's, highest RssAnon "
              "sampled every %.2f s." % (
                  mib(cfg.limit),
                  ", limit %s MiB" % mib(cfg.tcp_limit) if hier.version == 1 else
                  " in the group's memory",
                  cfg.conns, cfg.slow_conns, cfg.hold, cfg.probe_interval, cfg.probe_timeout,
                  " (TCP buffers not included)" if hier.version == 1 else
                  " (TCP buffers included)",
                  "the sum of both peaks, a bound from above" if hier.version == 1 else
                  "the group's peak, which includes them", cfg.sample_interval))
        print()
        print(table(rows))
        print()
        print("total %.0f s" % (time.monotonic() - t0), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
