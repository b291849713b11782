#!/usr/bin/env python3
"""Writes the tests' inputs as seed files, one directory per fuzz target.

    fuzz/seed_corpus.py OUT_DIR [TARGET...]

Every C++ string literal of a target's tests (adjacent literals joined) is
taken as an input, prefixed with the target's selector bytes where it has
any, together with the inputs the tests build in code, written out here. The
seeds are a starting point: a campaign grows them and -merge=1 keeps what
adds coverage (see the README).
"""
import hashlib
import os
import re
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def literals(path):
    """Every C++ string literal in a file, adjacent ones joined, as bytes."""
    src = open(os.path.join(ROOT, path), encoding="utf-8", errors="surrogateescape").read()
    out, cur = [], None
    i, n, last_end = 0, len(src), -1

    def joinable(start):
        return cur is not None and last_end >= 0 and src[last_end:start].strip() == ""

    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            i = n if j < 0 else j
            continue
        if src.startswith("/*", i):
            j = src.find("*/", i)
            i = n if j < 0 else j + 2
            continue
        m = re.match(r'(u8|u|U|L)?R"([^(\s]*)\(', src[i:i + 40])
        if m and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            delim = ")" + m.group(2) + '"'
            start = i + m.end()
            end = src.find(delim, start)
            val = src[start:end].encode("utf-8", "surrogateescape")
            if joinable(i):
                cur += val
            else:
                if cur is not None:
                    out.append(cur)
                cur = val
            i = end + len(delim)
            last_end = i
            continue
        if c == "'":
            j = i + 1
            while j < n and src[j] != "'":
                j += 2 if src[j] == "\\" else 1
            i = j + 1
            continue
        if c == '"':
            j, buf = i + 1, bytearray()
            simple = {"n": 10, "t": 9, "r": 13, "\\": 92, '"': 34, "'": 39, "a": 7, "b": 8,
                      "f": 12, "v": 11, "?": 63}
            while j < n and src[j] != '"':
                if src[j] != "\\":
                    buf += src[j].encode("utf-8", "surrogateescape")
                    j += 1
                    continue
                e = src[j + 1]
                if e == "x":
                    k = j + 2
                    while k < n and src[k] in "0123456789abcdefABCDEF":
                        k += 1
                    buf.append(int(src[j + 2:k], 16) & 0xFF)
                    j = k
                elif e in "01234567":
                    k = j + 1
                    while k < n and k < j + 4 and src[k] in "01234567":
                        k += 1
                    buf.append(int(src[j + 1:k], 8) & 0xFF)
                    j = k
                elif e == "u":
                    buf += chr(int(src[j + 2:j + 6], 16)).encode("utf-8", "surrogatepass")
                    j += 6
                else:
                    buf.append(simple.get(e, ord(e)))
                    j += 2
            if joinable(i):
                cur += bytes(buf)
            else:
                if cur is not None:
                    out.append(cur)
                cur = bytes(buf)
            i = j + 1
            last_end = i
            continue
        i += 1
    if cur is not None:
        out.append(cur)
    # Include paths name headers, not inputs.
    return [s for s in out if not re.fullmatch(rb"[\w/.-]+\.h", s)]


def lits(*paths):
    return [s for p in paths for s in literals(p)]


def prefixed(prefixes, inputs):
    return [bytes(p) + s for p in prefixes for s in inputs]


STS_ANSWER = (
    '<{op}Response xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><{op}Result><Credentials>'
    "<AccessKeyId>MEMBERKEY</AccessKeyId><SecretAccessKey>roleSecret</SecretAccessKey>"
    "<SessionToken>roleToken</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration>"
    "</Credentials><AssumedRoleUser><Arn>arn:aws:sts::1:assumed-role/r/s</Arn>"
    "<AssumedRoleId>AROA:s</AssumedRoleId></AssumedRoleUser></{op}Result><ResponseMetadata>"
    "<RequestId>r</RequestId></ResponseMetadata></{op}Response>")
