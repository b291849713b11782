"""The resource API through the real protocol: the development data set, the
router's answers and the exact JSON bodies, as the host receives them."""

import concurrent.futures
import json
import unittest

import grpc

from harness import PluginTestCase

JSON_HEADERS = {"Content-Type": ["application/json"]}
TEXT_HEADERS = {"Content-Type": ["text/plain; charset=utf-8"],
                "X-Content-Type-Options": ["nosniff"]}
NOT_FOUND = b"404 page not found\n"
ACCOUNTS_WARNING = "Returned accounts are fake results for development purposes"
RESOURCES_WARNING = "Returned resources are fake results for development purposes"

SERVICES = [
    ("sitewise", "IoT SiteWise", "halvern-iot-sitewise-datasource", True),
    ("timestream", "Timestream", "halvern-timestream-datasource", True),
    ("xray", "X-Ray", "halvern-x-ray-datasource", True),
    ("cloudwatch", "CloudWatch", "cloudwatch", False),
    ("opensearch", "Amazon OpenSearch", "halvern-opensearch-datasource", False),
    ("prometheus", "Amazon Managed Service for Prometheus",
     "halvern-amazonprometheus-datasource", False),
    ("athena", "Athena", "halvern-athena-datasource", False),
    ("redshift", "Redshift", "halvern-redshift-datasource", False),
    ("twinmaker", "TwinMaker", "halvern-iot-twinmaker-datasource", False),
]

# id -> (name, arn, region, account, OpenSearch version)
DEV_RESOURCES = {
    "resource-1": ("Resource 1", "arn:aws:workspaces::805628774967:workspace/o-d9z7kohpyf/278723",
                   "us-east-2", "278723625599", "7.8"),
    "resource-2": ("Resource 2", "arn:aws:workspaces::749678056287:workspace/o-d9z7kohpyf/723278",
                   "eu-west-1", "418723625500", "OpenSearch_1.0"),
    "resource-3": ("", "arn:aws:workspaces::780567496287:workspace/o-d9z7kohpyf/232778",
                   "us-east-2", "278723625599", ""),
    "resource-4": ("Resource 4", "arn:aws:workspaces::749678056287:workspace/o-d9z7kohpyf/723278",
                   "eu-west-1", "418723625500", "7.0"),
    "resource-5": ("Resource 5", "arn:aws:workspaces::749678056287:workspace/o-d9z7kohpyf/723278",
                   "eu-west-1", "418723625500", "6.8"),
}


def s(text):
    return json.dumps(text, ensure_ascii=False)


def services_body():
    rows = [f'{{"id":{s(i)},"name":{s(n)},"plugin":{s(p)},"isFlat":{s(f)}}}'
            for i, n, p, f in SERVICES]
    return ("[" + ",".join(rows) + "]").encode()


def resource_text(rid, endpoint):
    name, arn, region, account, version = DEV_RESOURCES[rid]
    out = f'{{"id":{s(rid)},'
    if name:
        out += f'"name":{s(name)},'
    out += (f'"endpoint":{s(endpoint)},"arn":{s(arn)},"regionId":{s(region)},'
            f'"accountId":{s(account)},'
            '"athenaInfo":{"catalog":"","database":"","workgroup":""},'
            '"redshiftInfo":{"database":"","dbUser":"","serverless":false},'
            '"openSearchInfo":{"serverless":false')
    if version:
        out += f',"esVersion":{s(version)}'
    return out + '},"cloudwatchInfo":{"isMonitoring":false}}'


def resources_body(ids, endpoints):
    items = ",".join(resource_text(i, endpoints[i]) for i in ids)
    return f'{{"resources":[{items}],"warnings":[{s(RESOURCES_WARNING)}]}}'.encode()


def endpoints_of(response):
    return {r["id"]: r["endpoint"] for r in response.json()["resources"]}


