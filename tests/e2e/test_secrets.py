"""No secret leaves the plugin: the fault matrix of the fake AWS run against
the plugin with known secrets in every place the plugin gets them from, and
every log line, answer body and error text scanned for any of them.

The secrets: the base access key, secret key and session token (from the
environment), the keys and session tokens AssumeRole issues for the member
accounts (the fake records them), the SOCKS password (a data source's
decrypted secure settings), the proxy client key (the host configuration's
PEM text, and the file the environment names), and the app client secret of
the host configuration. Each call carries the host configuration and the
data-source settings, as the host sends them.

A leak counts when any 16 characters of a secret, or of its percent-encoded
or base64 form, appear in the output; shorter material is not secret enough
to tell apart from ordinary text.
"""

import base64
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse

import grpc

import protos
from harness import PluginTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakeaws"))
from server import FakeAws  # noqa: E402

BASE = "111111111111"
MEMBER = "222222222222"
UNIT = "ou-a1b2-11111111"
ROLE = "NimbrelDiscovery"
KEY_ID = "AKIASCANBASEKEY7Q2W9"
SECRET = "Zk3q/7Yw1Xr+BASEsecret9Lm2Pq8Rt5Vx0Nc4Hj6"
SESSION_TOKEN = "IQoJb3JpZ2luX2VjEBASEsessionTOKEN+9f8e7d6c5b4a3/21Zyx"
SOCKS_PASSWORD = "socks-pass-4c1f9e27b8d05a63"
APP_CLIENT_SECRET = "app-client-secret-71e0b6a9d2c4f835"
MINIMUM = 16

# What every kind of fault looks like as a rule; a fault hits either the role
# assumption or every other operation.
FAULTS = [
    {"error": "AccessDenied"},
    {"error": "Throttling"},
    {"error": "InternalError"},
    {"error": "Malformed"},
    # The real answer with its end cut off: for AssumeRole, the issued
    # credentials are in the part that arrives.
    {"error": "Malformed", "bytes": -12},
    {"error": "Truncate"},
    {"error": "Truncate", "bytes": -12},
    {"error": "Disconnect"},
]
SERVICE_OPERATIONS = ["organizations:*", "amp:*", "es:*", "opensearch:*",
                      "opensearchserverless:*", "athena:*", "redshift:*",
                      "redshift-serverless:*", "iottwinmaker:*", "oam:*"]
TARGETS = {"assume role": ["sts:AssumeRole"], "service calls": SERVICE_OPERATIONS}

CALLS = [f"services/{s}/resources?regions=eu-west-1,us-east-2&accounts={BASE},{MEMBER}"
         for s in ("prometheus", "opensearch", "athena", "redshift", "twinmaker", "cloudwatch")
         ] + ["accounts"]


def scenario():
    everything = {
        "prometheus": [{"id": "ws-1", "alias": "one"}],
        "opensearch": [{"name": "logs"}],
        "opensearchServerless": [{"name": "vectors", "id": "col-vectors"}],
        "athena": {"catalogs": [{"name": "AwsDataCatalog", "databases": ["default"]}],
                   "workgroups": ["primary"]},
        "redshift": [{"id": "cluster-1"}],
        "redshiftServerless": [{"name": "adhoc"}],
        "twinmaker": [{"id": "factory", "tags": {"TwinMakerDashboardRole": "arn:aws:iam::1:role/D"}}],
        "oamSinks": [{"name": "sink"}],
    }
    return {
        "credentials": {"accessKeyId": KEY_ID, "secretAccessKey": SECRET,
                        "sessionToken": SESSION_TOKEN, "accountId": BASE},
        "organization": {"rootId": "r-a1b2", "accounts": [{"id": BASE, "name": "management"}],
                         "units": [{"id": UNIT, "name": "Production",
                                    "accounts": [{"id": MEMBER, "name": "prod"}]}]},
        "roles": {"*": [ROLE]},
        "accounts": {"*": {"regions": {"*": everything}}},
    }


def make_key_pair(folder):
    """A real EC key and self-signed certificate, as the proxy's client
    would use: (key PEM, certificate PEM, key file path)."""
    key_path = os.path.join(folder, "client.key")
    cert_path = os.path.join(folder, "client.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-keyout", key_path, "-out", cert_path,
                    "-days", "1", "-subj", "/CN=proxy-client"],
                   check=True, capture_output=True)
    with open(key_path) as f:
        key = f.read()
    with open(cert_path) as f:
        cert = f.read()
    return key, cert, key_path


def pem_material(pem):
    """The secret part of a PEM text: its base64 body."""
    return "".join(line for line in pem.splitlines() if line and not line.startswith("-----"))


def needles(secrets):
    """Every 16-character piece of every secret and of its encodings -> the
    secret's name."""
    found = {}
    for name, text in secrets.items():
        forms = {text, urllib.parse.quote(text, safe=""),
                 base64.b64encode(text.encode()).decode()}
        for form in forms:
            if len(form) < MINIMUM:
                raise AssertionError(f"secret {name} is too short to scan for")
            for i in range(len(form) - MINIMUM + 1):
                found[form[i:i + MINIMUM]] = name
    return found


def scan(haystacks, pieces):
    """(where, secret name, excerpt) for every text that holds a piece."""
    hits = []
    for where, text in haystacks:
        for i in range(len(text) - MINIMUM + 1):
            name = pieces.get(text[i:i + MINIMUM])
            if name is not None:
                hits.append((where, name, text[max(0, i - 80):i + 96]))
                break
    return hits


