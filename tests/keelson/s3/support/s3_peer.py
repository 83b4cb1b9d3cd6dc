#!/usr/bin/env python3
"""The S3 test peer: s3rver on loopback behind a front that checks every
request's signature with an independent signer (python3-botocore).

s3rver does not check version-4 signatures and mis-checks version-2 ones,
so it runs with --allow-mismatched-signatures and this front recomputes
each request's signature (version 2 or 4, as its Authorization header
says) from the request as it arrived. A request whose signature does not
match, that signs too little, or whose payload hash is wrong is answered
403 SignatureDoesNotMatch and never reaches s3rver; the others are passed
on unchanged (the Host header aside) and s3rver's answer is relayed.

    s3_peer.py --s3rver BIN --data DIR --access-key K --secret-key S
               [--region R] [--tls-cert PEM --tls-key PEM] [--log FILE]
               [--bucket NAME] [--direct] [--repeat-flag FILE]
               [--hostile-flag FILE]

--bucket makes s3rver create that bucket at start; --direct leaves the
front out and announces s3rver's own port (for the restore benchmark,
which measures the client and not the checking). While the file named by
--repeat-flag exists, the front misbehaves as a faulty server would: it
passes object listings on without their "marker" and marks every answer
truncated, so each page is the first page again and the listing claims
more forever.

While the file named by --hostile-flag exists, the handler of the hostile
package (hostile/) that it names answers each request instead (see
hostile/__init__.py).

Binds 127.0.0.1 only, on free ports. Prints "READY <front port>" once both
listen; stops (and stops s3rver) when its standard input closes.
"""
import argparse
import hashlib
import hmac
import http.client
import http.server
import os
import re
import signal
import socketserver
import ssl
import subprocess
import sys
import threading
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile  # noqa: E402

import botocore.auth
import botocore.awsrequest
import botocore.credentials
from botocore.compat import HTTPHeaders


class FixedDateHmacV1Auth(botocore.auth.HmacV1Auth):
    """HmacV1Auth signs with the current time; the front must sign with the
    Date the request carries."""

    date = None

    def _get_date(self):
        return self.date


V4_AUTH = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request,"
                     r"SignedHeaders=([a-z0-9;_.-]+),Signature=([0-9a-f]{64})$")
V2_AUTH = re.compile(r"^AWS ([^:]+):(.+)$")


