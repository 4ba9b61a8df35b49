#!/usr/bin/env python3
"""Clients for bench/run.sh and bench/syscalls.sh (standard library only).

  clients.py idle PORT CONNS MODE PIDS...
      Opens CONNS connections to 127.0.0.1:PORT and holds them. MODE "answered":
      each sends one keep-alive GET / and reads the whole answer; MODE "silent":
      each stays connected without sending a byte. Once all are in place (and
      the server has taken all it is going to take) it reads the resident set
      of the server's processes PIDS, checks that the server still holds every
      connection, closes them all, and prints one line:
        IDLE mode=... conns=... held=... accepted=... rss_before_kib=... rss_after_kib=... seconds=...

  clients.py close-seq PORT COUNT
      COUNT requests one after the other, each on a new connection with
      "Connection: close", each read to the server's end of stream. Prints
      CLOSESEQ requests=... failures=... seconds=...

The servers close a connection that sends nothing, or nothing more, for 5 s
(talomer) or 60 s (nginx): the idle phase takes its measure well inside that
and says how long it took.
"""

import errno
import os
import select
import selectors
import socket
import sys
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: talomer-bench\r\n\r\n"
CLOSE_REQUEST = (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: talomer-bench\r\n"
                 b"Connection: close\r\n\r\n")
IN_FLIGHT = 256  # connects outstanding at once: well inside the listen backlog


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def fd_count(pids):
    return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in pids)


def answer_complete(buf):
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return False
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    return len(buf) >= end + 4 + length


def idle(port, conns, mode, pids):
    addr = ("127.0.0.1", port)
    base_fds = fd_count(pids)
    before = rss_kib(pids)
    sel = selectors.DefaultSelector()
    socks = []
    bufs = {}
    started = done = 0
    t0 = time.monotonic()
    deadline = t0 + 30
    while done < conns:
        while started < conns and started - done < IN_FLIGHT:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            rc = s.connect_ex(addr)
            if rc not in (0, errno.EINPROGRESS):
                sys.exit(f"clients.py: connect: {os.strerror(rc)}")
            socks.append(s)
            sel.register(s, selectors.EVENT_WRITE)
            started += 1
        if time.monotonic() > deadline:
            sys.exit(f"clients.py: only {done} of {conns} connections in place after 30 s")
        for key, events in sel.select(timeout=1):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    sys.exit(f"clients.py: connect: {os.strerror(err)}")
                if mode == "silent":
                    sel.unregister(s)
                    done += 1
                else:
                    s.send(REQUEST)
                    bufs[s] = b""
                    sel.modify(s, selectors.EVENT_READ)
            else:
                data = s.recv(65536)
                if not data:
                    sys.exit("clients.py: the server closed a connection before answering")
                bufs[s] += data
                if answer_complete(bufs[s]):
                    sel.unregister(s)
                    del bufs[s]
                    done += 1
    # Every connection is set up (and answered); wait until the server has
    # taken them all, or until its descriptor count stops moving (a server
    # may leave silent connections in the listen queue).
    last, still_since = -1, time.monotonic()
    while time.monotonic() - t0 < 4.0:
        n = fd_count(pids) - base_fds
        if n >= conns:
            break
        if n != last:
            last, still_since = n, time.monotonic()
        elif time.monotonic() - still_since > 0.5:
            break
        time.sleep(0.02)
    accepted = fd_count(pids) - base_fds
    after = rss_kib(pids)
    seconds = time.monotonic() - t0
    # Held: the server has neither closed nor written to the connection.
    held = conns - readable(socks)
    for s in socks:
        s.close()
    # Wait for the server to let go of them, so that the next phase starts clean.
    end = time.monotonic() + 10
    while fd_count(pids) > base_fds and time.monotonic() < end:
        time.sleep(0.05)
    print(f"IDLE mode={mode} conns={conns} held={held} accepted={accepted} "
          f"rss_before_kib={before} rss_after_kib={after} seconds={seconds:.2f}", flush=True)


def readable(socks):
    """How many of the connections are readable: the server closed them or sent more."""
    p = select.poll()
    for s in socks:
        p.register(s, select.POLLIN)
    return len(p.poll(0))


def close_seq(port, count):
    addr = ("127.0.0.1", port)
    failures = 0
    t0 = time.monotonic()
    for _ in range(count):
        try:
            with socket.create_connection(addr, timeout=5) as s:
                s.sendall(CLOSE_REQUEST)
                buf = b""
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    buf += data
                if not buf.startswith(b"HTTP/1.1 200 ") or not answer_complete(buf):
                    failures += 1
        except OSError:
            failures += 1
    print(f"CLOSESEQ requests={count} failures={failures} seconds={time.monotonic() - t0:.2f}",
          flush=True)


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "idle":
        idle(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], [int(p) for p in sys.argv[5:]])
    elif len(sys.argv) == 4 and sys.argv[1] == "close-seq":
        close_seq(int(sys.argv[2]), int(sys.argv[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
