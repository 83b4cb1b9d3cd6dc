"""A target that goes away for good mid-restore (see __init__.py).

Mode:

  {"mode": "gone", "match": REGEX, "after": N}
      The first N GETs whose path matches REGEX (re.search; default
      r"\\.pack($|\\?)") are relayed, and every request before them; from
      then on no request of any kind is answered: its connection is held
      open, silent, until the client gives up on it (at most 10 minutes).
      The count starts afresh for each new flag text.
"""
import json
import re
import select
import threading
import time

import hostile

_relayed = {}
_lock = threading.Lock()


def _hold_silent(front):
    """Sends nothing until the client closes the connection."""
    deadline = time.monotonic() + 600
    sock = front.connection
    while time.monotonic() < deadline:
        readable, _, _ = select.select([sock], [], [], 0.5)
        if readable:
            try:
                if not sock.recv(65536):
                    break
            except OSError:
                break
    front.close_connection = True


@hostile.register("gone")
def gone(front, params, forward):
    key = json.dumps(params, sort_keys=True)
    pattern = params.get("match", r"\.pack($|\?)")
    after = int(params.get("after", 1))
    with _lock:
        relayed = _relayed.get(key, 0)
        is_gone = relayed >= after
        if not is_gone and front.command == "GET" and re.search(pattern, front.path):
            _relayed[key] = relayed + 1
    if not is_gone:
        return False
    _hold_silent(front)
    return True