STS_DENIED = (
    b"<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not authorized "
    b"to perform: sts:AssumeRole</Message></Error><RequestId>sts-req</RequestId></ErrorResponse>")
CREDS_JSON = (b'{"AccessKeyId":"CKEY","SecretAccessKey":"CS","Token":"CT",'
              b'"Expiration":"2099-01-01T00:00:00Z"}')
IMDS_JSON = (b'{"Code":"Success","Type":"AWS-HMAC","AccessKeyId":"IMDSKEY",'
             b'"SecretAccessKey":"IS","Token":"IT","Expiration":"2099-01-01T00:00:00Z"}')
PROCESS_JSON = (b'{"Version": 1, "AccessKeyId": "PROCKEY", "SecretAccessKey": "PROCSECRET", '
                b'"SessionToken": "PT", "Expiration": "2099-01-01T00:00:00Z"}')


def socks5_seeds():
    ok4 = b"\x05\x00\x01\x7f\x00\x00\x01\x00\x50"
    out = []
    for reply in (0, 2, 5, 9):
        tail = b"\x05" + bytes([reply]) + ok4[2:]
        out.append(b"\x01" + b"\x05\x02" + b"\x01\x00" + tail)  # user name accepted
        out.append(b"\x00" + b"\x05\x00" + tail)  # no authentication
    out += [
        b"\x01\x05\x02\x01\x01",  # user name refused
        b"\x00\x05\xff",  # no acceptable method
        b"\x00\x05\x00\x05\x00\x00\x03\x0bexample.net\x01\xbb",  # bound to a name
        b"\x02\x05\x00\x05\x00\x00\x04" + bytes(16) + b"\x1f\x90",  # bound to IPv6
        b"\x08\x05\x00\x05\x00\x00\x01\x7f\x00",  # cut short, read one byte at a time
        b"\x00\x04\x00",  # not SOCKS5
    ]
    return out


def handshake_seeds():
    lit = lits("tests/runtime/backend/grpcplugin/handshake/handshake_test.cpp")
    extra = [b"1,2", b"no-such-group-here", b"-1", b"4294967295", b"99999999999", b"0", b"root",
             b"+0", b"true", b"True"]
    return prefixed([[0], [1], [2], [3]], lit + extra)


def profiling_seeds():
    names = ["HV_PLUGIN_PROFILING_ENABLED", "HV_PLUGINS_PROFILER", "HV_PLUGIN_PROFILING_PORT",
             "HV_PLUGINS_PROFILER_PORT", "HV_PLUGIN_PROFILING_BLOCK_RATE",
             "HV_PLUGIN_PROFILING_MUTEX_RATE"]
    cases = [
        {}, {0: "true"}, {0: "True"}, {1: "nimbrel-app"}, {1: "other-app", 0: "true"},
        {0: "true", 2: "7070"}, {0: "true", 2: "7070", 3: "8080"}, {0: "true", 3: ""},
        {0: "true", 4: "5", 5: "-3"}, {0: "true", 4: "", 5: ""}, {0: "true", 4: "abc"},
        {0: "true", 4: "1.5", 5: " 2"},
        {0: "true", 4: "99999999999999999999", 5: "-99999999999999999999"},
        {0: "true", 4: "9223372036854775807", 5: "-9223372036854775808"},
        {0: "true", 4: "+12", 5: "-"}, {4: "abc"},
    ]
    out = []
    for case in cases:
        mask = sum(1 << i for i in case)
        values = [case[i].encode() for i in range(len(names)) if i in case]
        out.append(b"\x00" + bytes([mask]) + b"\x00".join(values))
    for q in (b"", b"0x1234", b"0x401000+0x401010", b"4198400+017777\n", b"0X10+0+\r\n+zz"):
        out.append(b"\x01" + q)
    return out