class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    config = None
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def record(self, verdict, version):
        if not self.config.log:
            return
        with self.log_lock:
            with open(self.config.log, "a") as f:
                f.write("%s v%s %s %s\n" % (verdict, version, self.command, self.path))

    def reject(self, message, version):
        self.record("REJECTED", version)
        body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
                "<Message>%s</Message><RequestId>front</RequestId></Error>" % message).encode()
        self.send_response(403)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def check(self, body):
        """None when the signature holds, else the reason (and version)."""
        cfg = self.config
        auth = self.headers.get("Authorization", "")
        creds = botocore.credentials.Credentials(cfg.access_key, cfg.secret_key)
        url = "http://%s%s" % (self.headers.get("Host", ""), self.path)
        m = V4_AUTH.match(auth)
        if m:
            access, day, region, signed, signature = m.groups()
            names = signed.split(";")
            if access != cfg.access_key or region != cfg.region:
                return "wrong credential scope %s/%s" % (access, region), 4
            for required in ("host", "x-amz-date", "x-amz-content-sha256"):
                if required not in names:
                    return "%s is not signed" % required, 4
            if self.headers.get("x-amz-content-sha256") != hashlib.sha256(body).hexdigest():
                return "payload hash does not match the body", 4
            if self.headers.get("x-amz-date", "")[:8] != day:
                return "credential date is not the request date", 4
            headers = {}
            for name in names:
                if self.headers.get(name) is None:
                    return "signed header %s is missing" % name, 4
                headers[name] = self.headers.get(name)
            req = botocore.awsrequest.AWSRequest(method=self.command, url=url, data=body,
                                                 headers=headers)
            req.context["timestamp"] = self.headers["x-amz-date"]
            signer = botocore.auth.S3SigV4Auth(creds, "s3", region)
            expected = signer.signature(signer.string_to_sign(req, signer.canonical_request(req)), req)
            if not hmac.compare_digest(expected, signature):
                return "version 4 signature does not match", 4
            return None, 4
        m = V2_AUTH.match(auth)
        if m:
            access, signature = m.groups()
            if access != cfg.access_key:
                return "wrong access key", 2
            if not self.headers.get("Date"):
                return "no Date header", 2
            h = HTTPHeaders()
            for k, v in self.headers.items():
                h[k] = v
            signer = FixedDateHmacV1Auth(creds)
            signer.date = self.headers["Date"]
            expected = signer.sign_string(signer.canonical_string(self.command, urlsplit(url), h))
            if not hmac.compare_digest(expected, signature):
                return "version 2 signature does not match", 2
            return None, 2
        return "no S3 signature", 0

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.request_body = body
        reason, version = self.check(body)
        if reason:
            self.reject(reason, version)
            return
        self.record("VERIFIED", version)
        chosen = hostile.current(self.config.hostile_flag)
        if chosen and chosen[0](self, chosen[1], lambda path=None: self.forward(body, length, path)):
            return
        upstream = http.client.HTTPConnection("127.0.0.1", self.config.upstream_port, timeout=60)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("host", "connection", "expect")}
        headers["Host"] = "127.0.0.1:%d" % self.config.upstream_port
        path = self.path
        repeating = (self.config.repeat_flag and os.path.exists(self.config.repeat_flag)
                     and self.is_object_listing())
        if repeating:
            path = self.without_marker(path)
        upstream.request(self.command, path, body=body if body or length else None,
                         headers=headers)
        resp = upstream.getresponse()
        data = resp.read()
        # An empty first page would not claim more even from a faulty server.
        if repeating and resp.status == 200 and (b"<Contents>" in data or b"<CommonPrefixes>" in data):
            data = data.replace(b"<IsTruncated>false</IsTruncated>", b"<IsTruncated>true</IsTruncated>")
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() in ("transfer-encoding", "connection", "content-length", "date", "server"):
                continue
            self.send_header(k, v)
        if self.command == "HEAD":
            self.send_header("Content-Length", resp.getheader("Content-Length") or "0")
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        upstream.close()

    def forward(self, body, length, path=None):
        """Passes the request on to s3rver; (status, headers, body)."""
        upstream = http.client.HTTPConnection("127.0.0.1", self.config.upstream_port, timeout=60)
        headers = {k: v for k, v in self.headers.items()
                   if k.lower() not in ("host", "connection", "expect")}
        headers["Host"] = "127.0.0.1:%d" % self.config.upstream_port
        upstream.request(self.command, path or self.path, body=body if body or length else None,
                         headers=headers)
        resp = upstream.getresponse()
        data = resp.read()
        result = (resp.status, resp.getheaders(), data)
        upstream.close()
        return result

    def is_object_listing(self):
        """A GET of a bucket ("/name/" or "/name") with a query: ListObjects."""
        if self.command != "GET" or "?" not in self.path:
            return False
        path = self.path.split("?", 1)[0]
        return re.fullmatch(r"/[^/]+/?", path) is not None and "prefix=" in self.path

    @staticmethod
    def without_marker(path):
        base, query = path.split("?", 1)
        kept = [p for p in query.split("&") if not p.startswith("marker=")]
        return base + "?" + "&".join(kept)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--s3rver", required=True)
    p.add_argument("--data", required=True)
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret-key", required=True)
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--log")
    p.add_argument("--bucket")
    p.add_argument("--direct", action="store_true")
    p.add_argument("--repeat-flag")
    p.add_argument("--hostile-flag")
    cfg = p.parse_args()

    command = [cfg.s3rver, "-d", cfg.data, "-a", "127.0.0.1", "-p", "0", "-s",
               "--allow-mismatched-signatures", "--no-vhost-buckets"]
    if cfg.bucket:
        command += ["--configure-bucket", cfg.bucket]
    child = subprocess.Popen(command,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = None
    for line in child.stdout:
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if m:
            port = int(m.group(1))
            break
    if port is None:
        print("FAILED s3rver did not start", flush=True)
        child.kill()
        return 1
    threading.Thread(target=lambda: [None for _ in child.stdout], daemon=True).start()
    cfg.upstream_port = port
    if cfg.direct:
        print("READY %d" % port, flush=True)
        try:
            sys.stdin.read()
        finally:
            child.send_signal(signal.SIGTERM)
            child.wait(5)
        return 0
    Front.config = cfg
    server = Server(("127.0.0.1", 0), Front)
    if cfg.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cfg.tls_cert, cfg.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    try:
        sys.stdin.read()
    finally:
        server.shutdown()
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(5)
        except subprocess.TimeoutExpired:
            child.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
