#!/usr/bin/env python3
"""Tables and chart for bench/run.sh (standard library only; gnuplot draws).

  report.py RESULTS HEADER OUT_BASE
  report.py --from OUT_BASE.txt      (again from the record of an earlier run)

RESULTS holds one line a measured run ("CPU key=value ..." or "IDLE key=value
..."), HEADER the lines that say when, where and how. Writes OUT_BASE.md (the
tables), OUT_BASE.png (server CPU time per request, talomer beside nginx) when
gnuplot is there, and prints the markdown.

A run with a baseline (a second talomer binary, server=baseline in the records,
which carry its label) gets a column for it and the ratios talomer ÷ baseline
beside talomer ÷ nginx; without one the output is the same as ever.
"""

import collections
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

SERVERS = ("talomer", "baseline", "nginx")
SCENARIOS = {
    "get": "GET / keep-alive",
    "post": "POST /formular keep-alive (multipart)",
    "notfound": "GET /nope (404) keep-alive",
    "pipeline": "GET / pipelined",
    "close": "GET / Connection: close",
}
CHART_NAMES = {
    "get": "GET /\\nkeep-alive",
    "post": "POST /formular\\nkeep-alive",
    "notfound": "GET /nope 404\\nkeep-alive",
    "pipeline": "GET /\\npipelined",
    "close": "GET /\\nConnection: close",
}
IDLE_MODES = {
    "answered": "after one answered request each",
    "silent": "connected, not a byte sent",
}


def parse(path):
    runs = []
    with open(path) as f:
        for line in f:
            if not line.startswith(("CPU round=", "IDLE round=")):
                continue
            kind, *fields = line.split()
            rec = {"kind": kind}
            for field in fields:
                key, _, value = field.partition("=")
                if key == "label":  # a name, even when it looks like a number
                    rec[key] = value
                    continue
                try:
                    rec[key] = float(value) if "." in value else int(value)
                except ValueError:
                    rec[key] = value
            runs.append(rec)
    return runs


def cpu_figures(r):
    """Per-request figures of one wrk run."""
    req = max(r["requests"], 1)
    hz = r["hz"]
    cpu_s = (r["utime"] + r["stime"]) / hz
    return {
        "cpu_us": cpu_s / req * 1e6,
        "user_us": r["utime"] / hz / req * 1e6,
        "sys_us": r["stime"] / hz / req * 1e6,
        "rps": r["requests"] / (r["duration_us"] / 1e6),
        "busy": cpu_s / (r["wall_us"] / 1e6) * 100,
        "conn_per_req": r["opens"] / req,
        "p50_ms": r["p50_us"] / 1000,
        "p99_ms": r["p99_us"] / 1000,
        "errors": r["errors"],
        "non2xx": r["non2xx"],
        "requests": r["requests"],
    }


def fmt(x, digits=1):
    if x is None:
        return "-"
    if abs(x) >= 1000:
        return f"{x:,.0f}".replace(",", " ")
    return f"{x:.{digits}f}"


def latency(ms):
    # wrk's histogram gives 0 for some percentiles of pipelined runs
    return f"{ms:.2f} ms" if ms > 0 else "-"


def ratio(a, b):
    return f"{a / b:.2f}" if a is not None and b else "-"