def endpoint_seeds():
    # Status choices: 0 gives 200, 3 gives 403, 6 gives 500.
    return [
        b"\x00\x00\x00\x00" + CREDS_JSON,
        b"\x00\x06\x00\x00\x00" + CREDS_JSON,  # one retry after a 500
        b"\x00\x03\x00\x00" + b'{"code":"Denied","message":"no"}',
        b"\x01\x00\x00\x00" + b"imds-token\x00ec2-role\n\x00" + IMDS_JSON,
        b"\x01\x03\x00\x00" + b"\x00ec2-role\n\x00" + IMDS_JSON,  # IMDSv1
        b"\x01\x00\x00\x00" + b"imds-token\x00\x00" + IMDS_JSON,  # no role
        b"\x01\x00\x00\x00" + b'tok\x00role with space\x00{"Code":"Failure"}',
    ]

PLUGIN_CONTEXT = r"""pluginContext {
  orgId: 7 pluginId: "nimbrel-app" pluginVersion: "1.2.3" apiVersion: "v1" namespace: "default"
  user { login: "admin" email: "a@example.com" role: "Editor" }
  appInstanceSettings {
    jsonData: "{\"x\":1}" decryptedSecureJsonData { key: "token" value: "s3cret" }
    lastUpdatedMS: 1700000000123 apiVersion: "v0"
  }
  dataSourceInstanceSettings {
    id: 9 uid: "ds-uid" name: "Prom" url: "http://prom" basicAuthEnabled: true
    basicAuthUser: "bob" decryptedSecureJsonData { key: "password" value: "pw" }
  }
  halvernConfig { key: "HV_APP_URL" value: "http://host/" }
  userAgent: "Halvern/10.4.0-pre (linux; amd64)"
}
"""


def proto_seeds():
    """The request messages of the conversion tests, encoded by protoc."""
    import subprocess
    messages = [
        ("CallResourceRequest", PLUGIN_CONTEXT + r"""path: "services/prometheus/resources"
            method: "GET" url: "/x?region=eu-west-1" body: "b"
            headers { key: "accept" value { values: "text/plain" } }
            headers { key: "Accept" value { values: "application/json" values: "*/*" } }
            headers { key: "X-Empty" value {} }"""),
        ("CallResourceRequest", 'path: "p"'),
        ("CheckHealthRequest", PLUGIN_CONTEXT + 'headers { key: "http_X-Trace" value: "t1" }'),
        ("CollectMetricsRequest", PLUGIN_CONTEXT),
        ("QueryDataRequest", PLUGIN_CONTEXT + r"""format: JSON
            headers { key: "http_Authorization" value: "Bearer t" }
            queries { refId: "A" queryType: "range" maxDataPoints: 500 intervalMS: 15000
              json: "{\"expr\":\"up\"}" timeRange { fromEpochMS: 1000 toEpochMS: 61000 } }
            queries { refId: "B" }"""),
        ("QueryChunkedDataRequest", 'queries { refId: "C" }'),
    ]
    out = []
    for name, text in messages:
        encoded = subprocess.run(
            ["protoc", "-I", os.path.join(ROOT, "proto"), "--encode=pluginv2." + name,
             "pluginv2/backend.proto"], input=text.encode(), capture_output=True, check=True)
        out.append(encoded.stdout)
    return out


CFG_KEYS = [
    "HV_APP_URL", "HV_INSTANCE_FEATURE_TOGGLES_ENABLE", "HV_CONCURRENT_QUERY_COUNT",
    "HV_USER_FACING_DEFAULT_ERROR", "HV_RESPONSE_LIMIT", "HV_SQL_ROW_LIMIT",
    "HV_SQL_MAX_OPEN_CONNS_DEFAULT", "HV_SQL_MAX_IDLE_CONNS_DEFAULT",
    "HV_SQL_MAX_CONN_LIFETIME_SECONDS_DEFAULT", "HV_PLUGIN_APP_CLIENT_SECRET",
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED",
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY",
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT",
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL",
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL",
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS",
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS",
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME",
    "HV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE",
]


