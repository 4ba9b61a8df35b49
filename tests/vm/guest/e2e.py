"""The end-to-end suite (tests/e2e), built for the guest's architecture, run
against the binary under test: one check per test. Each test runs in a
process of its own, which gets a private network namespace of its own (the
suite's main does that), several at a time, as ctest runs them on a host:
most of the suite waits for the server's timeouts, and waits overlap.

The program is /vm/e2e_tests (tests/vm/image.sh puts it there with VM_E2E);
it finds the binary and the golden answers through TALOMER_BINARY and
TALOMER_GOLDEN_DIR. Under emulation a timeout may be seen up to a second
late (TALOMER_E2E_SLACK), never early.

Args: [--jobs J] [--filter GTEST_FILTER] [--timeout S]
  J tests at once (default: the processor count, at least 2); the filter
  selects tests as --gtest_filter does (default: all); S seconds for one
  test before it counts as failed (default 300).
"""

import os
import subprocess
import time

import common

PROGRAM = "/vm/e2e_tests"


def listed(gtest_filter, env):
    """Suite.Test names, as the program lists them."""
    out = subprocess.run([PROGRAM, "--gtest_list_tests", "--gtest_filter=" + gtest_filter],
                         capture_output=True, text=True, check=True, env=env).stdout
    names, suite = [], ""
    for line in out.splitlines():
        if not line.strip() or line.startswith("Running main()"):
            continue
        if not line.startswith(" "):
            suite = line.split()[0]
        else:
            names.append(suite + line.split()[0])
    return names


def run(report, args):
    opts = common.options(args, {"jobs": max(2, os.cpu_count() or 1), "filter": "*",
                                 "timeout": 300.0})
    # The timeout tests' late side: a second, not a tenth (see
    # tests/e2e/connection_test.cpp); the early side stays exact.
    env = dict(os.environ, TALOMER_BINARY="/usr/local/bin/talomer",
               TALOMER_GOLDEN_DIR="/vm/golden", TALOMER_E2E_SLACK="1.0")
    names = listed(opts["filter"], env)
    report.check("listed", len(names) > 0, "%d tests match %s" % (len(names), opts["filter"]))
    waiting, running = list(names), {}
    t0 = time.monotonic()
    while waiting or running:
        while waiting and len(running) < opts["jobs"]:
            name = waiting.pop(0)
            log = open("/tmp/e2e-%s.log" % name, "w+")
            proc = subprocess.Popen([PROGRAM, "--gtest_filter=" + name], stdout=log,
                                    stderr=subprocess.STDOUT, env=env, cwd="/tmp")
            running[name] = (proc, log, time.monotonic())
        time.sleep(0.2)
        for name, (proc, log, start) in list(running.items()):
            took = time.monotonic() - start
            if proc.poll() is None and took < opts["timeout"]:
                continue
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            del running[name]
            log.seek(0)
            out = log.read()
            log.close()
            passed = proc.returncode == 0 and "[  PASSED  ] 1 test." in out
            detail = "%.1f s" % took
            if not passed:
                # What the test said about its failure: each failure line of
                # gtest's with the few lines that give its values.
                lines, out_lines = [], out.splitlines()
                for i, x in enumerate(out_lines):
                    if x.endswith(": Failure"):
                        lines += [y.strip() for y in out_lines[i:i + 5] if y.strip()]
                detail += ", status %s: %s" % (proc.returncode,
                                               " | ".join(lines[:20]) or out[-600:])
            report.check(name, passed, detail)
    report.time("e2e-suite", time.monotonic() - t0)
