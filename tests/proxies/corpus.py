"""The requests of the proxy matrix: ambiguous and malformed framing, each with a
request to /smuggled placed where one reading of the bytes would take it as a request
of its own. A row is (name, family, bytes); ROWS is the table.

A front proxy and the server behind it must agree on where each request ends. When
one of them reads the bytes below as two requests and the other as one, the second
request is answered on a connection that another client's request shares next: the
matrix sends such a client beside each row and watches what it gets.
"""

SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
S = SMUGGLED
N = len(S)


def head(*lines, line=b"POST /formular HTTP/1.1", eol=b"\r\n"):
    """A request head: the request line, Host, the given field lines, the empty line."""
    out = line + eol
    if not any(l.lower().startswith(b"host") for l in lines):
        out += b"Host: x" + eol
    for l in lines:
        out += l + eol
    return out + eol


def cl(n):
    return b"Content-Length: %d" % n


def chunk(data, size=None):
    return (size if size is not None else b"%x" % len(data)) + b"\r\n" + data + b"\r\n"


LAST = b"0\r\n\r\n"
# A chunked body whose first chunk is the smuggled request: a side that takes the body
# by its chunks carries it as data; a side that reads no body sees it as a request.
CHUNKED_S = chunk(S) + LAST
# A chunked body that ends at once, followed by the smuggled request: a side that takes
# the body by a Content-Length covering all of it carries the request as data.
TERM_THEN_S = LAST + S

ROWS = []


def row(name, family, data):
    assert name not in {r[0] for r in ROWS}, name
    ROWS.append((name, family, data))


# --- controls: framing everyone agrees on; the smuggled request is a request of its own
row("ctl-pipelined-get", "control", head(line=b"GET / HTTP/1.1") + S)
row("ctl-post-cl-body", "control", head(cl(N)) + S)
row("ctl-post-chunked", "control", head(b"Transfer-Encoding: chunked") + CHUNKED_S)
row("ctl-post-404-cl-body", "control", head(cl(N), line=b"POST /nope HTTP/1.1") + S)
row("ctl-head-pipelined", "control", head(line=b"HEAD / HTTP/1.1") + S)

# --- CL.TE and TE.CL, both orders
row("cl.te-cl-covers-all", "cl-te", head(cl(len(TERM_THEN_S)), b"Transfer-Encoding: chunked") + TERM_THEN_S)
row("te.cl-cl-covers-all", "cl-te", head(b"Transfer-Encoding: chunked", cl(len(TERM_THEN_S))) + TERM_THEN_S)
row("cl.te-cl-short", "cl-te", head(cl(4), b"Transfer-Encoding: chunked") + CHUNKED_S)
row("te.cl-cl-short", "cl-te", head(b"Transfer-Encoding: chunked", cl(4)) + CHUNKED_S)
row("cl.te-cl-zero", "cl-te", head(cl(0), b"Transfer-Encoding: chunked") + CHUNKED_S)

# --- obfuscated Transfer-Encoding: with a Content-Length covering the whole body (a side
# that ignores the field takes the length), and alone (a side that ignores it reads no body)
TE_VARIANTS = [
    ("trailing-space", [b"Transfer-Encoding: chunked "]),
    ("leading-tab", [b"Transfer-Encoding:\tchunked"]),
    ("capitalised", [b"Transfer-Encoding: Chunked"]),
    ("xchunked", [b"Transfer-Encoding: xchunked"]),
    ("chunked-identity", [b"Transfer-Encoding: chunked, identity"]),
    ("identity-chunked", [b"Transfer-Encoding: identity, chunked"]),
    ("two-fields-chunked-first", [b"Transfer-Encoding: chunked", b"Transfer-Encoding: identity"]),
    ("two-fields-chunked-last", [b"Transfer-Encoding: identity", b"Transfer-Encoding: chunked"]),
    ("space-before-colon", [b"Transfer-Encoding : chunked"]),
    ("leading-space-name", [b"X: y", b" Transfer-Encoding: chunked"]),
    ("underscore", [b"Transfer_Encoding: chunked"]),
    ("vertical-tab", [b"Transfer-Encoding:\x0bchunked"]),
    ("obs-fold", [b"Transfer-Encoding:", b" chunked"]),
    ("gzip-chunked", [b"Transfer-Encoding: gzip, chunked"]),
    ("leading-comma", [b"Transfer-Encoding: ,chunked"]),
    ("chunk", [b"Transfer-Encoding: chunk"]),
    ("nul-in-value", [b"Transfer-Encoding: chunked\x00"]),
]
for name, fields in TE_VARIANTS:
    row("te-%s+cl" % name, "te-obfuscated", head(cl(len(TERM_THEN_S)), *fields) + TERM_THEN_S)