class DevModeTest(PluginTestCase):
    """Development mode answers every route from the built-in data set."""

    def test_services(self):
        p = self.start(dev_mode=True)
        r = p.call_resource("services")
        self.assertEqual((r.code, r.headers, r.body), (200, JSON_HEADERS, services_body()))
        self.assertEqual(len(r.messages), 1)

    def test_config(self):
        cases = [
            ({}, b'{"orgRoleName":"","organizationalUnits":[],"workspaceAccountId":"",'
                 b'"singleAccount":true,"traversalFetch":false,"devMode":true}'),
            # Presence alone switches both flags; unit items are kept untrimmed.
            ({"AWS_ORGANIZATIONAL_UNITS": "ou-ab12-cdef3456,,ou-<&>,",
              "AWS_ORG_ROLE_NAME": "OrgRole", "AWS_ACCOUNT_ID": "123456789012",
              "AWS_TRAVERSAL_FETCH": "false", "DEV_MODE": ""},
             b'{"orgRoleName":"OrgRole","organizationalUnits":["ou-ab12-cdef3456","",'
             b'"ou-\\u003c\\u0026\\u003e",""],"workspaceAccountId":"123456789012",'
             b'"singleAccount":false,"traversalFetch":true,"devMode":true}'),
        ]
        for env, body in cases:
            with self.subTest(env=env):
                p = self.start(dev_mode=True, env=env)
                r = p.call_resource("config")
                self.assertEqual((r.code, r.headers, r.body), (200, JSON_HEADERS, body))

    def test_accounts(self):
        p = self.start(dev_mode=True)
        r = p.call_resource("accounts")
        self.assertEqual((r.code, r.headers), (200, JSON_HEADERS))
        doc = r.json()
        self.assertEqual(doc["warnings"], [ACCOUNTS_WARNING])
        self.assertEqual(
            [(a["arn"], a["id"], a["name"], a["status"], a["isMonitoring"])
             for a in doc["accounts"]],
            [("arn:aws:organizations::805628774967:account/o-d9z7kohpyf/278723625599",
              "278723625599", "Halvern Admin", "ACTIVE", False),
             ("arn:aws:organizations::805628774967:account/o-d9z7kohpyf/418723625500",
              "418723625500", "Halvern Dev", "ACTIVE", False)])
        for a in doc["accounts"]:
            self.assertEqual(list(a), ["arn", "email", "id", "name", "status", "isMonitoring"])
            self.assertIn("@", a["email"])
        # The exact bytes: compact, in field order, nothing after the last brace.
        self.assertEqual(r.body, json.dumps(doc, separators=(",", ":"),
                                            ensure_ascii=False).encode())

    def test_regions_any_service(self):
        p = self.start(dev_mode=True)
        for service in ("prometheus", "anything"):
            with self.subTest(service=service):
                r = p.call_resource("regions", f"service={service}")
                self.assertEqual((r.code, r.headers), (200, JSON_HEADERS))
                doc = r.json()
                self.assertEqual([(x["id"], x["name"]) for x in doc["regions"]],
                                 [("eu-west-1", "Europe (Ireland)"),
                                  ("us-east-2", "US East (Ohio)")])
                self.assertEqual([list(x) for x in doc["regions"]],
                                 [["id", "name", "endpoint"]] * 2)
                self.assertEqual(doc["warnings"], [ACCOUNTS_WARNING])
                self.assertEqual(r.body, json.dumps(doc, separators=(",", ":")).encode())

    def test_resources_filtering(self):
        p = self.start(dev_mode=True)
        everything = p.call_resource(
            "services/prometheus/resources",
            "regions=eu-west-1,us-east-2&accounts=278723625599,418723625500")
        endpoints = endpoints_of(everything)
        self.assertEqual(everything.body, resources_body(sorted(DEV_RESOURCES), endpoints))
        hosts = set()
        for rid, endpoint in endpoints.items():
            self.assertTrue(endpoint.startswith("https://"), endpoint)
            host, _, path = endpoint[len("https://"):].partition("/")
            self.assertEqual(path, f"workspaces/{rid}/")
            hosts.add(host)
        self.assertEqual(len(hosts), 1, hosts)

        cases = [
            ("regions=eu-west-1&accounts=418723625500",
             ["resource-2", "resource-4", "resource-5"]),
            ("regions=eu-west-1,eu-west-1&accounts=418723625500",
             ["resource-2", "resource-2", "resource-4", "resource-4", "resource-5",
              "resource-5"]),
            ("regions=us-east-2&accounts=278723625599", ["resource-1", "resource-3"]),
            # Empty items are kept and match nothing.
            ("regions=eu-west-1,,us-east-2&accounts=418723625500,,278723625599",
             ["resource-1", "resource-2", "resource-3", "resource-4", "resource-5"]),
            ("regions=eu-west-1&accounts=", []),
            ("regions=,&accounts=,", []),
            # Comparison is exact.
            ("regions=eu-west-1&accounts=41872362550", []),
            # Only the first value of a repeated key counts.
            ("regions=eu-west-1&regions=us-east-2&accounts=418723625500",
             ["resource-2", "resource-4", "resource-5"]),
            # ";" separates pairs too.
            ("regions=us-east-2;accounts=278723625599", ["resource-1", "resource-3"]),
        ]
        for service in ("prometheus", "xray", "nosuchservice"):
            for query, ids in cases:
                with self.subTest(service=service, query=query):
                    r = p.call_resource(f"services/{service}/resources", query)
                    self.assertEqual((r.code, r.headers, r.body),
                                     (200, JSON_HEADERS, resources_body(ids, endpoints)))

    def test_concurrent_calls(self):
        # Calls run at once on the plugin's side; each must get its own answer.
        p = self.start(dev_mode=True)
        endpoints = endpoints_of(p.call_resource(
            "services/prometheus/resources",
            "regions=eu-west-1,us-east-2&accounts=278723625599,418723625500"))
        expected = {
            ("services", None): services_body(),
            ("services/athena/resources", "regions=eu-west-1&accounts=418723625500"):
                resources_body(["resource-2", "resource-4", "resource-5"], endpoints),
            ("services/twinmaker/resources", "regions=us-east-2&accounts=278723625599"):
                resources_body(["resource-1", "resource-3"], endpoints),
        }
        work = list(expected) * 100

        def one(key):
            r = p.call_resource(*key)
            return key, r.code, r.body

        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            for key, code, body in pool.map(one, work):
                self.assertEqual((code, body), (200, expected[key]), key)

    def test_empty_match_exact_body(self):
        p = self.start(dev_mode=True)
        r = p.call_resource("services/opensearch/resources", "regions=ap-south-1&accounts=1")
        self.assertEqual(
            r.body, b'{"resources":[],"warnings":["Returned resources are fake results for '
                    b'development purposes"]}')


