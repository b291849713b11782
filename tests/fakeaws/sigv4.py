"""Checking Signature Version 4 on received requests.

The expected signature is recomputed with botocore's own signer over the
request exactly as it arrived (method, raw path, query, the headers the
client listed as signed, body), so the fake agrees with an independent,
widely used implementation rather than with a second copy of our own.
"""

import datetime
import hashlib
import hmac
import re
import urllib.parse

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.compat import HTTPHeaders
from botocore.credentials import Credentials

_AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256\s+Credential=([^,\s]+)\s*,\s*SignedHeaders=([^,\s]+)\s*,"
    r"\s*Signature=([0-9a-fA-F]+)\s*$")


class AuthHeader:
    def __init__(self, access_key, date, region, service, signed_headers, signature):
        self.access_key = access_key
        self.date = date
        self.region = region
        self.service = service
        self.signed_headers = signed_headers
        self.signature = signature


def parse_authorization(value):
    """Splits an Authorization header; returns None when it is not SigV4."""
    if not value:
        return None
    m = _AUTH_RE.match(value.strip())
    if not m:
        return None
    scope = m.group(1).split("/")
    if len(scope) != 5 or scope[4] != "aws4_request":
        return None
    return AuthHeader(scope[0], scope[1], scope[2], scope[3], m.group(2).split(";"), m.group(3))


class _Verifier(SigV4Auth):
    """botocore's signer, restricted to the headers the client signed."""

    def __init__(self, credentials, service, region, signed_headers):
        super().__init__(credentials, service, region)
        self._signed = signed_headers

    def headers_to_sign(self, request):
        headers = HTTPHeaders()
        for name in self._signed:
            for value in request.headers.get_all(name) or []:
                headers[name] = value
        return headers


def query_pairs(raw_query):
    """Decodes a raw query string into (key, value) pairs, keeping order.

    '+' is kept as a literal plus: SigV4 clients encode spaces as %20."""
    pairs = []
    if raw_query:
        for part in raw_query.split("&"):
            if not part:
                continue
            key, _, value = part.partition("=")
            pairs.append((urllib.parse.unquote(key), urllib.parse.unquote(value)))
    return pairs


def expected_signature(auth, secret, method, raw_path, raw_query, headers, body):
    """Recomputes the signature of a received request.

    `headers` is a list of (name, value) pairs as received."""
    request = AWSRequest(method=method, url="http://fake" + raw_path, data=body)
    request.headers = HTTPHeaders()
    wanted = set(auth.signed_headers)
    for name, value in headers:
        if name.lower() in wanted:
            request.headers[name.lower()] = value
    # The canonical query string is built from decoded pairs re-encoded the
    # way SigV4 prescribes, as AWS itself does.
    request.params = query_pairs(raw_query)
    timestamp = request.headers.get("x-amz-date", "")
    request.context["timestamp"] = timestamp
    signer = _Verifier(Credentials("unused", secret), auth.service, auth.region,
                       auth.signed_headers)
    canonical = signer.canonical_request(request)
    return signer.signature(signer.string_to_sign(request, canonical), request)


def check(auth, secret, method, raw_path, raw_query, headers, body, now=None):
    """Returns None when the request is signed correctly, else (kind, message).

    Kinds: 'incomplete' for a malformed date or missing parts, 'expired'
    for a timestamp too far from now, 'mismatch' for a wrong signature."""
    lower = {k.lower(): v for k, v in headers}
    amz_date = lower.get("x-amz-date")
    if not amz_date:
        return "incomplete", ("Authorization header requires existence of either a "
                              "'X-Amz-Date' or a 'Date' header.")
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc)
    except ValueError:
        return "incomplete", f"Date must be in ISO-8601 'basic format'. Got '{amz_date}'."
    if "host" not in auth.signed_headers:
        return "incomplete", ("'Host' or ':authority' must be a 'SignedHeader' in the AWS "
                              "Authorization.")
    if auth.date != amz_date[:8]:
        return "mismatch", ("Credential should be scoped to a valid date, not "
                            f"'{auth.date}'.")
    now = now or datetime.datetime.now(datetime.timezone.utc)
    if abs((now - when).total_seconds()) > 15 * 60:
        return "expired", (f"Signature expired: {amz_date} is now earlier than "
                           f"{(now - datetime.timedelta(minutes=15)).strftime('%Y%m%dT%H%M%SZ')}.")
    content_sha = lower.get("x-amz-content-sha256")
    if content_sha and content_sha != hashlib.sha256(body or b"").hexdigest():
        return "mismatch", ("The provided 'x-amz-content-sha256' header does not match what "
                            "was computed.")
    expected = expected_signature(auth, secret, method, raw_path, raw_query, headers, body)
    if not hmac.compare_digest(expected, auth.signature.lower()):
        return "mismatch", ("The request signature we calculated does not match the signature "
                            "you provided. Check your AWS Secret Access Key and signing method. "
                            "Consult the service documentation for details.")
    return None
