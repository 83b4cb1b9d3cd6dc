"""Hostile answers about retries, error texts and XML (see __init__.py).

Modes:

  {"mode": "status", "match": REGEX, "status": 503, "body_bytes": N,
   "content_type": "text/plain", "methods": ["GET"]}
      Every request whose method is listed (default GET) and whose path
      matches REGEX (re.search; default: every path) is answered with the
      status (default 503) and a plain body: "Slow Down" or, with
      body_bytes, that many bytes of text. Other requests go to s3rver.

  {"mode": "listing-entities", "entity_chars": 50000, "references": 12000}
      Every object listing (a GET of a bucket with "prefix=") is answered
      200 with a ListBucketResult whose internal DTD subset defines one
      entity of entity_chars characters, referred to `references` times in
      the text of its elements. Other requests go to s3rver.
"""
import re

import hostile


def _answer(front, status, body, content_type):
    front.send_response(status)
    front.send_header("Content-Type", content_type)
    front.send_header("Content-Length", str(len(body)))
    front.end_headers()
    if front.command != "HEAD":
        front.wfile.write(body)


def _text_of_size(size):
    line = b"The server is refusing this request; this line repeats to fill the body.\n"
    whole, rest = divmod(size, len(line))
    return line * whole + line[:rest]


@hostile.register("status")
def status(front, params, forward):
    if front.command not in params.get("methods", ["GET"]):
        return False
    pattern = params.get("match")
    if pattern and not re.search(pattern, front.path):
        return False
    size = params.get("body_bytes")
    body = _text_of_size(int(size)) if size is not None else b"Slow Down"
    _answer(front, int(params.get("status", 503)), body, params.get("content_type", "text/plain"))
    return True


@hostile.register("listing-entities")
def listing_entities(front, params, forward):
    if not front.is_object_listing():
        return False
    bucket = front.path.split("?", 1)[0].strip("/")
    chars = int(params.get("entity_chars", 50000))
    references = int(params.get("references", 12000))
    refs = "&e;" * references
    doc = ('<?xml version="1.0" encoding="UTF-8"?>\n'
           '<!DOCTYPE ListBucketResult [\n'
           '  <!ENTITY e "' + "x" * chars + '">\n'
           ']>\n'
           '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
           '<Name>' + bucket + '</Name><Prefix></Prefix><Marker></Marker>'
           '<MaxKeys>1000</MaxKeys><IsTruncated>false</IsTruncated>'
           '<Contents><Key>' + refs + '</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>'
           '<ETag>"0"</ETag><Size>1</Size><StorageClass>STANDARD</StorageClass></Contents>'
           '</ListBucketResult>')
    _answer(front, 200, doc.encode(), "application/xml")
    return True