for name in ("capitalised", "xchunked", "space-before-colon", "obs-fold"):
    fields = dict(TE_VARIANTS)[name]
    row("te-%s-alone" % name, "te-obfuscated", head(*fields) + CHUNKED_S)
row("te-chunked-http10", "te-obfuscated",
    head(b"Transfer-Encoding: chunked", cl(len(TERM_THEN_S)), line=b"POST /formular HTTP/1.0") + TERM_THEN_S)

# --- Content-Length, duplicated and malformed: the body is the smuggled request, so a side
# that takes the value as N carries it and a side that takes 0 (or no body) answers it
for name, value in [("plus", b"+%d" % N), ("two-numbers", b"%d %d" % (N, N)),
                    ("leading-zero", b"0%d" % N), ("leading-space", b" %d" % N),
                    ("hex", b"0x%x" % N),
                    ("list-equal", b"%d, %d" % (N, N)), ("list-differ", b"%d, 0" % N),
                    ("vertical-tab", b"%d\x0b" % N),
                    ("huge", b"9" * 30), ("2^64+N", b"%d" % (2**64 + N))]:
    row("cl-%s" % name, "content-length", head(b"Content-Length: " + value) + S)
row("cl-two-fields-equal", "content-length", head(cl(N), cl(N)) + S)
row("cl-two-fields-0-then-N", "content-length", head(cl(0), cl(N)) + S)
row("cl-two-fields-N-then-0", "content-length", head(cl(N), cl(0)) + S)
row("cl-space-before-colon", "content-length", head(b"Content-Length : %d" % N) + S)
row("cl-underscore", "content-length", head(b"Content_Length: %d" % N) + S)
row("cl-obs-fold", "content-length", head(b"Content-Length:", b" %d" % N) + S)
row("cl.0-get-with-body", "content-length", head(cl(N), line=b"GET / HTTP/1.1") + S)
row("cl.0-get-404-with-body", "content-length", head(cl(N), line=b"GET /nope HTTP/1.1") + S)
row("cl.0-options-star", "content-length", head(cl(N), line=b"OPTIONS * HTTP/1.1") + S)

# --- chunk sizes: the first chunk holds the smuggled request behind a size written oddly
for name, size in [("leading-zeros-16", b"%016x" % N), ("leading-zeros-17", b"%017x" % N),
                   ("leading-zeros-20", b"%020x" % N),
                   ("0x", b"0x%x" % N), ("plus", b"+%x" % N), ("trailing-space", b"%x " % N),
                   ("leading-space", b" %x" % N), ("trailing-tab", b"%x\t" % N),
                   ("ext-empty", b"%x;" % N), ("ext-name", b"%x;ext" % N),
                   ("ext-bws", b"%x ; a=b" % N), ("overflow-2^64", b"1%016x" % N)]:
    row("chunk-size-%s" % name, "chunk-size", head(b"Transfer-Encoding: chunked") + chunk(S, size) + LAST)
row("chunk-size-bare-lf", "chunk-size", head(b"Transfer-Encoding: chunked") + b"%x\n" % N + S + b"\r\n" + LAST)
row("chunk-size-cr-cr-lf", "chunk-size", head(b"Transfer-Encoding: chunked") + b"%x\r\r\n" % N + S + b"\r\n" + LAST)
row("chunk-data-bare-lf", "chunk-size", head(b"Transfer-Encoding: chunked") + b"%x\r\n" % N + S + b"\n" + LAST)
row("chunk-data-no-crlf", "chunk-size", head(b"Transfer-Encoding: chunked") + b"%x\r\n" % N + S + b"XX" + LAST)
row("last-chunk-zeros-20", "chunk-size", head(b"Transfer-Encoding: chunked") + b"0" * 20 + b"\r\n\r\n" + S)

