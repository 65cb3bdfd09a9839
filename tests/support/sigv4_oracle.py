#!/usr/bin/env python3
"""An independent Signature V4 check of requests as a store received them (standard library only).

Reads JSON from stdin: {"secret": "...", "requests": [{"method", "path", "query", "headers": [[name, value], ...],
"body": base64}]}, with the path and query exactly as sent. Rebuilds each canonical request from what arrived,
signs it with the secret and prints one line per request: "ok", or "mismatch: <why>".
"""
import base64
import hashlib
import hmac
import json
import sys
import urllib.parse


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def _encode(text, safe):
    return urllib.parse.quote(text, safe=safe, encoding="utf-8", errors="strict")


def check(request, secret):
    headers = {}
    for name, value in request["headers"]:
        name = name.lower()
        headers[name] = headers[name] + "," + value if name in headers else value
    auth = headers.get("authorization", "")
    if not auth.startswith("AWS4-HMAC-SHA256 "):
        return "mismatch: no Signature V4 authorization"
    fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
    access_key, date, region, service, terminal = fields["Credential"].split("/")
    signed = fields["SignedHeaders"].split(";")
    if signed != sorted(signed) or "host" not in signed or "x-amz-date" not in signed:
        return "mismatch: signed header list " + fields["SignedHeaders"]
    missing = [name for name in signed if name not in headers]
    if missing:
        return "mismatch: signed but not received: " + ",".join(missing)
    body = base64.b64decode(request["body"])
    payload = headers.get("x-amz-content-sha256", "")
    if payload != hashlib.sha256(body).hexdigest():
        return "mismatch: x-amz-content-sha256 is not the digest of the body received"
    if not headers["x-amz-date"].startswith(date):
        return "mismatch: credential date differs from x-amz-date"

    path = urllib.parse.unquote_to_bytes(request["path"]).decode("utf-8")
    pairs = []
    for item in request["query"].split("&") if request["query"] else []:
        key, _, value = item.partition("=")
        pairs.append((_encode(urllib.parse.unquote(key), "-_.~"), _encode(urllib.parse.unquote(value), "-_.~")))
    canonical_query = "&".join("%s=%s" % pair for pair in sorted(pairs))
    canonical_headers = "".join("%s:%s\n" % (name, " ".join(headers[name].split())) for name in signed)
    canonical = "\n".join([request["method"], _encode(path, "/-_.~"), canonical_query, canonical_headers,
                           ";".join(signed), payload])
    scope = "/".join([date, region, service, terminal])
    to_sign = "\n".join(["AWS4-HMAC-SHA256", headers["x-amz-date"], scope,
                         hashlib.sha256(canonical.encode()).hexdigest()])
    key = _hmac(_hmac(_hmac(_hmac(("AWS4" + secret).encode(), date), region), service), terminal)
    expected = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    if expected != fields["Signature"]:
        return "mismatch: signature %s, expected %s for canonical request %r" % (fields["Signature"], expected,
                                                                                 canonical)
    return "ok"


def main():
    job = json.load(sys.stdin)
    for request in job["requests"]:
        try:
            print(check(request, job["secret"]))
        except (KeyError, ValueError) as error:
            print("mismatch: unreadable request (%s)" % error)


if __name__ == "__main__":
    main()
