"""talomer in a pod-like control group on a cgroup-v2-only machine: memory.max
256M with no swap and cpu.max "100000 100000" (one processor's worth) on a
VM with more processors than that, so that it is the quota that sizes the
server to one worker. Under each flood of bench/abuse_memory.py (its own
code: the floods, the probe and the run loop), the group's OOM killer never
comes, its memory high-water mark stays within the limit, and a normal
client asking GET / on a new connection every 0.25 s is answered within 2 s
every time.

Args: [--conns N] [--hold S] [--kinds K,...]   (defaults 10000, 3, every kind)
"""

import os

import common
from common import abuse_memory as am

MEMORY_MAX = 256 << 20
CPU_MAX = "100000 100000"
FIVE_KINDS = ["never-reads", "later-head", "first-head", "chunked-body", "idle"]


class QuotaHierarchy(am.Hierarchy):
    """abuse_memory's groups, each also held to one processor's worth of
    time, as a pod's CPU limit of 1 does."""

    def __init__(self):
        super().__init__()
        ctl = os.path.join(self.parent, "cgroup.subtree_control")
        if "cpu" not in (common.read_text(ctl) or "").split():
            am.write(ctl, "+cpu")

    def group(self, name, limit, tcp_limit):
        g = super().group(name, limit, tcp_limit)
        try:
            am.write(g.f("cpu.max"), CPU_MAX)
        except OSError:
            g.remove()
            raise
        return g


def parse_args(args):
    # The five kinds this row was made for; others of the module (its slow
    # pipeliner) are the siege row's.
    opts = {"conns": 10000, "hold": 3.0, "kinds": [k for k in FIVE_KINDS if k in am.KINDS]}
    while args:
        k = args.pop(0).lstrip("-")
        if k not in opts or not args:
            raise ValueError("unknown or incomplete option --%s" % k)
        v = args.pop(0)
        opts[k] = v.split(",") if k == "kinds" else type(opts[k])(v)
    bad = [k for k in opts["kinds"] if k not in am.KINDS]
    if bad:
        raise ValueError("unknown flood kinds %s (known: %s)" % (bad, ", ".join(am.KINDS)))
    return opts


def number(text, kind=int):
    """A figure of abuse_memory's table cell, None where it shows none."""
    try:
        return kind(text)
    except (TypeError, ValueError):
        return None


def run(report, args):
    opts = parse_args(list(args))
    report.check("cgroup-v2-only", common.cgroup_v2_only(), "cgroup_no_v1=all: only cgroup2 mounted")
    processors = os.cpu_count()
    if processors < 2:
        report.abort("processors", "%d processor: the quota would not be what sizes the server; "
                     "give the row two or more" % processors)
    hier = QuotaHierarchy()
    report.info("groups", "%s; memory.max %d MiB, memory.swap.max 0, cpu.max %s" % (
        hier.describe(), MEMORY_MAX >> 20, CPU_MAX))
    check_one_worker(report, hier, processors)

    os.environ.setdefault("ABUSE_MEM_LIMIT", str(MEMORY_MAX))
    # slow_conns: what newer versions of the module read for their slow
    # pipeliners; older ones ignore it.
    cfg = am.Config({"conns": opts["conns"], "slow_conns": opts["conns"], "hold": opts["hold"]})
    report.info("floods", cfg.describe())
    for kind in opts["kinds"]:
        with report.timed("flood-" + kind):
            try:
                row = am.run_one(hier, cfg, kind, "talomer", [common.TALOMER])
            except (RuntimeError, OSError) as e:
                report.fail(kind, "not run: %s" % e)
                continue
        judge(report, kind, row, cfg)


def check_one_worker(report, hier, processors):
    group = hier.group("talomer-vm-workers", MEMORY_MAX, MEMORY_MAX)
    try:
        try:
            server = common.Talomer(cgroup=group.path)
        except common.ServerGone as e:
            report.abort("start", "talomer in the group %s" % e)
        workers = server.workers()
        report.check("one-worker", sorted(workers) == [0],
                     "%d processors, cpu.max %s: %d worker thread(s) %s" % (
                         processors, CPU_MAX, len(workers),
                         ",".join("w%d" % i for i in sorted(workers))))
        rc, seconds = server.stop()
        err = server.stderr_text()
        report.check("sigterm", rc == 0 and not err, "status %s after %.2f s; stderr %s" % (
            rc, seconds, repr(err[-300:]) if err else "empty"))
        server.cleanup()
    finally:
        group.remove()


def judge(report, kind, row, cfg):
    c = row.cells
    for d in row.details:
        report.info(kind, d)
    report.check(kind + "-alive", c.get("alive") == "alive",
                 "server %s at the flood's end" % c.get("alive", "not run"))
    oom = number(c.get("oom"))
    report.check(kind + "-oom", oom == 0, "memory.events oom_kill %s" % c.get("oom", "-"))
    peak = number(c.get("peak"), float)
    report.check(kind + "-peak", peak is not None and peak <= MEMORY_MAX / (1 << 20),
                 "memory.peak %s MiB, limit %d MiB" % (c.get("peak", "-"), MEMORY_MAX >> 20))
    ok, _, failed = (c.get("probe") or "0/-").partition("/")
    ok, failed = number(ok), number(failed)
    report.check(kind + "-probe", bool(ok) and failed == 0,
                 "%s probes answered, %s not within %.0f s; slowest %s ms" % (
                     ok, failed, cfg.probe_timeout, c.get("worst", "-")))
    report.info(kind, "in place %s; closed by the server %s" % (c.get("setup", "-"),
                                                                c.get("closed", "-")))
