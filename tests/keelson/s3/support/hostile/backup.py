"""Hostile answers about the backup's own files: a server that serves the
wrong file under a file's name, or dates an index after its pack.

Modes (the flag file's "mode" and their parameters):

  "swap"        a GET of a key of the given "kind" ("pack", "index" or
                "object") whose key contains "within" (default: any) is
                answered with the bytes of another key of that kind: the
                first other one, in key order, below the same computer's
                "packsets/" (packs and indexes) or "objects/" folder.
  "late_index"  listings and HEAD answers date every ".index" key whose key
                contains "within" (default: any) at "date" (an ISO time far
                after its pack); the bytes are served as they are.
  "combined"    each of "modes" (a list of such objects) in turn.

Everything else is relayed as usual. PUT and DELETE requests are never
answered here, so the front's log records them as the server got them.
"""
import email.utils
import re
import time
from urllib.parse import unquote

import hostile

KINDS = {
    "pack": (re.compile(r"/packsets/[^/]+/[0-9a-f]{40}\.pack$"), "/packsets/"),
    "index": (re.compile(r"/packsets/[^/]+/[0-9a-f]{40}\.index2?$"), "/packsets/"),
    "object": (re.compile(r"/objects2?/(?!0{2}/?0{38})([0-9a-f]{2}/[0-9a-f]{38}|[0-9a-f]{40})$"), "/objects"),
}


def _split(path):
    """("bucket", "key", "query") of a path-style request path."""
    base, _, query = path.partition("?")
    parts = base.lstrip("/").split("/", 1)
    return parts[0], unquote(parts[1]) if len(parts) > 1 else "", query


def _keys(forward, bucket, prefix):
    status, _, body = forward("/%s/?prefix=%s" % (bucket, prefix))
    if status != 200:
        return []
    return sorted(unquote(k) for k in re.findall(r"<Key>([^<]*)</Key>", body.decode("utf-8", "replace")))


def _answer(front, status, headers, body):
    return hostile.relay(front, status, headers, body)


@hostile.register("swap")
def swap(front, params, forward):
    if front.command != "GET":
        return False
    bucket, key, query = _split(front.path)
    pattern, folder = KINDS[params["kind"]]
    if query or not pattern.search("/" + key) or params.get("within", "") not in key:
        return False
    computer = key.split(folder, 1)[0]
    suffix = key[key.rfind("."):] if params["kind"] == "index" else ""
    siblings = [k for k in _keys(forward, bucket, computer + folder)
                if pattern.search("/" + k) and k != key and k.endswith(suffix)]
    if not siblings:
        return False
    status, headers, body = forward("/%s/%s" % (bucket, siblings[0]))
    return _answer(front, status, headers, body)


@hostile.register("late_index")
def late_index(front, params, forward):
    if front.command not in ("GET", "HEAD"):
        return False
    within = params.get("within", "")
    date = params["date"]
    bucket, key, query = _split(front.path)
    if query:
        if front.command != "GET":
            return False
        status, headers, body = forward()
        text = body.decode("utf-8")

        def redate(match):
            entry = match.group(0)
            found = re.search(r"<Key>([^<]*)</Key>", entry)
            name = unquote(found.group(1)) if found else ""
            if name.endswith(".index") and within in name:
                entry = re.sub(r"<LastModified>[^<]*</LastModified>",
                               "<LastModified>%s</LastModified>" % date, entry)
            return entry

        text = re.sub(r"<Contents>.*?</Contents>", redate, text, flags=re.S)
        return _answer(front, status, headers, text.encode("utf-8"))
    if not key.endswith(".index") or within not in key:
        return False
    status, headers, body = forward()
    stamp = time.mktime(time.strptime(date[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
    headers = [(n, v) for n, v in headers if n.lower() != "last-modified"]
    headers.append(("Last-Modified", email.utils.formatdate(stamp, usegmt=True)))
    return _answer(front, status, headers, body)


@hostile.register("combined")
def combined(front, params, forward):
    """Each of params["modes"] (objects as the flag file's) in turn, until
    one answers."""
    for mode in params["modes"]:
        if hostile.MODES[mode["mode"]](front, mode, forward):
            return True
    return False
