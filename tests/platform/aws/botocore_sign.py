"""Signs requests with botocore's SigV4 signer, for agreement tests.

Reads a JSON list of requests from the file named by the first argument:
  {"method", "url", "headers": [[name, value], ...], "body", "region",
   "service", "key", "secret", "token", "time": "YYYYmmddTHHMMSSZ"}
and prints one JSON list of Authorization header values, in order.
"""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def sign(r):
    creds = Credentials(r["key"], r["secret"], r.get("token") or None)
    headers = {}
    for name, value in r["headers"]:
        headers[name] = value
    req = AWSRequest(method=r["method"], url=r["url"], headers=headers,
                     data=r["body"].encode("utf-8"))
    when = datetime.datetime.strptime(r["time"], "%Y%m%dT%H%M%SZ")
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = when
        dt.datetime.now.return_value = when
        SigV4Auth(creds, r["service"], r["region"]).add_auth(req)
    return req.headers["Authorization"]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        requests = json.load(f)
    json.dump([sign(r) for r in requests], sys.stdout)


if __name__ == "__main__":
    main()