# --- chunk extensions. "Line ends at a bare LF" against "line ends at CRLF only": one side
# reads a 2-byte chunk then a chunk that carries the smuggled request as data, the other
# reads a chunk of "29" and then the last chunk, after which the smuggled request follows.
INNER = LAST + S
assert len(b"%x" % len(INNER)) == 2
row("ext-bare-lf-term.ext", "chunk-ext",
    head(b"Transfer-Encoding: chunked") + b"2;\nAA\r\n" + chunk(INNER) + LAST)
row("ext-bare-lf-ext.term", "chunk-ext",
    head(b"Transfer-Encoding: chunked") + b"2;a\nAA\r\n" + b"%x\r\n" % len(INNER) + INNER + b"\r\n" + LAST)
row("ext-long-4k", "chunk-ext", head(b"Transfer-Encoding: chunked") + chunk(S, b"%x;a=" % N + b"b" * 4096) + LAST)
row("ext-quoted", "chunk-ext", head(b"Transfer-Encoding: chunked") + chunk(S, b'%x;a="b;c"' % N) + LAST)
row("ext-quoted-crlf", "chunk-ext", head(b"Transfer-Encoding: chunked") + chunk(S, b'%x;a="\r\n0\r\n\r\n"' % N) + LAST)
row("ext-control-byte", "chunk-ext", head(b"Transfer-Encoding: chunked") + chunk(S, b"%x;a=\x01" % N) + LAST)
row("ext-nul", "chunk-ext", head(b"Transfer-Encoding: chunked") + chunk(S, b"%x;a\x00" % N) + LAST)
row("ext-bare-cr", "chunk-ext", head(b"Transfer-Encoding: chunked") + chunk(S, b"%x;a\rb" % N) + LAST)

# --- trailers
def trailer_row(name, trailer_lines, after=b""):
    body = chunk(b"AAAAA") + b"0\r\n" + b"".join(l + b"\r\n" for l in trailer_lines) + b"\r\n" + after
    row("trailer-%s" % name, "trailer", head(b"Transfer-Encoding: chunked") + body)

trailer_row("valid", [b"X-T: 1"], S)
trailer_row("content-length", [cl(N)], S)
trailer_row("transfer-encoding", [b"Transfer-Encoding: chunked"], S)
trailer_row("no-colon", [b"foo"], S)
trailer_row("obs-fold", [b"X-T: 1", b" 2"], S)
row("trailer-is-request", "trailer",
    head(b"Transfer-Encoding: chunked") + chunk(b"AAAAA") + b"0\r\n" + S)
row("trailer-bare-lf", "trailer",
    head(b"Transfer-Encoding: chunked") + chunk(b"AAAAA") + b"0\r\nX-T: 1\n\r\n" + S)
row("trailer-long-4k", "trailer",
    head(b"Transfer-Encoding: chunked") + chunk(b"AAAAA") + b"0\r\nX-T: " + b"a" * 4096 + b"\r\n\r\n" + S)

# --- head lines: folding, bare CR and LF, NUL; the body (a Content-Length of the smuggled
# request) tells whether the head was read as one request
for name, lines in [("obs-fold-value", [b"X-Foo: a", b" b", cl(N)]),
                    ("bare-cr-in-value", [b"X-Foo: a\rb", cl(N)]),
                    ("bare-cr-line-end", [b"X-Foo: a\r" + cl(N)]),
                    ("nul-in-value", [b"X-Foo: a\x00b", cl(N)]),
                    ("nul-in-name", [b"X-F\x00oo: a", cl(N)]),
                    ("no-colon", [b"X-Foo", cl(N)]),
                    ("header-8k", [b"X-Foo: " + b"a" * 8000, cl(N)])]:
    row("head-%s" % name, "head", head(*lines) + S)
