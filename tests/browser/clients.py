#!/usr/bin/env python3
"""Checks the landing page and the form endpoint with two everyday HTTP clients.

curl fetches the page and posts the form the way a shell user would (-F builds the
multipart body); Python's http.client sends the same two requests with a multipart
body written by hand, both on one kept-alive connection. Then http.client uploads
1 MB and 20 MB to the form endpoint and asks for the page on the same connection
object, ten times each, as a program calling the service would.

Usage: clients.py --list | BASE_URL RESULTS_FILE
--list prints the name of every check, one a line, without touching the network.
Otherwise every check appends "PASS<tab>name<tab>note" or "FAIL<tab>name<tab>why" to
RESULTS_FILE; run.sh counts a listed check that was never recorded as failed. The exit
status is 1 when any check failed.
"""

import http.client
import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

# The exact answers, the same golden files the C++ and Node tests compare with.
_GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden")
with open(os.path.join(_GOLDEN, "landing_page.html"), "rb") as _f:
    EXPECTED_PAGE = _f.read()
with open(os.path.join(_GOLDEN, "impact_analysis.json"), "rb") as _f:
    EXPECTED_JSON = _f.read()
MB = 1024 * 1024

PAGE_CHECKS = ("GET / status 200", "GET / content-type", "GET / body is the landing page")
ANSWER_CHECKS = ("POST /formular status 200", "POST /formular content-type",
                 "POST /formular body bytes")
SAME_CONNECTION = "http.client: POST /formular goes over the connection of GET /"
UPLOAD_SIZES_MB = (1, 20)
UPLOAD_TRIES = 10


def upload_check(who, mb):
    return (f"{who}: POST /formular ({mb} MB) then GET / on one keep-alive client, "
            f"{UPLOAD_TRIES} tries")


def planned_checks():
    names = [f"{who}: {check}" for who in ("curl", "http.client")
             for check in PAGE_CHECKS + ANSWER_CHECKS]
    names.append(SAME_CONNECTION)
    names += [upload_check("http.client", mb) for mb in UPLOAD_SIZES_MB]
    return names


failures = 0


def record(results, name, ok, why="", note=""):
    """Records a check: `why` tells what went wrong when it failed, `note` what it saw when
    it passed."""
    global failures
    if not ok:
        failures += 1
    note = re.sub(r"[\t\r\n]+", " | ", str(note if ok else why))  # one results line each
    print(("  ok   " if ok else "  FAIL ") + name + (f" -- {note}" if note else ""), flush=True)
    with open(results, "a", encoding="utf-8") as f:
        f.write(f"{'PASS' if ok else 'FAIL'}\t{name}\t{note}\n")


def small_pdf():
    """A minimal well-formed one-page PDF with a correct cross-reference table."""
    content = b"BT /F1 14 Tf 72 720 Td (RUT - DIAN: certificado del proponente) Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def record_all(results, who, names, outcomes):
    for name, (ok, why) in zip(names, outcomes, strict=True):
        record(results, f"{who}: {name}", ok, why)


def check_page(results, who, status, content_type, body):
    record_all(results, who, PAGE_CHECKS, [
        (status == 200, f"got {status}"),
        (content_type == "text/html; charset=utf-8", f"got {content_type!r}"),
        (body == EXPECTED_PAGE,
         f"got {len(body)} bytes, starts {body[:20]!r}, ends {body[-12:]!r}"),
    ])


def check_answer(results, who, status, content_type, body):
    record_all(results, who, ANSWER_CHECKS, [
        (status == 200, f"got {status}"),
        (content_type == "application/json", f"got {content_type!r}"),
        (body == EXPECTED_JSON, f"got {len(body)} bytes: {body[:120]!r}"),
    ])


def run_curl(results, base, pdf_path):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "body")
        fmt = "%{http_code}\n%{content_type}\n"
        get = subprocess.run(["curl", "-sS", "-m", "20", "-o", out, "-w", fmt, base + "/"],
                             capture_output=True, text=True)
        if get.returncode != 0:
            record(results, "curl: GET /", False, get.stderr.strip())
        else:
            code, ctype = get.stdout.split("\n")[:2]
            with open(out, "rb") as f:
                check_page(results, "curl", int(code), ctype, f.read())

        post = subprocess.run(
            ["curl", "-sS", "-m", "60", "-o", out, "-w", fmt, "-F", "municipio=Cali",
             "-F", f"dian_pdf=@{pdf_path};type=application/pdf", base + "/formular"],
            capture_output=True, text=True)
        if post.returncode != 0:
            record(results, "curl: POST /formular", False, post.stderr.strip())
        else:
            code, ctype = post.stdout.split("\n")[:2]
            with open(out, "rb") as f:
                check_answer(results, "curl", int(code), ctype, f.read())