class RealClientsTest(PluginTestCase):
    """Without development mode, answers that need no AWS call."""

    ENV = {
        "AWS_REGION": "us-east-1",
        "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
        "AWS_SECRET_ACCESS_KEY": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
        # Anything that does reach out goes nowhere.
        "AWS_ENDPOINT_URL": "http://127.0.0.1:9",
    }

    def test_config_and_flat_service(self):
        p = self.start(env=self.ENV)
        cases = [
            ("config", None,
             b'{"orgRoleName":"","organizationalUnits":[],"workspaceAccountId":"",'
             b'"singleAccount":true,"traversalFetch":false,"devMode":false}'),
            ("services/xray/resources", "regions=eu-west-1&accounts=",
             b'{"resources":null,"warnings":null}'),
            ("services", None, services_body()),
        ]
        for path, query, body in cases:
            with self.subTest(path=path):
                r = p.call_resource(path, query)
                self.assertEqual((r.code, r.headers, r.body), (200, JSON_HEADERS, body))
        messages = [rec["@message"] for rec in p.log_records()]
        self.assertNotIn("AWS SDK not used - using fake data instead...", messages)


class RouterTest(PluginTestCase):
    """The router's answers and the adapter's request building, as the host
    sees them. Every case is one call on the same plugin."""

    RESOURCES_EU = ["resource-2", "resource-4", "resource-5"]

    def test_routes(self):
        p = self.start(dev_mode=True)
        endpoints = endpoints_of(p.call_resource(
            "services/prometheus/resources",
            "regions=eu-west-1,us-east-2&accounts=278723625599,418723625500"))
        ok_empty = resources_body([], endpoints)
        # (method, path, query or None, url override or None, code, headers, body)
        cases = [
            ("GET", "regions", None, None, 404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "regions", "service=Prometheus", None, 404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "regions", "service=", None, 404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "regions", "other=1", None, 404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "services/prometheus/resources", "regions=eu-west-1", None,
             404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "services/prometheus/resources", "regions=eu-west-1&accounts=", None,
             200, JSON_HEADERS, ok_empty),
            ("GET", "services/prometheus/resources", "regions=EU-west-1&accounts=", None,
             404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "services/prometheus/resources", "regions=eu-west-1&accounts=abc", None,
             404, TEXT_HEADERS, NOT_FOUND),
            # A pair that does not decode is skipped, so accounts is missing.
            ("GET", "services/prometheus/resources", "regions=eu-west-1&accounts=%zz", None,
             404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "services/prometheus/resources", "regions=eu%2dwest-1&accounts=", None,
             200, JSON_HEADERS, ok_empty),
            ("GET", "services/Prometheus/resources", "regions=eu-west-1&accounts=", None,
             404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "services/prom%65theus/resources", "regions=eu-west-1&accounts=", None,
             200, JSON_HEADERS, ok_empty),
            ("POST", "accounts", None, None, 405, {}, b""),
            ("get", "accounts", None, None, 405, {}, b""),
            ("HEAD", "accounts", None, None, 405, {}, b""),
            ("POST", "regions", None, None, 404, TEXT_HEADERS, NOT_FOUND),
            ("POST", "regions", "service=prometheus", None, 405, {}, b""),
            ("GET", "accounts/", None, None, 404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "nothing", None, None, 404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "", None, None, 404, TEXT_HEADERS, NOT_FOUND),
            ("GET", "/x/../accounts", None, None, 301, {"Location": ["/accounts"]}, b""),
            ("GET", "/x/../accounts", "a=1", None, 301, {"Location": ["/accounts?a=1"]}, b""),
            ("GET", "/accounts/.", None, None, 301, {"Location": ["/accounts"]}, b""),
            ("GET", "services//prometheus/resources", "regions=eu-west-1&accounts=", None,
             301, {"Location": ["/services/prometheus/resources?regions=eu-west-1&accounts="]},
             b""),
            # An empty method is served as GET.
            ("", "services", None, None, 200, JSON_HEADERS, services_body()),
            # Only the path field names the route; the URL gives only its query.
            ("GET", "regions", None, "/some/prefix/regions?service=prometheus#frag",
             200, JSON_HEADERS, None),
            ("GET", "/accounts", None, "/elsewhere/services", 200, JSON_HEADERS, None),
        ]
        for method, path, query, url, code, headers, body in cases:
            with self.subTest(method=method, path=path, query=query, url=url):
                r = p.call_resource(path, query, method=method, url=url)
                self.assertEqual((r.code, r.headers), (code, headers))
                if body is not None:
                    self.assertEqual(r.body, body)
                self.assertEqual(len(r.messages), 1)
                if code == 200:
                    self.assertFalse(r.body.endswith(b"\n"))

    def test_unparsable_path_fails_the_call(self):
        p = self.start(dev_mode=True)
        with self.assertRaises(grpc.RpcError) as ctx:
            p.call_resource("acc%zzounts")
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNKNOWN)
        # The same text in the URL's query passes through undecoded.
        r = p.call_resource("accounts", url="/accounts?x=%zz")
        self.assertEqual(r.code, 200)

    def test_request_headers_and_body_are_accepted(self):
        p = self.start(dev_mode=True)
        r = p.call_resource("services", headers={"X-Empty": [], "Accept": ["a", "b"]},
                            body=b'{"ignored":true}')
        self.assertEqual((r.code, r.body), (200, services_body()))

    def test_unknown_services_and_methods(self):
        p = self.start(dev_mode=True)
        cases = [
            ("/pluginv2.Stream/RunStream", "unknown service pluginv2.Stream"),
            ("/pluginv2.Data/QueryData", "unknown service pluginv2.Data"),
            ("/pluginv2.Resource/Nope", "unknown method Nope for service pluginv2.Resource"),
        ]
        for method, message in cases:
            with self.subTest(method=method):
                with self.assertRaises(grpc.RpcError) as ctx:
                    p.unary(method, b"")
                self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
                self.assertEqual(ctx.exception.details(), message)


if __name__ == "__main__":
    unittest.main()