def main():
    if sys.argv[1] == "--from":
        results = sys.argv[2]
        out_base = results.removesuffix(".txt")
        with open(results) as f:
            header = f.read().split("\nEvery measured run", 1)[0].rstrip("\n")
    else:
        results, header_path, out_base = sys.argv[1:4]
        with open(header_path) as f:
            header = f.read().rstrip("\n")
    runs = parse(results)

    cpu = {}  # (scenario, server) -> list of per-run figures
    conns = {}
    for r in runs:
        if r["kind"] == "CPU":
            cpu.setdefault((r["scenario"], r["server"]), []).append(cpu_figures(r))
            conns[r["scenario"]] = r["conns"]
    idle = {}
    for r in runs:
        if r["kind"] == "IDLE":
            idle.setdefault((r["mode"], r["server"]), []).append(r)

    def med(scenario, server, key):
        figs = cpu.get((scenario, server))
        return statistics.median(f[key] for f in figs) if figs else None

    def spread(scenario, server, key, digits=1):
        figs = cpu.get((scenario, server))
        if not figs:
            return "-"
        vals = [f[key] for f in figs]
        return f"{fmt(min(vals), digits)}–{fmt(max(vals), digits)}"

    # The baseline's name: its label, as the records give it.
    base = next((r["label"] for r in runs if r["server"] == "baseline" and "label" in r),
                "baseline")
    names = {"talomer": "talomer", "baseline": base, "nginx": "nginx"}
    has_base = any(r["server"] == "baseline" for r in runs)

    scenarios = [s for s in SCENARIOS if any((s, v) in cpu for v in SERVERS)]
    md = [header, ""]
    if scenarios:
        md += ["### Server CPU time per request (median over the rounds)", ""]
        if has_base:
            md += [
                f"| scenario | conns | talomer µs/req | nginx µs/req | talomer ÷ nginx "
                f"| {base} µs/req | talomer ÷ {base} "
                f"| talomer req/s | nginx req/s | talomer ÷ nginx | {base} req/s "
                f"| talomer ÷ {base} |",
                "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: "
                "| ---: |",
            ]
        else:
            md += [
                "| scenario | conns | talomer µs/req | nginx µs/req | talomer ÷ nginx "
                "| talomer req/s | nginx req/s | talomer ÷ nginx |",
                "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
            ]
        for s in scenarios:
            t, n = med(s, "talomer", "cpu_us"), med(s, "nginx", "cpu_us")
            tr, nr = med(s, "talomer", "rps"), med(s, "nginx", "rps")
            if has_base:
                b, br = med(s, "baseline", "cpu_us"), med(s, "baseline", "rps")
                md.append(f"| {scenario_name(s, runs)} | {conns[s]} | {fmt(t, 2)} | {fmt(n, 2)} "
                          f"| **{ratio(t, n)}** | {fmt(b, 2)} | **{ratio(t, b)}** "
                          f"| {fmt(tr)} | {fmt(nr)} | {ratio(tr, nr)} | {fmt(br)} "
                          f"| {ratio(tr, br)} |")
            else:
                md.append(f"| {scenario_name(s, runs)} | {conns[s]} | {fmt(t, 2)} | {fmt(n, 2)} "
                          f"| **{ratio(t, n)}** | {fmt(tr)} | {fmt(nr)} | {ratio(tr, nr)} |")
        md += [
            "",
            "CPU time is user + system time of all the server's threads (nginx: master and "
            "worker) from /proc/PID/stat over the wrk run, divided by the answers wrk counted. "
            "A ratio below 1 means talomer needs less."
            + (f" talomer ÷ {base}: the binary under test against the baseline binary, "
               f"measured in the same rounds; below 1 for CPU (above 1 for req/s), talomer is "
               f"the better." if has_base else ""),
        ]
        md += other_work(runs)
        md += [
            "",
            "### Details per server and scenario (median; CPU range over the rounds)",
            "",
            "| scenario | server | user µs/req | sys µs/req | CPU µs/req range | server core busy "
            "| connections per request | p50 | p99 | answers | errors / non-2xx |",
            "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |",
        ]
        for s in scenarios:
            for v in SERVERS:
                figs = cpu.get((s, v))
                if not figs:
                    continue
                errors = sum(f["errors"] for f in figs)
                non2xx = sum(f["non2xx"] for f in figs)
                md.append(
                    f"| {scenario_name(s, runs)} | {names[v]} | {fmt(med(s, v, 'user_us'), 2)} "
                    f"| {fmt(med(s, v, 'sys_us'), 2)} | {spread(s, v, 'cpu_us', 2)} "
                    f"| {med(s, v, 'busy'):.0f} % | {med(s, v, 'conn_per_req'):.4f} "
                    f"| {latency(med(s, v, 'p50_ms'))} | {latency(med(s, v, 'p99_ms'))} "
                    f"| {fmt(med(s, v, 'requests'))} | {errors} / {non2xx} |")
        md += [
            "",
            "Server core busy: the server's CPU time over the run's wall time; below 100 % the "
            "server was waiting for wrk (its own core) rather than the other way round. "
            "Connections per request: connections the namespace's TCP accepted during the run "
            "(PassiveOpens) per answer: about 1 when every request had its own connection. "
            "Errors and non-2xx are summed over the rounds (the 404 run answers only 404s).",
        ]

    if idle:
        md += [
            "",
            "### Idle connections: the server's memory per connection (median over the rounds)",
            "",
        ]
        if has_base:
            md += [
                f"| connections | talomer bytes/conn | nginx bytes/conn | talomer ÷ nginx "
                f"| {base} bytes/conn | talomer ÷ {base} |",
                "| --- | ---: | ---: | ---: | ---: | ---: |",
            ]
        else:
            md += [
                "| connections | talomer bytes/conn | nginx bytes/conn | talomer ÷ nginx |",
                "| --- | ---: | ---: | ---: |",
            ]
        per_conn = {}
        for (mode, v), recs in idle.items():
            per_conn[mode, v] = statistics.median(
                (r["rss_after_kib"] - r["rss_before_kib"]) * 1024 / r["conns"] for r in recs)
        for mode, text in IDLE_MODES.items():
            recs = next((idle[mode, v] for v in SERVERS if (mode, v) in idle), None)
            if not recs:
                continue
            t, n = per_conn.get((mode, "talomer")), per_conn.get((mode, "nginx"))
            count = f"{recs[0]['conns']:,}".replace(",", " ")
            row = f"| {count} {text} | {fmt(t, 0)} | {fmt(n, 0)} | **{ratio(t, n)}** |"
            if has_base:
                b = per_conn.get((mode, "baseline"))
                row += f" {fmt(b, 0)} | **{ratio(t, b)}** |"
            md.append(row)
        md += [
            "",
            "| connections | server | VmRSS before → with them (MiB) | held by the server "
            "| taken (descriptors) | set up in |",
            "| --- | --- | --- | ---: | ---: | ---: |",
        ]
        for mode, text in IDLE_MODES.items():
            for v in SERVERS:
                for r in idle.get((mode, v), []):
                    md.append(
                        f"| {text}, round {r['round']} | {names[v]} "
                        f"| {r['rss_before_kib'] / 1024:.1f} → {r['rss_after_kib'] / 1024:.1f} "
                        f"| {r['held']} | {r['accepted']} | {r['seconds']:.2f} s |")
        md += [
            "",
            "VmRSS summed over the server's processes (nginx: master and worker), read just "
            "before the connections were opened and once they were all in place; a fresh "
            "server for every measure. Held: connections the server had neither closed nor "
            "written to when the memory was read (talomer closes a connection that has sent "
            "nothing for 5 s, and one idle after an answer for 5 s). Kernel socket memory is "
            "not in these figures.",
        ]

    text = "\n".join(md) + "\n"
    with open(out_base + ".md", "w") as f:
        f.write(text)
    print(text)
    if scenarios:
        label = os.environ.get("BENCH_LABEL")
        title = ("Server CPU time per request, user + system of all threads, median over rounds"
                 + (f" ({label})" if label else ""))
        shown = [v for v in ("baseline", "talomer", "nginx")
                 if v != "baseline" or has_base]
        chart(scenarios, med, out_base + ".png", runs, title, shown, names)


