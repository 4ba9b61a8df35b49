"""Strict HTTP/1.1 framing, used to count what crossed a recorded connection: the requests
a proxy forwarded and the answers the server wrote. Strict on purpose: a proxy must not
forward anything that two readers could frame differently, so where this parser stops,
the proxy forwarded an ambiguous message, and that is the proxy's fault.
"""
import re

TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+\Z")
REQUEST_LINE = re.compile(rb"([!#$%&'*+\-.^_`|~0-9A-Za-z]+) ([\x21-\x7e\x80-\xff]+) HTTP/1\.([01])\Z")
STATUS_LINE = re.compile(rb"HTTP/1\.([01]) ([0-9]{3}) [\t \x21-\x7e\x80-\xff]*\Z")
FIELD_VALUE = re.compile(rb"[\t \x21-\x7e\x80-\xff]*\Z")
DIGITS = re.compile(rb"[0-9]+\Z")
HEX = re.compile(rb"[0-9A-Fa-f]+\Z")
# chunk-ext: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
CHUNK_EXT = re.compile(rb'(?:[ \t]*;[ \t]*[!#$%&\'*+\-.^_`|~0-9A-Za-z]+'
                       rb'(?:[ \t]*=[ \t]*(?:[!#$%&\'*+\-.^_`|~0-9A-Za-z]+|"(?:[\t \x21\x23-\x5b\x5d-\x7e\x80-\xff]|\\[\t \x21-\x7e\x80-\xff])*"))?)*\Z')
MAX_SIZE = 1 << 40


class Invalid(Exception):
    pass


class Short(Exception):
    """The bytes so far end inside a message."""


def _line(buf, pos):
    end = buf.find(b"\r\n", pos)
    if end < 0:
        if b"\n" in buf[pos:] or b"\r" in buf[pos:]:
            raise Invalid("bare CR or LF")
        raise Short()
    line = buf[pos:end]
    if b"\n" in line or b"\r" in line:
        raise Invalid("bare CR or LF")
    return line, end + 2


def _fields(buf, pos):
    fields = []
    while True:
        line, pos = _line(buf, pos)
        if line == b"":
            return fields, pos
        name, colon, value = line.partition(b":")
        if not colon or not TOKEN.match(name):
            raise Invalid("field line %r" % line[:40])
        value = value.strip(b" \t")
        if not FIELD_VALUE.match(value):
            raise Invalid("field value %r" % value[:40])
        fields.append((name.lower(), value))


def _get(fields, name):
    return [v for n, v in fields if n == name]


def _tokens(values):
    return [t.strip(b" \t").lower() for v in values for t in v.split(b",") if t.strip(b" \t")]


def _chunked(buf, pos):
    while True:
        line, pos = _line(buf, pos)
        size, _, ext = line.partition(b";")
        ext = b";" + ext if _ else b""
        # Whitespace after the size only as the BWS before an extension's ";".
        if _:
            size = size.rstrip(b" \t")
        if not HEX.match(size) or not CHUNK_EXT.match(ext):
            raise Invalid("chunk line %r" % line[:40])
        n = int(size, 16)
        if n > MAX_SIZE:
            raise Invalid("chunk size")
        if n == 0:
            trailers, pos = _fields(buf, pos)
            if _get(trailers, b"content-length") or _get(trailers, b"transfer-encoding"):
                raise Invalid("framing field in trailer")
            return pos
        if len(buf) < pos + n + 2:
            raise Short()
        if buf[pos + n:pos + n + 2] != b"\r\n":
            raise Invalid("chunk data not followed by CRLF")
        pos += n + 2


def _body_length(fields, request):
    """('chunked', None) / ('length', n) / ('close', None)"""
    te = _get(fields, b"transfer-encoding")
    cls = _get(fields, b"content-length")
    if te:
        if cls:
            raise Invalid("Content-Length beside Transfer-Encoding")
        codings = _tokens(te)
        if not codings or codings[-1] != b"chunked" or codings.count(b"chunked") != 1:
            raise Invalid("transfer codings %r" % codings)
        return "chunked", None
    if cls:
        values = set(_tokens(cls))
        if len(values) != 1 or not DIGITS.match(next(iter(values))):
            raise Invalid("Content-Length %r" % cls)
        return "length", int(next(iter(values)))
    return ("length", 0) if request else ("close", None)


def parse_request(buf, pos):
    """One request from pos: (message dict, next pos). Raises Short or Invalid."""
    start = pos
    line, pos = _line(buf, pos)
    m = REQUEST_LINE.match(line)
    if not m:
        raise Invalid("request line %r" % line[:60])
    fields, pos = _fields(buf, pos)
    if m.group(3) == b"1" and len(_get(fields, b"host")) != 1:
        raise Invalid("Host fields: %d" % len(_get(fields, b"host")))
    if m.group(3) == b"0" and _get(fields, b"transfer-encoding"):
        raise Invalid("Transfer-Encoding in HTTP/1.0")
    kind, n = _body_length(fields, True)
    if kind == "chunked":
        pos = _chunked(buf, pos)
    else:
        if len(buf) < pos + n:
            raise Short()
        pos += n
    connection = _tokens(_get(fields, b"connection"))
    return {"method": m.group(1).decode(), "target": m.group(2)[:80].decode("latin-1"),
            "version": m.group(3).decode(), "connection": connection,
            "start": start, "end": pos}, pos


def parse_response(buf, pos, method, final):
    """One answer from pos to a request of the given method; final: the stream has ended,
    so an answer framed by the end of the connection is complete."""
    start = pos
    line, pos = _line(buf, pos)
    m = STATUS_LINE.match(line)
    if not m:
        raise Invalid("status line %r" % line[:60])
    status = int(m.group(2))
    fields, pos = _fields(buf, pos)
    if method == "HEAD" or status < 200 or status in (204, 304) or (method == "CONNECT" and status < 300):
        kind, n = "length", 0
    else:
        kind, n = _body_length(fields, False)
    if kind == "chunked":
        pos = _chunked(buf, pos)
    elif kind == "length":
        if len(buf) < pos + n:
            raise Short()
        pos += n
    else:
        if not final:
            raise Short()
        pos = len(buf)
    connection = _tokens(_get(fields, b"connection"))
    return {"status": status, "version": m.group(1).decode(), "connection": connection,
            "framing": kind, "start": start, "end": pos}, pos


def says_close(resp):
    if b"close" in resp["connection"]:
        return True
    return resp["version"] == "0" and b"keep-alive" not in resp["connection"]


def parse_stream(buf, parse_one, *args, partial=False):
    """Every message in buf: (messages, error). error is None, 'short' (the stream ends
    inside a message) or the reason a message is invalid. With partial, a message that
    the stream ends inside is listed too, marked partial (a server may answer a request
    before its body has arrived)."""
    out, pos = [], 0
    while pos < len(buf):
        try:
            msg, pos = parse_one(buf, pos, *args)
        except Short:
            if partial:
                out.append({"start": pos, "end": len(buf), "partial": True, "method": "GET"})
            return out, "short"
        except Invalid as e:
            return out, str(e)
        out.append(msg)
    return out, None
