"""Hostile answers of the S3 test front (s3_peer.py).

Every module of this folder adds its handlers to MODES, by name. While the
file named by the front's --hostile-flag exists, it holds one JSON object;
its "mode" member names the handler that answers each request, the other
members are that handler's parameters. A handler is called as

    handler(front, params, forward) -> bool

after the request's signature has been checked: `front` is the request
handler (its command, path, headers, request_body, wfile and connection),
`forward(path=None)`
passes the request on to s3rver and returns (status, headers, body) with
headers a list of (name, value) pairs. A handler returns True when it has
answered (or cut the connection) itself, False to let the front relay the
request as usual.
"""
import importlib
import json
import os
import pkgutil

MODES = {}


def register(name):
    def wrap(fn):
        MODES[name] = fn
        return fn
    return wrap


def relay(front, status, headers, body):
    """Answers with what s3rver answered (status, its headers, body): the
    hop-by-hop and front-owned headers are left out, and Content-Length is
    the body's (a HEAD keeps the one s3rver gave). Returns True."""
    front.send_response(status)
    length = str(len(body))
    for name, value in headers:
        if name.lower() == "content-length" and front.command == "HEAD":
            length = value
        if name.lower() in ("transfer-encoding", "connection", "content-length", "date", "server"):
            continue
        front.send_header(name, value)
    front.send_header("Content-Length", length)
    front.end_headers()
    if front.command != "HEAD":
        front.wfile.write(body)
    return True


def current(flag_file):
    """The (handler, params) the flag file names, or None."""
    if not flag_file or not os.path.exists(flag_file):
        return None
    try:
        with open(flag_file) as f:
            params = json.load(f)
    except (OSError, ValueError):
        return None
    handler = MODES.get(params.get("mode"))
    return (handler, params) if handler else None


for _module in pkgutil.iter_modules(__path__):
    importlib.import_module(__name__ + "." + _module.name)
