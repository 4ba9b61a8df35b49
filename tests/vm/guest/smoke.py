"""The guest has what scenarios rely on: talomer starts and answers, curl and
nginx work, netem delays loopback traffic, cgroup v2 is the only hierarchy,
and a graceful stop ends talomer with status 0.

Args: none.
"""

import subprocess
import time

import common
from common import GET, POST, Conn


def run(report, args):
    report.check("cgroup-v2-only", common.cgroup_v2_only(),
                 "mounted: " + ", ".join(sorted({line.split()[2] for line in
                                                 common.read_text("/proc/self/mounts")
                                                 .splitlines() if "cgroup" in line})))
    try:
        server = common.Talomer()
    except common.ServerGone as e:
        report.abort("start", str(e))
    report.time("talomer-serving", server.serving_seconds)
    cases = [  # (name, request, status, body)
        ("get-page", GET, 200, common.PAGE),
        ("post-formular", POST, 200, common.RECORD),
        ("get-other", b"GET /nope HTTP/1.1\r\nHost: vm\r\n\r\n", 404, b""),
    ]
    for name, request, status, body in cases:
        try:
            a = common.exchange(request)
        except OSError as e:
            report.abort(name, "%s; server %s" % (e, server.gone(3.0) or "still running"))
        report.check(name, a.status == status and a.body == body,
                     "%s, %s" % (common.describe(a), "as expected" if a.body == body else
                                 "not the expected body (tests/golden/)"))
    page = common.PAGE

    r = subprocess.run(["curl", "-sS", "http://127.0.0.1:8080/"], capture_output=True)
    report.check("curl", r.returncode == 0 and r.stdout == page,
                 "status %d, %d bytes, %s" % (r.returncode, len(r.stdout),
                                              "same page" if r.stdout == page else "other bytes"))

    nginx = common.Nginx("location = / { try_files /page.html =404; }",
                         files={"page.html": page})
    r = subprocess.run(["curl", "-sS", "http://127.0.0.1:%d/" % nginx.port], capture_output=True)
    nginx.stop()
    report.check("nginx", r.returncode == 0 and r.stdout == page,
                 "curl status %d, %d bytes" % (r.returncode, len(r.stdout)))

    # One exchange on an open connection crosses loopback twice (request and
    # answer), so a delay of D on its egress makes it last at least 2 D.
    delay_ms = 25

    def exchange_ms():
        with Conn() as c:
            t0 = time.monotonic()
            c.send(GET)
            c.answer()
            return (time.monotonic() - t0) * 1000

    plain = min(exchange_ms() for _ in range(3))
    common.netem("delay %dms" % delay_ms)
    try:
        delayed = min(exchange_ms() for _ in range(3))
    finally:
        common.netem(None)
    report.check("netem", delayed >= 2 * delay_ms and plain < 2 * delay_ms,
                 "exchange %.1f ms plain, %.1f ms with %d ms delay on lo" % (
                     plain, delayed, delay_ms))

    rc, seconds = server.stop()
    err = server.stderr_text()
    report.check("sigterm", rc == 0 and not err.strip(),
                 "status %s after %.2f s, stderr %r" % (rc, seconds, err[:200]))
    server.cleanup()
