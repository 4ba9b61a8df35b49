"""Runs one scenario inside the test VM: `main.py SCENARIO [ARGS...]`.

A scenario is the module of that name in this folder (a '-' in the name
stands for '_'), with a function run(report, args). Whatever it ends with,
a result line for every check it made and a last END line go to the result
channel, so that the host can tell a scenario that failed from one that
never finished.
"""

import importlib
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402


def main(argv):
    if not argv:
        print("usage: main.py SCENARIO [ARGS...]", file=sys.stderr)
        return 2
    name, args = argv[0], argv[1:]
    t0 = time.monotonic()
    with common.Report(os.environ.get("VM_RESULTS", "/dev/ttyS1")) as report:
        # From the kernel's start to here: unpacking the initramfs and /init.
        report.time("boot", float(common.read_text("/proc/uptime").split()[0]))
        report.info("guest", "%d processors, %s MiB of memory, kernel %s" % (
            os.cpu_count(), common.meminfo_kib("MemTotal") // 1024, os.uname().release))
        try:
            module = importlib.import_module(name.replace("-", "_"))
            module.run(report, args)
        except common.Abort:
            pass  # its FAIL line is written already
        except Exception as e:  # a broken scenario is a failed row, with the cause shown
            traceback.print_exc()
            report.fail("scenario", "%s: %s" % (type(e).__name__, e))
        finally:
            common.stop_leftovers()
        if report.checks == 0:
            report.fail("scenario", "%s made no check" % name)
        report.time("scenario", time.monotonic() - t0)
        report.end()
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