def halvern_cfg_seeds():
    """The tests' key and value pairs, alone, in runs of four and all at once."""
    found = lits("tests/runtime/config/halvern_cfg_test.cpp",
                 "tests/runtime/config/feature_toggles_test.cpp")
    entries = []
    for key, value in zip(found, found[1:]):
        name = key.decode("utf-8", "replace")
        if name in CFG_KEYS and b"\0" not in value:
            entries.append(bytes([CFG_KEYS.index(name)]) + value)
    seeds = entries + [b"\0".join(entries[i:i + 4]) for i in range(0, len(entries), 4)]
    return seeds + [b"\0".join(entries)]


def yamux_seeds():
    return [
        bytes([0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5]),
        bytes([0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0]),
        bytes([0, 1, 0, 0x0E, 0, 0, 0, 2, 0, 4, 0, 0]),
        bytes([0, 2, 0, 2, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF]),
        bytes([0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2]),
        bytes([0, 0, 0xFF, 0xFF] + [0xFF] * 8),
        bytes([0xFF, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0]),
        bytes([0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0]),
    ]


def aws_seeds(ops, extra_prefix, inputs):
    out = []
    for s in inputs:
        for op in range(ops):
            out.append(bytes([op, 0]) + extra_prefix + s)
            out.append(bytes([op, 1]) + extra_prefix + s)
    return out


def answers(paths, first):
    return [s for s in lits(*paths) if s.lstrip()[:1] in first]


def targets():
    aws_tests = ["tests/platform/aws/services_test.cpp", "tests/platform/aws/errors_test.cpp"]
    sts = [STS_ANSWER.format(op=op).encode() for op in ("AssumeRole", "AssumeRoleWithWebIdentity")]
    return {
        "aws_json": aws_seeds(8, b"", answers(aws_tests, (b"{", b"["))),
        "aws_restjson": aws_seeds(7, b"\x00", answers(aws_tests, (b"{", b"["))),
        "aws_xml": aws_seeds(3, b"", answers(aws_tests, (b"<",)) + sts + [STS_DENIED]),
        "aws_sts": aws_seeds(3, b"", sts + [STS_DENIED]),
        "aws_shared_config": lits("tests/platform/aws/config_test.cpp"),
        "aws_process_credentials": [PROCESS_JSON, CREDS_JSON, b'{"Version": 2}', b"",
                                    b"2011-07-15T23:28:33.359+02:00"]
        + answers(["tests/platform/aws/credentials_test.cpp"], (b"{",)),
        "aws_endpoint_credentials": endpoint_seeds(),
        "http_url": lits("tests/platform/http/url_test.cpp"),
        "http_query": lits("tests/platform/http/query_test.cpp"),
        "http_router": lits("tests/platform/http/router_test.cpp"),
        "http_sniff": lits("tests/platform/http/sniff_test.cpp"),
        "http_settings": answers(["tests/runtime/backend/httpclient/options_test.cpp",
                                  "tests/runtime/backend/proxy/proxy_test.cpp"], (b"{",)),
        "json_writer": lits("tests/base/json_writer_test.cpp"),
        "proto_convert": proto_seeds(),
        "semver": lits("tests/platform/semver/semver_test.cpp"),
        "user_agent": lits("tests/runtime/useragent/user_agent_test.cpp",
                           "tests/runtime/config/pem_test.cpp"),
        "yamux_frame": yamux_seeds(),
        "socks5_reply": socks5_seeds(),
        "handshake_inputs": handshake_seeds(),
        "profiling_inputs": profiling_seeds(),
        "halvern_cfg": halvern_cfg_seeds(),
    }


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    out_dir, wanted = sys.argv[1], sys.argv[2:]
    for name, seeds in targets().items():
        if wanted and name not in wanted:
            continue
        d = os.path.join(out_dir, name)
        os.makedirs(d, exist_ok=True)
        for s in seeds:
            with open(os.path.join(d, hashlib.sha1(s).hexdigest()), "wb") as f:
                f.write(s)
        print(f"{name}: {len(set(seeds))} seeds")


if __name__ == "__main__":
    main()