def multipart(fields, files):
    boundary = "----talomerBoundary7MA4YWxkTrZu0gW"
    parts = []
    for name, value in fields:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                     .encode("utf-8") + value.encode("utf-8") + b"\r\n")
    for name, filename, ctype, data in files:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; '
                     f'filename="{filename}"\r\nContent-Type: {ctype}\r\n\r\n'.encode("utf-8")
                     + data + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode("ascii"))
    return f"multipart/form-data; boundary={boundary}", b"".join(parts)


def run_http_client(results, base, pdf):
    url = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=20)
    try:
        conn.request("GET", "/")
        sock = conn.sock
        resp = conn.getresponse()
        check_page(results, "http.client", resp.status, resp.getheader("content-type"), resp.read())

        # http.client would quietly open a new connection had the page's answer asked to
        # close; a server that closed without saying so fails the request outright.
        ctype, body = multipart([("municipio", "Popayán, Cauca")],
                                [("dian_pdf", "rut_dian.pdf", "application/pdf", pdf)])
        conn.request("POST", "/formular", body=body, headers={"Content-Type": ctype})
        record(results, SAME_CONNECTION, conn.sock is sock, "a new connection was opened")
        resp = conn.getresponse()
        check_answer(results, "http.client", resp.status, resp.getheader("content-type"),
                     resp.read())
        # No third request here: the server may close after answering a request whose body
        # is still arriving; run_uploads checks what comes after such an answer.
    except (OSError, http.client.HTTPException) as e:
        record(results, "http.client: kept-alive exchange", False, repr(e))
    finally:
        conn.close()


class WrongAnswer(Exception):
    pass


def upload_then_page(conn, upload):
    conn.request("POST", "/formular", body=upload,
                 headers={"Content-Type": "application/octet-stream"})
    resp = conn.getresponse()
    answer = resp.read()
    if resp.status != 200 or answer != EXPECTED_JSON:
        raise WrongAnswer(f"POST /formular answered {resp.status} with {len(answer)} bytes")
    conn.request("GET", "/")
    resp = conn.getresponse()
    page = resp.read()
    if resp.status != 200 or page != EXPECTED_PAGE:
        raise WrongAnswer(f"GET / answered {resp.status} with {len(page)} bytes")


def run_uploads(results, base):
    """Each size: one HTTPConnection for all tries, used as a program would use it.

    http.client keeps the connection for the next request unless the answer said
    "connection: close", in which case it opens a new one by itself; a server that closes
    without saying so makes the next request fail (RemoteDisconnected, reset, broken pipe).
    """
    url = urllib.parse.urlsplit(base)
    for mb in UPLOAD_SIZES_MB:
        upload = os.urandom(mb * MB)
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
        ok, first_failure = 0, ""
        try:
            for i in range(1, UPLOAD_TRIES + 1):
                try:
                    upload_then_page(conn, upload)
                    ok += 1
                except (OSError, http.client.HTTPException, WrongAnswer) as e:
                    first_failure = first_failure or f"try {i}: {e!r}"
                    conn.close()  # a failed exchange leaves the connection unusable
        finally:
            conn.close()
        tally = f"{ok}/{UPLOAD_TRIES} ok"
        record(results, upload_check("http.client", mb), ok == UPLOAD_TRIES,
               why=f"{tally}; first failure {first_failure}", note=tally)


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(planned_checks()))
        return 0
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    base, results = sys.argv[1].rstrip("/"), sys.argv[2]
    pdf = small_pdf()
    with tempfile.NamedTemporaryFile(suffix=".pdf") as f:
        f.write(pdf)
        f.flush()
        print("curl:", flush=True)
        run_curl(results, base, f.name)
    print("http.client:", flush=True)
    run_http_client(results, base, pdf)
    run_uploads(results, base)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
