#!/usr/bin/env python3
"""Writes tests/fixtures/s3/signing_vectors.json: S3 request signatures
(version 2 and version 4) computed by an independent signer, Debian's
python3-botocore, for the signing tests to reproduce.

Run once and commit the output; rerun only to add cases:
    python3 tests/keelson/s3/make_signing_vectors.py
"""
import hashlib
import json
import os
import time

import botocore.auth
import botocore.awsrequest
import botocore.credentials
from botocore.compat import HTTPHeaders
from urllib.parse import urlsplit

ACCESS = "AKIDEXAMPLE0TESTKEY1"
SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYzEXAMPLEKEY"
CREDS = botocore.credentials.Credentials(ACCESS, SECRET)
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()


class FixedDateHmacV1Auth(botocore.auth.HmacV1Auth):
    """HmacV1Auth signs with the current time as Date; these cases carry
    their own Date header, which this signer keeps."""

    date = None

    def _get_date(self):
        return self.date


def amz_date(epoch):
    return time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(epoch))


def http_date(epoch):
    return time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(epoch))


def v4_case(name, method, url, headers, body, epoch, region):
    payload = hashlib.sha256(body).hexdigest()
    host = urlsplit(url).hostname
    hs = [["Host", host]] + headers + [["x-amz-date", amz_date(epoch)],
                                       ["x-amz-content-sha256", payload]]
    if body:
        hs.append(["Content-Length", str(len(body))])
    req = botocore.awsrequest.AWSRequest(method=method, url=url, data=body,
                                         headers=dict(hs))
    req.context["timestamp"] = amz_date(epoch)
    auth = botocore.auth.S3SigV4Auth(CREDS, "s3", region)
    canonical = auth.canonical_request(req)
    sts = auth.string_to_sign(req, canonical)
    signature = auth.signature(sts, req)
    signed = auth.signed_headers(auth.headers_to_sign(req))
    scope = "%s/%s/s3/aws4_request" % (amz_date(epoch)[:8], region)
    return {
        "name": name, "version": 4, "method": method, "url": url,
        "headers": hs, "payloadSHA256": payload, "epoch": epoch,
        "region": region, "canonicalRequest": canonical,
        "stringToSign": sts,
        "authorization": "AWS4-HMAC-SHA256 Credential=%s/%s,SignedHeaders=%s,Signature=%s"
                         % (ACCESS, scope, signed, signature),
    }


def v2_case(name, method, url, headers, epoch):
    hs = [["Host", urlsplit(url).hostname], ["Date", http_date(epoch)]] + headers
    auth = FixedDateHmacV1Auth(CREDS)
    auth.date = http_date(epoch)
    h = HTTPHeaders()
    for k, v in hs:
        h[k] = v
    sts = auth.canonical_string(method, urlsplit(url), h)
    return {
        "name": name, "version": 2, "method": method, "url": url,
        "headers": hs, "payloadSHA256": EMPTY_SHA256, "epoch": epoch,
        "region": "", "stringToSign": sts,
        "authorization": "AWS %s:%s" % (ACCESS, auth.sign_string(sts)),
    }


def main():
    uuid = "6F1A3C2E-0D4B-4E8F-9A7B-1C2D3E4F5A6B"
    sha = "3f" + "0123456789abcdef0123456789abcdef012345"[:38]
    cases = [
        v4_case("listing page with every parameter", "GET",
                "https://s3.amazonaws.com/my-bucket/?prefix=%s%%2Fobjects%%2F3f&delimiter=%%2F"
                "&marker=%s%%2Fobjects%%2F3f00&max-keys=500" % (uuid, uuid),
                [], b"", 1700000000, "us-east-1"),
        v4_case("prefix with reserved characters", "GET",
                "https://s3.eu-west-1.amazonaws.com/b/?prefix=a%26b%3Dc%2Bd%20e&delimiter=%2F"
                "&max-keys=500", [], b"", 1700003600, "eu-west-1"),
        v4_case("ranged read of an object", "GET",
                "https://s3.us-west-2.amazonaws.com/b/%s/objects/%s" % (uuid, sha),
                [["Range", "bytes=100-109"]], b"", 1700007200, "us-west-2"),
        v4_case("upload with Content-MD5 and storage class", "PUT",
                "https://s3.amazonaws.com/b/%s/packsets/%s-blobs/%s.pack" % (uuid, uuid, sha),
                [["Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="],
                 ["x-amz-storage-class", "STANDARD_IA"]], b"hello", 1700010800, "us-east-1"),
        v4_case("key with characters the canonical URI escapes", "GET",
                "https://s3.amazonaws.com/b/a%20b/c%2Bd%26e%24f%40g%3D%28h%29%21",
                [], b"", 1700014400, "us-east-1"),
        v4_case("restore request", "POST",
                "https://s3.amazonaws.com/b/glacier/%s/objects/%s?restore" % (uuid, sha),
                [["Content-MD5", "abcd"], ["Content-Type", "application/xml"]],
                b"<RestoreRequest><Days>10</Days><GlacierJobParameters><Tier>Expedited"
                b"</Tier></GlacierJobParameters></RestoreRequest>", 1700018000, "us-east-1"),
        v4_case("header value with surrounding spaces", "GET",
                "https://s3.wasabisys.com/b/key", [["X-Amz-Meta-Note", "  two spaces  "]],
                b"", 1700021600, "us-east-1"),
        v4_case("delete", "DELETE", "https://s3.eu-central-1.wasabisys.com/b/x/y",
                [], b"", 1700025200, "eu-central-1"),
        v4_case("head with port", "HEAD", "http://127.0.0.1:9000/b/x", [], b"",
                1700028800, "us-east-1"),
        v2_case("plain read", "GET", "http://127.0.0.1:9000/b/%s/objects/%s" % (uuid, sha),
                [], 1700000000),
        v2_case("key with escaped characters is signed as sent", "GET",
                "http://s3.example.test/b/a%20b/c%2Bd%26e%24f%3D%40g", [], 1700001800),
        v2_case("listing query stays unsigned", "GET",
                "http://s3.example.test/b/?prefix=a%2Fb&delimiter=%2F&max-keys=500", [],
                1700003600),
        v2_case("upload with MD5, type and amz headers", "PUT",
                "http://s3.example.test/b/key",
                [["Content-MD5", "XUFAKrxLKna5cZ2REBfFkg=="], ["Content-Type", "text/plain"],
                 ["x-amz-storage-class", "STANDARD_IA"], ["X-Amz-Meta-Zeta", "z"],
                 ["x-amz-meta-alpha", "a"]], 1700007200),
        v2_case("location sub-resource", "GET", "http://s3.example.test/b/?location", [],
                1700010800),
        v2_case("lifecycle sub-resource", "PUT", "http://s3.example.test/b/?lifecycle",
                [["Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="]], 1700014400),
        v2_case("restore sub-resource", "POST", "http://s3.example.test/b/k?restore",
                [["Content-Type", "application/xml"]], 1700018000),
    ]
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "fixtures",
                       "s3", "signing_vectors.json")
    with open(out, "w") as f:
        json.dump({"accessKey": ACCESS, "secretKey": SECRET, "cases": cases}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