class SecretScanTest(PluginTestCase):

    def test_no_secret_in_logs_answers_or_errors(self):
        folder = tempfile.mkdtemp(prefix="nimbrel-secrets-", dir="/tmp")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder])
        key, cert, key_path = make_key_pair(folder)
        fake = FakeAws(scenario())
        fake.start()
        self.addCleanup(fake.stop)
        p = self.start(env={
            "AWS_ACCESS_KEY_ID": KEY_ID, "AWS_SECRET_ACCESS_KEY": SECRET,
            "AWS_SESSION_TOKEN": SESSION_TOKEN, "AWS_REGION": "eu-west-1",
            "AWS_ENDPOINT_URL": fake.url, "AWS_ORGANIZATIONAL_UNITS": UNIT,
            "AWS_ORG_ROLE_NAME": ROLE, "AWS_ACCOUNT_ID": BASE, "AWS_TRAVERSAL_FETCH": "1",
            # The proxy's settings as the environment gives them.
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED": "true",
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS": "127.0.0.1:1",
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY": key_path,
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT": os.path.join(folder, "client.crt"),
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT": os.path.join(folder, "client.crt"),
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME": "proxy.example",
            "HV_PLUGIN_APP_CLIENT_SECRET": APP_CLIENT_SECRET,
        })
        context = protos.backend.PluginContext(
            orgId=1, pluginId="nimbrel-app", userAgent="Halvern/10.4.0 (linux; amd64)",
            appInstanceSettings=protos.backend.AppInstanceSettings(
                jsonData=b"{}", decryptedSecureJsonData={"clientSecret": APP_CLIENT_SECRET}),
            dataSourceInstanceSettings=protos.backend.DataSourceInstanceSettings(
                id=7, uid="ds-7", name="prod", jsonData=json.dumps(
                    {"enableSecureSocksProxy": True, "secureSocksProxyUsername": "ds-7"}).encode(),
                decryptedSecureJsonData={"secureSocksProxyPassword": SOCKS_PASSWORD}))
        context.halvernConfig.update({
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED": "true",
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL": key,
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL": cert,
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS": cert,
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS": "127.0.0.1:1",
            "HV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME": "proxy.example",
            "HV_PLUGIN_APP_CLIENT_SECRET": APP_CLIENT_SECRET,
        })
        outputs = []  # (where, text)
        lock = threading.Lock()
        channel = p.channel  # read the announcement before the threads start

        def call(target, timeout):
            path, _, query = target.partition("?")
            req = protos.backend.CallResourceRequest(
                pluginContext=context, path=path, method="GET",
                url=f"/api/plugins/nimbrel-app/resources/{target}")
            stub = channel.unary_stream(
                "/pluginv2.Resource/CallResource",
                request_serializer=protos.backend.CallResourceRequest.SerializeToString,
                response_deserializer=protos.backend.CallResourceResponse.FromString)
            try:
                body = b"".join(m.body for m in stub(req, timeout=timeout)).decode()
                text = body
                if body.startswith("{"):
                    # Decoded too, in case an escape hides a piece.
                    text += "\n" + json.dumps(json.loads(body), ensure_ascii=False)
            except grpc.RpcError as e:
                body, text = None, f"{e.code()}: {e.details()}"
            with lock:
                outputs.append((f"{round_name}: {target}", text))
            return body

        def round_of_calls(timeout=60):
            threads = [threading.Thread(target=call, args=(c, timeout)) for c in CALLS]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

        round_name = "no faults"
        round_of_calls()
        for fault in FAULTS:
            for target, operations in TARGETS.items():
                round_name = f"{fault} on {target}"
                fake.set_rules(failures=[dict(fault, operation=op) for op in operations])
                round_of_calls()
        # Calls that give up while AWS stalls: the cancellation's errors.
        round_name = "stalls"
        fake.set_rules(latency=[{"operation": "*", "ms": 2000}])
        round_of_calls(timeout=1)
        fake.set_rules()
        self.assertEqual(p.shutdown(), 0)

        # The matrix did what it is for: every fault was answered, warnings
        # came back, roles were assumed.
        effects = {e.get("effect") for e in fake.requests}
        self.assertLessEqual({f["error"] for f in FAULTS}, effects)
        self.assertTrue(any("warnings" in text and "operation error" in text
                            for _, text in outputs))
        self.assertTrue(any("DEADLINE_EXCEEDED" in text for _, text in outputs))
        issued = fake.issued_credentials
        self.assertGreater(len(issued), 10)

        secrets = {"access key": KEY_ID, "secret key": SECRET, "session token": SESSION_TOKEN,
                   "SOCKS password": SOCKS_PASSWORD, "app client secret": APP_CLIENT_SECRET,
                   "proxy client key": pem_material(key)}
        for n, c in enumerate(issued):
            secrets[f"issued access key {n}"] = c["accessKeyId"]
            secrets[f"issued secret key {n}"] = c["secretAccessKey"]
            secrets[f"issued session token {n}"] = c["sessionToken"]
        haystacks = list(outputs)
        for n, line in enumerate(p.stderr_lines()):
            text = line.decode(errors="replace")
            try:
                text += "\n" + json.dumps(json.loads(text), ensure_ascii=False)
            except ValueError:
                pass
            haystacks.append((f"log line {n + 1}", text))
        haystacks.append(("standard output", bytes(p.stdout_rest).decode(errors="replace")))
        self.assertGreater(len(p.stderr_lines()), len(CALLS))
        pieces = needles(secrets)
        # The scan sees a secret cut out of its surroundings and encoded.
        planted = [("planted", "x" + SECRET[3:22] + "y"),
                   ("planted", urllib.parse.quote(issued[-1]["sessionToken"][40:80], safe="")),
                   ("planted", base64.b64encode(SOCKS_PASSWORD.encode()).decode())]
        self.assertEqual(3, len(scan(planted, pieces)))
        self.assertEqual([], scan(haystacks, pieces))


if __name__ == "__main__":
    unittest.main()
