#!/usr/bin/env python3
"""Tables for bench/syscalls.sh (standard library only).

  syscalls_report.py WORK REQUESTS PERF_NOTE

WORK holds, for talomer and nginx: NAME.plain (client line and CPU ticks of the
run with nothing attached), NAME.ctxt0/.ctxt1 (per-thread context switches
before and after it), NAME.perf (perf stat, when the counters can be read),
NAME.summary (strace -c), NAME.trace and NAME.threads (strace -f and the
thread names). Prints the tables.
"""

import collections
import os
import re
import sys

SERVERS = ("talomer", "nginx")


def kv(line):
    return dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)


def read_ctxt(path):
    rows = {}
    with open(path) as f:
        for line in f:
            tid, name, v, n = line.split()
            rows[tid] = (name, int(v), int(n))
    return rows


def strace_summary(path):
    """{syscall: (calls, errors)} from strace -c output."""
    calls = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or parts[0].startswith(("%", "-")) or parts[-1] == "total":
                continue
            try:
                float(parts[0])
            except ValueError:
                continue
            # % time, seconds, usecs/call, calls, [errors,] syscall
            n = int(parts[3])
            errors = int(parts[4]) if len(parts) == 6 else 0
            calls[parts[-1]] = (n, errors)
    return calls


START = re.compile(r"^(\d+)\s+([a-z0-9_]+)\(")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. ([a-z0-9_]+) resumed>")
ERROR = re.compile(r"= -1 (E[A-Z]+)")


def strace_by_thread(trace, threads):
    """{(thread name, syscall): calls} from a strace -f log."""
    names = {}
    with open(threads) as f:
        for line in f:
            tid, name = line.split()
            names[tid] = name
    counts = collections.Counter()
    with open(trace) as f:
        for line in f:
            m = START.match(line)
            if m:
                counts[names.get(m.group(1), m.group(1)), m.group(2)] += 1
    return counts


def main():
    work, requests, perf_note = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    out = []

    out.append("Context switches and CPU time per request (nothing attached):")
    out.append("")
    out.append(f"{'server / thread':<22} {'voluntary':>10} {'involuntary':>12} "
               f"{'CPU µs':>8} {'conns/req':>10} {'failures':>9}")
    for server in SERVERS:
        plain = kv(open(os.path.join(work, server + ".plain")).read())
        c0 = read_ctxt(os.path.join(work, server + ".ctxt0"))
        c1 = read_ctxt(os.path.join(work, server + ".ctxt1"))
        per_thread = []
        tv = tn = 0
        for tid, (name, v1, n1) in c1.items():
            _, v0, n0 = c0.get(tid, (name, 0, 0))
            per_thread.append((name, v1 - v0, n1 - n0))
            tv += v1 - v0
            tn += n1 - n0
        cpu_us = int(plain["cpu_ns"]) / requests / 1e3
        out.append(f"{server:<22} {tv / requests:>10.2f} {tn / requests:>12.2f} {cpu_us:>8.1f} "
                   f"{int(plain['opens']) / requests:>10.3f} {plain['failures']:>9}")
        for name, v, n in sorted(per_thread):
            out.append(f"  {name:<20} {v / requests:>10.2f} {n / requests:>12.2f}")
    out.append("")
    out.append("CPU time: run time of all the server's threads over the run (schedstat), one "
               "request at a time; bench/run.sh measures it under load.")
    out.append("")
    if perf_note:
        out.append(perf_note)
    else:
        out.append("Instructions per request (perf stat, user / kernel):")
        for server in SERVERS:
            vals = {}
            with open(os.path.join(work, server + ".perf")) as f:
                for line in f:
                    parts = line.strip().split(",")
                    if len(parts) > 2 and parts[0].replace(".", "").isdigit():
                        vals[parts[2]] = float(parts[0])
            u = vals.get("instructions:u", 0) / requests
            k = vals.get("instructions:k", 0) / requests
            out.append(f"  {server:<8} {u:>12,.0f} user {k:>12,.0f} kernel")
    out.append("")

    sums = {s: strace_summary(os.path.join(work, s + ".summary")) for s in SERVERS}
    names = sorted(set().union(*[set(v) for v in sums.values()]),
                   key=lambda n: (-max(sums[s].get(n, (0, 0))[0] for s in SERVERS), n))
    out.append("System calls per connection (strace -c -f, every thread; errors per connection "
               "in parentheses):")
    out.append("")
    out.append(f"{'syscall':<18} {'talomer':>16} {'nginx':>16}")

    def cell(server, name):
        calls, errors = sums[server].get(name, (0, 0))
        if not calls:
            return "-"
        text = f"{calls / requests:.2f}"
        if errors:
            share = errors / requests
            text += f" ({share:.2f})" if share >= 0.005 else " (<0.01)"
        return text

    for name in names:
        out.append(f"{name:<18} {cell('talomer', name):>16} {cell('nginx', name):>16}")
    totals = {s: sum(c for c, _ in sums[s].values()) / requests for s in SERVERS}
    out.append(f"{'total':<18} {totals['talomer']:>16.2f} {totals['nginx']:>16.2f}")
    out.append("")

    out.append("By thread (strace -f), calls per connection:")
    for server in SERVERS:
        counts = strace_by_thread(os.path.join(work, server + ".trace"),
                                  os.path.join(work, server + ".threads"))
        by_thread = collections.defaultdict(list)
        for (thread, name), n in counts.items():
            by_thread[thread].append((n, name))
        for thread in sorted(by_thread):
            calls = sorted(by_thread[thread], reverse=True)
            total = sum(n for n, _ in calls)
            listed = ", ".join(f"{name} {n / requests:.2f}" for n, name in calls
                               if n / requests >= 0.005) or "-"
            out.append(f"  {server} {thread}: {total / requests:.2f} in all: {listed}")
    out.append("")
    out.append("Counts include what the threads did on their own during the run (timer ticks, "
               "the stop-signal wait), spread over the connections.")
    print("\n".join(out))


if __name__ == "__main__":
    main()