def other_work(runs):
    """What else ran on the two processors during the wrk runs."""
    sums = collections.Counter()
    for r in runs:
        if r["kind"] == "CPU" and "server_cpu_total" in r:
            for key in ("server_cpu_nice", "server_cpu_steal", "server_cpu_total",
                        "client_cpu_nice", "client_cpu_steal", "client_cpu_total"):
                sums[key] += r[key]
    if not sums["server_cpu_total"] or not sums["client_cpu_total"]:
        return []

    def pct(side, what):
        return 100 * sums[f"{side}_cpu_{what}"] / sums[f"{side}_cpu_total"]

    return [
        "",
        f"Other work during the wrk runs: niced processes (fuzzers and the like) ran on the "
        f"servers' processor {pct('server', 'nice'):.0f} % of the time and on wrk's "
        f"{pct('client', 'nice'):.0f} % (they fill what the benchmark leaves idle); the "
        f"hypervisor stole {pct('server', 'steal'):.0f} % and {pct('client', 'steal'):.0f} %. "
        f"A neighbour that never sleeps, even at nice 19, makes every wake-up dearer and "
        f"lowers both servers' requests/s: compare figures taken under like conditions.",
    ]


def scenario_name(s, runs):
    for r in runs:
        if r["kind"] == "CPU" and r["scenario"] == s and "depth" in r and s == "pipeline":
            return f"GET / pipelined {r['depth']} deep"
    return SCENARIOS[s]


COLOURS = {"talomer": "#0ea5e9", "baseline": "#94a3b8", "nginx": "#16a34a"}


def chart(scenarios, med, png, runs, title, shown, names):
    if not shutil.which("gnuplot"):
        print("report.py: gnuplot not found, no chart", file=sys.stderr)
        return
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "cpu.dat")
        with open(data, "w") as f:
            for s in scenarios:
                name = CHART_NAMES[s]
                if s == "pipeline":
                    name = scenario_name(s, runs).replace("GET / ", "GET /\\n")
                values = (med(s, v, "cpu_us") for v in shown)
                f.write(f'"{name}" '
                        + " ".join(str(x) if x is not None else "NaN" for x in values) + "\n")
        top = max(med(s, v, "cpu_us") or 0 for s in scenarios for v in shown)
        # A cluster of k bars with a gap of 1.5 bars spans 1 on the x axis:
        # bar i's centre lies (i - (k - 1) / 2) / (k + 1.5) from the cluster's.
        k = len(shown)
        bars = [f'"{data}" using {2 + i}{":xtic(1)" if i == 0 else ""} '
                f'title "{names[v]}" lc rgb "{COLOURS[v]}"' for i, v in enumerate(shown)]
        labels = [f'"" using ($0 {(i - (k - 1) / 2) / (k + 1.5):+.3f}):{2 + i}'
                  f':(sprintf("%.2f", ${2 + i})) with labels offset 0,0.7 notitle'
                  for i in range(k)]
        plot = ", \\\n     ".join(bars + labels)
        script = f"""
set terminal pngcairo size 1000,600 font "DejaVu Sans,11"
set output "{png}"
set title "{title}"
set ylabel "µs of server CPU per request"
set style data histogram
set style histogram clustered gap 1.5
set style fill solid 0.85 border -1
set boxwidth 0.9
set xrange [-0.6:{len(scenarios) - 0.4}]
set yrange [0:{top * 1.15:.3f}]
set bmargin 5
set grid ytics
set key top left
set xtics nomirror font ",10"
plot {plot}
"""
        res = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
        if res.returncode != 0:
            print(f"report.py: gnuplot failed: {res.stderr}", file=sys.stderr)


if __name__ == "__main__":
    main()
