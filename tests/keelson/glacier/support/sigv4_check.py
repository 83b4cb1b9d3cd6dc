#!/usr/bin/env python3
"""Recomputes the signature-version-4 signature of recorded requests with an
independent signer (python3-botocore) and prints one line per request whose
Authorization header does not match; prints nothing when all hold.

    sigv4_check.py REQUESTS.json

The file holds {"access", "secret", "region", "requests": [{"method", "url",
"headers", "body" (hex), "service"}]}.
"""
import hmac
import json
import re
import sys
from urllib.parse import quote, unquote, urlsplit, urlunsplit

import botocore.auth
import botocore.awsrequest
import botocore.credentials

AUTH = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, "
                  r"SignedHeaders=([a-z0-9;_.-]+), Signature=([0-9a-f]{64})$")


def main():
    spec = json.load(open(sys.argv[1]))
    creds = botocore.credentials.Credentials(spec["access"], spec["secret"])
    failures = 0
    for i, r in enumerate(spec["requests"]):
        headers = {k.lower(): v for k, v in r["headers"].items()}
        m = AUTH.match(headers.get("authorization", ""))
        where = "%d %s %s" % (i, r["method"], r["url"])
        if not m:
            print("MALFORMED %s: %r" % (where, headers.get("authorization")))
            failures += 1
            continue
        access, day, region, service, signed, signature = m.groups()
        if access != spec["access"] or region != spec["region"] or service != r["service"]:
            print("SCOPE %s: %s/%s/%s" % (where, access, region, service))
            failures += 1
            continue
        names = signed.split(";")
        if "host" not in names or "x-amz-date" not in names or headers.get("x-amz-date", "")[:8] != day:
            print("UNSIGNED %s: %s" % (where, signed))
            failures += 1
            continue
        body = bytes.fromhex(r["body"])
        # The service reads the query decoded and signs each value encoded
        # to the unreserved characters; botocore takes the query as already
        # encoded, so it gets it in that form.
        parts = urlsplit(r["url"])
        pairs = []
        for pair in parts.query.split("&") if parts.query else []:
            key, _, value = pair.partition("=")
            pairs.append(quote(unquote(key), safe="-_.~") + "=" + quote(unquote(value), safe="-_.~"))
        url = urlunsplit((parts.scheme, parts.netloc, parts.path, "&".join(pairs), ""))
        req = botocore.awsrequest.AWSRequest(method=r["method"], url=url, data=body,
                                             headers={n: headers[n] for n in names})
        req.context["timestamp"] = headers["x-amz-date"]
        signer = botocore.auth.SigV4Auth(creds, service, region)
        expected = signer.signature(signer.string_to_sign(req, signer.canonical_request(req)), req)
        if not hmac.compare_digest(expected, signature):
            print("MISMATCH %s\n%s" % (where, signer.canonical_request(req)))
            failures += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
