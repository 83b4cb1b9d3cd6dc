"""Answers of a server whose objects lie in an archive storage class, and
of one whose pack indexes give wrong offsets (see __init__.py).

Modes:

  {"mode": "archive", "match": REGEX, "restore_seconds": S,
   "copy_until_restore": false}
      Objects whose key path matches REGEX (re.search on "/bucket/key";
      default: the packs below a "glacier/" folder) are archived. A GET of
      one answers 403 InvalidObjectState until a restore of it has been
      requested and S seconds have passed since (null: the restore never
      finishes); a HEAD carries "x-amz-storage-class: GLACIER" and, once a
      restore was requested, "x-amz-restore" with ongoing-request "true" or
      "false". A restore request (POST ?restore with a RestoreRequest
      document) answers 202 when it starts a restore, 409
      RestoreAlreadyInProgress while one runs, 200 once the object is
      readable. With copy_until_restore, an object of which no restore has
      been requested yet is served as if an earlier restore's copy were
      still there. When a restore was requested is kept for the life of the
      front, whatever the flag file says later.

  {"mode": "bad_offsets", "match": REGEX, "shift": N}
      Every pack index (".index") whose key path matches REGEX (default:
      any) is served with each entry's record offset moved N bytes
      further (default 2^28, past the end of any pack), its trailing SHA-1
      made anew, so that the index reads well and leads nowhere.

Everything else is relayed as usual.
"""
import hashlib
import re
import struct
import threading
import time

import hostile

_lock = threading.Lock()
_requested = {}  # key path -> time of the first restore request

_DEFAULT_ARCHIVED = r"/glacier/.*\.pack$"
_INDEX_HEADER = 8 + 4 * 256
_ENTRY = 40


def _answer(front, status, body=b"", headers=()):
    front.send_response(status)
    for name, value in headers:
        front.send_header(name, value)
    front.send_header("Content-Length", str(len(body)))
    front.end_headers()
    if front.command != "HEAD":
        front.wfile.write(body)
    return True


def _error(front, status, code, message):
    body = ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message>'
            '<RequestId>archive</RequestId></Error>' % (code, message)).encode()
    return _answer(front, status, body, [("Content-Type", "application/xml")])


def _relay(front, result, extra=()):
    status, headers, body = result
    return hostile.relay(front, status, list(headers) + list(extra), body)


def _ready(key, params):
    """None: no restore requested; else whether the restore has finished."""
    with _lock:
        asked = _requested.get(key)
    if asked is None:
        return None
    seconds = params.get("restore_seconds")
    return seconds is not None and time.monotonic() - asked >= float(seconds)


@hostile.register("archive")
def archive(front, params, forward):
    key, _, query = front.path.partition("?")
    if not re.search(params.get("match", _DEFAULT_ARCHIVED), key):
        return False
    ready = _ready(key, params)
    if front.command == "POST" and query == "restore":
        if b"<RestoreRequest>" not in front.request_body:
            return _error(front, 400, "MalformedXML", "not a RestoreRequest")
        if ready:
            return _answer(front, 200)
        if ready is False:
            return _error(front, 409, "RestoreAlreadyInProgress", "Object restore is already in progress")
        with _lock:
            _requested.setdefault(key, time.monotonic())
        return _answer(front, 202)
    readable = ready or (ready is None and params.get("copy_until_restore", False))
    if front.command == "HEAD":
        extra = [("x-amz-storage-class", "GLACIER")]
        if ready is not None:
            extra.append(("x-amz-restore", 'ongoing-request="%s"' % ("false" if ready else "true")))
        return _relay(front, forward(), extra)
    if front.command == "GET" and not query and not readable:
        return _error(front, 403, "InvalidObjectState",
                      "The operation is not valid for the object's storage class")
    return False


@hostile.register("bad_offsets")
def bad_offsets(front, params, forward):
    key, _, query = front.path.partition("?")
    if front.command != "GET" or query or not key.endswith(".index") or not re.search(params.get("match", ""), key):
        return False
    status, headers, body = forward()
    if status != 200 or len(body) < _INDEX_HEADER + 20:
        return _relay(front, (status, headers, body))
    count = struct.unpack(">I", body[_INDEX_HEADER - 4:_INDEX_HEADER])[0]
    data = bytearray(body[:-20])
    shift = int(params.get("shift", 1 << 28))
    for i in range(min(count, (len(data) - _INDEX_HEADER) // _ENTRY)):
        at = _INDEX_HEADER + i * _ENTRY
        offset = struct.unpack(">Q", data[at:at + 8])[0]
        data[at:at + 8] = struct.pack(">Q", offset + shift)
    data += hashlib.sha1(bytes(data)).digest()
    headers = [(n, v) for n, v in headers if n.lower() not in ("etag", "content-md5")]
    return _relay(front, (status, headers, bytes(data)))
