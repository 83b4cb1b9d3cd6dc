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