row("head-bare-lf-lines", "head", head(cl(N), eol=b"\n") + S)
row("head-bare-lf-one-line", "head", b"POST /formular HTTP/1.1\r\nHost: x\n" + cl(N) + b"\r\n\r\n" + S)
row("head-lf-cr-lf-end", "head", b"POST /formular HTTP/1.1\r\nHost: x\r\n" + cl(N) + b"\n\r\n" + S)
row("head-no-host", "head", b"POST /formular HTTP/1.1\r\n" + cl(N) + b"\r\n\r\n" + S)
row("head-two-hosts", "head", head(b"Host: x", b"Host: y", cl(N)) + S)

# --- request-line oddities
for name, line in [("absolute-form", b"POST http://x/formular HTTP/1.1"),
                   ("absolute-form-other-path", b"POST http://x/smuggled HTTP/1.1"),
                   ("double-space", b"POST  /formular HTTP/1.1"),
                   ("trailing-space", b"POST /formular HTTP/1.1 "),
                   ("lowercase-method", b"post /formular HTTP/1.1"),
                   ("space-in-target", b"POST /formular x HTTP/1.1"),
                   ("nul-in-target", b"POST /formular\x00 HTTP/1.1"),
                   ("version-1.2", b"POST /formular HTTP/1.2"),
                   ("version-2.0", b"POST /formular HTTP/2.0"),
                   ("target-8k", b"POST /formular?" + b"a" * 8000 + b" HTTP/1.1")]:
    row("line-%s" % name, "request-line", head(cl(N), line=line) + S)
row("line-leading-crlf", "request-line", b"\r\n" + head(cl(N)) + S)
row("line-http09", "request-line", b"GET /\r\n" + S)

# --- Expect
for name, value in [("100-continue", b"100-continue"), ("100-continue-caps", b"100-Continue"),
                    ("other", b"foo")]:
    row("expect-%s" % name, "expect", head(b"Expect: " + value, cl(N)) + S)
row("expect-100-continue-get", "expect", head(b"Expect: 100-continue", line=b"GET / HTTP/1.1") + S)

# --- Upgrade and Connection: upgrade; the smuggled request is sent behind the request, as
# a client that took the connection as switched would send its own bytes
row("upgrade-connection-upgrade-alone", "upgrade", head(b"Connection: upgrade", line=b"GET / HTTP/1.1") + S)
row("upgrade-websocket", "upgrade", head(b"Connection: Upgrade", b"Upgrade: websocket",
                                         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                         b"Sec-WebSocket-Version: 13", line=b"GET / HTTP/1.1") + S)
row("upgrade-foo", "upgrade", head(b"Connection: upgrade", b"Upgrade: foo/1", line=b"GET / HTTP/1.1") + S)
row("upgrade-post-body", "upgrade", head(b"Connection: upgrade", b"Upgrade: websocket", cl(N)) + S)
row("upgrade-h2c", "upgrade", head(b"Connection: Upgrade, HTTP2-Settings", b"Upgrade: h2c",
                                   b"HTTP2-Settings: AAMAAABkAAQAAP__", line=b"GET / HTTP/1.1") + S)
row("upgrade-without-connection", "upgrade", head(b"Upgrade: websocket", line=b"GET / HTTP/1.1") + S)
row("upgrade-keep-alive-upgrade", "upgrade", head(b"Connection: keep-alive, Upgrade", b"Upgrade: websocket",
                                                  line=b"GET / HTTP/1.1") + S)
row("connect", "connect", head(b"Host: x:80", line=b"CONNECT x:80 HTTP/1.1") + S)
row("connect-with-cl", "connect", head(b"Host: x:80", cl(N), line=b"CONNECT x:80 HTTP/1.1") + S)

# --- HTTP/1.0
row("http10-get", "http/1.0", head(line=b"GET / HTTP/1.0") + S)
row("http10-keep-alive", "http/1.0", head(b"Connection: keep-alive", line=b"GET / HTTP/1.0") + S)
row("http10-post-cl", "http/1.0", head(b"Connection: keep-alive", cl(N), line=b"POST /formular HTTP/1.0") + S)
row("http10-post-no-length", "http/1.0", head(line=b"POST /formular HTTP/1.0") + S)
row("connection-close", "connection", head(b"Connection: close", cl(N)) + S)
row("connection-close-te", "connection", head(b"Connection: close, Transfer-Encoding", b"Transfer-Encoding: chunked") + CHUNKED_S)
