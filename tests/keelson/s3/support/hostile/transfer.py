"""Hostile transfers: answers that never end, trickle, or carry more than
they announce. Mode "transfer"; its parameters:

    "case"      what the answer does (below)
    "match"     a regular expression searched in the request's path; only
                GETs that match get the hostile answer (default r"\\.pack$"),
                every other request is relayed as usual
    "interval"  seconds between the pieces of a trickle (default 1)
    "piece"     bytes per piece of a "steady" trickle (default 4096)
    "times"     how many requests of one path get the hostile answer; the
                later ones are relayed (default: all)

Cases:
    endless-chunked     200 with a chunked body that never ends
    huge-trickle        200 announcing 8 GiB, then a byte per interval
    header-trickle      a status line, then a header line per interval
    endless-headers     a status line, then header lines without end
    endless-interim     "100 Continue" answers without end
    unasked-bytes       the true answer followed by a forged second answer
    steady              the true answer, its body in pieces of "piece"
                        bytes per interval (above any progress floor, so
                        only a cancel ends it early)
    overlong            the true answer followed by "extra" more bytes
                        (default 1), all of them announced in its
                        Content-Length, or with "chunked" true sent as a
                        chunked body that announces nothing
"""
import re
import threading
import time

import hostile

CHUNK = b"x" * 65536
_answered = {}
_answered_lock = threading.Lock()


def _take_turn(path, times):
    """Whether this request of `path` still gets the hostile answer."""
    if times is None:
        return True
    with _answered_lock:
        n = _answered.get(path, 0)
        if n >= times:
            return False
        _answered[path] = n + 1
        return True


def _send(front, data):
    """Writes `data`; False once the client has gone."""
    try:
        front.wfile.write(data)
        front.wfile.flush()
        return True
    except OSError:
        return False


def _status(front, code=200, reason="OK"):
    return ("HTTP/1.1 %d %s\r\n" % (code, reason)).encode()


def _header_lines(headers):
    """The relayed header lines, less those that frame the body."""
    out = b""
    for name, value in headers:
        if name.lower() in ("transfer-encoding", "connection", "content-length", "date", "server"):
            continue
        out += ("%s: %s\r\n" % (name, value)).encode()
    return out


def _relayed_headers(headers, length):
    return _header_lines(headers) + ("Content-Length: %d\r\n\r\n" % length).encode()


def _send_overlong(front, params, forward):
    """The true answer and "extra" bytes more (sent in pieces, so that a
    large excess costs no memory here)."""
    status, headers, body = forward()
    extra = int(params.get("extra", 1))
    chunked = bool(params.get("chunked"))
    if chunked:
        head = _header_lines(headers) + b"Transfer-Encoding: chunked\r\n\r\n"
    else:
        head = _relayed_headers(headers, len(body) + extra)

    def piece(data):
        return b"%x\r\n" % len(data) + data + b"\r\n" if chunked else data

    if not _send(front, _status(front, status, "Answer") + head):
        return
    for at in range(0, len(body), len(CHUNK)):
        if not _send(front, piece(body[at:at + len(CHUNK)])):
            return
    while extra > 0:
        n = min(extra, len(CHUNK))
        if not _send(front, piece(CHUNK[:n])):
            return
        extra -= n
    if chunked:
        _send(front, b"0\r\n\r\n")


@hostile.register("transfer")
def transfer(front, params, forward):
    if front.command != "GET" or not re.search(params.get("match", r"\.pack$"), front.path.split("?", 1)[0]):
        return False
    if not _take_turn(front.path, params.get("times")):
        return False
    case = params.get("case")
    interval = float(params.get("interval", 1))
    front.close_connection = True
    if case == "endless-chunked":
        _send(front, _status(front) + b"Transfer-Encoding: chunked\r\n\r\n")
        piece = b"%x\r\n" % len(CHUNK) + CHUNK + b"\r\n"
        while _send(front, piece):
            pass
    elif case == "huge-trickle":
        if _send(front, _status(front) + b"Content-Length: 8589934592\r\n\r\n"):
            while _send(front, b"t"):
                time.sleep(interval)
    elif case in ("header-trickle", "endless-headers"):
        pause = interval if case == "header-trickle" else 0
        if _send(front, _status(front)):
            n = 0
            while _send(front, b"X-More-%d: yes\r\n" % n):
                n += 1
                if pause:
                    time.sleep(pause)
    elif case == "endless-interim":
        while _send(front, b"HTTP/1.1 100 Continue\r\n\r\n"):
            pass
    elif case == "unasked-bytes":
        status, headers, body = forward()
        forged = b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged"
        # The connection stays open for the client's next request.
        front.close_connection = False
        _send(front, _status(front, status, "Answer") + _relayed_headers(headers, len(body)) + body + forged)
    elif case == "steady":
        status, headers, body = forward()
        piece = int(params.get("piece", 4096))
        if _send(front, _status(front, status, "Answer") + _relayed_headers(headers, len(body))):
            for at in range(0, len(body), piece):
                if not _send(front, body[at:at + piece]):
                    break
                time.sleep(interval)
    elif case == "overlong":
        _send_overlong(front, params, forward)
    else:
        return False
    return True
