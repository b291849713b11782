"""Self-tests of the fake AWS server, driven by real botocore clients.

botocore is an independent AWS client: if it can talk to the fake, signs
requests the fake accepts and parses its answers (and its errors) into the
expected values and error codes, the fake speaks each protocol as AWS does.
"""

import copy
import datetime
import http.client
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import botocore.session
from botocore import UNSIGNED
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.exceptions import ClientError, ConnectionClosedError
from botocore.parsers import ResponseParserError
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sigv4  # noqa: E402
from server import FakeAws  # noqa: E402

BASE = {"accessKeyId": "AKIAFAKEBASE0000001", "secretAccessKey": "base/secret/0000000000000000",
        "accountId": "111111111111", "userName": "discovery"}
ROLE = "Discovery"
MEMBER = "300000000001"


def _accounts(prefix, n):
    return [{"id": f"{prefix}{i:03d}", "name": f"acct-{i}", "email": f"a{i}@example.com"}
            for i in range(1, n + 1)]


SCENARIO = {
    "credentials": BASE,
    "organization": {
        "rootId": "r-root1",
        "accounts": [{"id": "111111111111", "name": "management", "email": "m@example.com"}],
        "units": [
            {"id": "ou-root-aaaaaaaa", "name": "Big", "accounts": _accounts("200000000", 25)},
            {"id": "ou-root-bbbbbbbb", "name": "Tree",
             "accounts": [{"id": MEMBER, "name": "tree-top", "email": "t@example.com"}],
             "units": [{"id": "ou-root-cccccccc", "name": "Child",
                        "accounts": [{"id": "300000000002", "name": "child",
                                      "email": "c@example.com"}],
                        "units": [{"id": "ou-root-dddddddd", "name": "Grandchild",
                                   "accounts": [{"id": "300000000003", "name": "grandchild",
                                                 "email": "g@example.com"}]}]}]},
        ],
    },
    "roles": {"*": [ROLE], "300000000003": []},
    "accounts": {
        "111111111111": {"regions": {
            "eu-west-1": {"prometheus": [{"id": "ws-a", "alias": "alpha"}, {"id": "ws-b"}]},
            "ap-south-1": {"prometheus": [{"id": f"ws-{i:04d}"} for i in range(1200)]},
        }},
        MEMBER: {"regions": {"eu-west-1": {
            "prometheus": [{"id": "ws-member", "alias": "member",
                            "endpoint": "https://example.com/ws-member/"}],
            "opensearch": [
                {"name": "logs", "engineVersion": "OpenSearch_2.11",
                 "endpoint": "search-logs.eu-west-1.es.amazonaws.com"},
                {"name": "legacy", "engineVersion": "7.10",
                 "endpoints": {"vpc": "vpc-legacy.eu-west-1.es.amazonaws.com"}},
                {"name": "bare", "engineVersion": None},
            ],
            "opensearchServerless": [{"name": "vectors", "id": "col-vectors"},
                                     {"name": "events", "id": "col-events"}],
            "athena": {"catalogs": [{"name": "AwsDataCatalog", "databases": ["default", "sales"]},
                                    {"name": "lake", "type": "LAMBDA", "databases": []}],
                       "workgroups": ["primary", {"name": "analysts", "state": "DISABLED"}]},
            "redshift": [{"id": f"cluster-{i:02d}", "dbName": "dev", "masterUsername": "admin"}
                         for i in range(25)],
            "redshiftServerless": [{"name": "adhoc"}],
            "twinmaker": [
                {"id": "factory", "description": "Factory",
                 "tags": {"TwinMakerDashboardRole": "arn:aws:iam::300000000001:role/Dash",
                          "team": "ops", "env": "prod"}},
                {"id": "nodesc", "description": None},
            ],
            "oamSinks": [{"name": "s1"}, {"name": "s2"}, {"name": "s3"}],
        }}},
        "*": {"regions": {"*": {"prometheus": [{"id": "ws-default"}]}}},
    },
    "pageSizes": {
        "organizations:ListAccountsForParent": 10,
        "redshift:DescribeClusters": 20,
        "iottwinmaker:ListTagsForResource": 2,
        "oam:ListSinks": 1,
        "athena:ListDatabases": 1,
    },
}

_SESSION = botocore.session.get_session()


def with_changes(**changes):
    scenario = copy.deepcopy(SCENARIO)
    scenario.update(copy.deepcopy(changes))
    return scenario


class FakeTestCase(unittest.TestCase):
    """Starts one fake per test class from the class's SCENARIO."""

    SCENARIO = SCENARIO

    @classmethod
    def setUpClass(cls):
        cls.fake = FakeAws(cls.SCENARIO)
        cls.fake.start()

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self._clients = []

    def tearDown(self):
        for c in self._clients:
            c.close()

    def client(self, service, region="eu-west-1", creds=None, attempts=1, validate=True,
               fake=None):
        fake = fake or self.fake
        key, secret, token = creds or (BASE["accessKeyId"], BASE["secretAccessKey"], None)
        config = Config(retries={"mode": "standard", "total_max_attempts": attempts},
                        parameter_validation=validate, inject_host_prefix=False)
        client = _SESSION.create_client(service, region_name=region, endpoint_url=fake.url,
                                        aws_access_key_id=key, aws_secret_access_key=secret,
                                        aws_session_token=token, config=config)
        self._clients.append(client)
        return client

    def assume(self, account, role=ROLE, region="eu-west-1", duration=900, fake=None):
        out = self.client("sts", region, fake=fake).assume_role(
            RoleArn=f"arn:aws:iam::{account}:role/{role}", RoleSessionName="selftest-1",
            DurationSeconds=duration)
        c = out["Credentials"]
        return c["AccessKeyId"], c["SecretAccessKey"], c["SessionToken"]

    def calls(self, operation, fake=None):
        return [e for e in (fake or self.fake).requests if e["operation"] == operation]

    def assertClientError(self, code, status, fn, *args, **kwargs):
        with self.assertRaises(ClientError) as cm:
            fn(*args, **kwargs)
        err = cm.exception.response
        self.assertEqual(code, err["Error"]["Code"], err)
        self.assertEqual(status, err["ResponseMetadata"]["HTTPStatusCode"], err)
        return err

    def raw(self, method, path, service, region, body=b"", headers=None, creds=None,
            tamper=None):
        """Sends one request signed by botocore's signer; returns status, headers, body."""
        key, secret, token = creds or (BASE["accessKeyId"], BASE["secretAccessKey"], None)
        request = AWSRequest(method=method, url=self.fake.url + path, data=body,
                             headers=dict(headers or {}))
        SigV4Auth(Credentials(key, secret, token), service, region).add_auth(request)
        prepared = request.prepare()
        send_headers = dict(prepared.headers.items())
        send_body = prepared.body or b""
        if tamper:
            send_headers, send_body = tamper(send_headers, send_body)
        conn = http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=10)
        try:
            conn.request(method, path, body=send_body, headers=send_headers)
            resp = conn.getresponse()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
        finally:
            conn.close()


class OperationsTest(FakeTestCase):
    """Every operation answers from the scenario, in the member account it is asked in."""

    def test_every_operation(self):
        member = self.assume(MEMBER)
        factory_arn = "arn:aws:iottwinmaker:eu-west-1:300000000001:workspace/factory"
        cases = [
            # (service, method, kwargs, creds, region, check)
            ("organizations", "list_accounts_for_parent", {"ParentId": "ou-root-bbbbbbbb"},
             None, "us-east-1",
             lambda r: self.assertEqual(
                 [("300000000001", "tree-top", "t@example.com", "ACTIVE")],
                 [(a["Id"], a["Name"], a["Email"], a["Status"]) for a in r["Accounts"]])),
            ("organizations", "list_organizational_units_for_parent",
             {"ParentId": "ou-root-bbbbbbbb"}, None, "us-east-1",
             lambda r: self.assertEqual(["ou-root-cccccccc"],
                                        [u["Id"] for u in r["OrganizationalUnits"]])),
            ("amp", "list_workspaces", {"maxResults": 1000}, member, "eu-west-1",
             lambda r: self.assertEqual(["ws-member"],
                                        [w["workspaceId"] for w in r["workspaces"]])),
            ("amp", "describe_workspace", {"workspaceId": "ws-member"}, member, "eu-west-1",
             lambda r: self.assertEqual(
                 ("ws-member", "member", "https://example.com/ws-member/",
                  "arn:aws:aps:eu-west-1:300000000001:workspace/ws-member"),
                 (r["workspace"]["workspaceId"], r["workspace"]["alias"],
                  r["workspace"]["prometheusEndpoint"], r["workspace"]["arn"]))),
            ("es", "list_domain_names", {}, member, "eu-west-1",
             lambda r: self.assertEqual(["logs", "legacy", "bare"],
                                        [d["DomainName"] for d in r["DomainNames"]])),
            ("es", "describe_elasticsearch_domains", {"DomainNames": ["logs", "legacy", "bare"]},
             member, "eu-west-1",
             lambda r: self.assertEqual(
                 [("logs", "OpenSearch_2.11", "search-logs.eu-west-1.es.amazonaws.com", None),
                  ("legacy", "7.10", None, {"vpc": "vpc-legacy.eu-west-1.es.amazonaws.com"}),
                  ("bare", None, None, None)],
                 [(d["DomainName"], d.get("ElasticsearchVersion"), d.get("Endpoint"),
                   d.get("Endpoints")) for d in r["DomainStatusList"]])),
            ("opensearch", "list_domain_names", {"EngineType": "Elasticsearch"}, member,
             "eu-west-1",
             lambda r: self.assertEqual(["legacy", "bare"],
                                        [d["DomainName"] for d in r["DomainNames"]])),
            ("opensearch", "describe_domains", {"DomainNames": ["logs"]}, member, "eu-west-1",
             lambda r: self.assertEqual("OpenSearch_2.11",
                                        r["DomainStatusList"][0]["EngineVersion"])),
            ("opensearchserverless", "list_collections", {}, member, "eu-west-1",
             lambda r: self.assertEqual(["vectors", "events"],
                                        [c["name"] for c in r["collectionSummaries"]])),
            ("opensearchserverless", "batch_get_collection", {"names": ["events", "missing"]},
             member, "eu-west-1",
             lambda r: self.assertEqual(
                 ([("col-events", "events", "https://col-events.eu-west-1.aoss.amazonaws.com")],
                  ["missing"]),
                 ([(c["id"], c["name"], c["collectionEndpoint"]) for c in r["collectionDetails"]],
                  [e["name"] for e in r["collectionErrorDetails"]]))),
            ("athena", "list_data_catalogs", {}, member, "eu-west-1",
             lambda r: self.assertEqual(["AwsDataCatalog", "lake"],
                                        [c["CatalogName"] for c in r["DataCatalogsSummary"]])),
            ("athena", "list_databases", {"CatalogName": "lake"}, member, "eu-west-1",
             lambda r: self.assertEqual([], r["DatabaseList"])),
            ("athena", "list_work_groups", {}, member, "eu-west-1",
             lambda r: self.assertEqual([("primary", "ENABLED"), ("analysts", "DISABLED")],
                                        [(g["Name"], g["State"]) for g in r["WorkGroups"]])),
            ("redshift", "describe_clusters", {"ClusterIdentifier": "cluster-03"}, member,
             "eu-west-1",
             lambda r: self.assertEqual([("cluster-03", "dev", "admin")],
                                        [(c["ClusterIdentifier"], c["DBName"], c["MasterUsername"])
                                         for c in r["Clusters"]])),
            ("redshift-serverless", "list_workgroups", {}, member, "eu-west-1",
             lambda r: self.assertEqual(["adhoc"],
                                        [w["workgroupName"] for w in r["workgroups"]])),
            ("iottwinmaker", "list_workspaces", {}, member, "eu-west-1",
             lambda r: self.assertEqual(
                 [("factory", "Factory", factory_arn), ("nodesc", None,
                  "arn:aws:iottwinmaker:eu-west-1:300000000001:workspace/nodesc")],
                 [(w["workspaceId"], w.get("description"), w["arn"])
                  for w in r["workspaceSummaries"]])),
            ("iottwinmaker", "list_tags_for_resource",
             {"resourceARN": factory_arn, "maxResults": 10},
             member, "eu-west-1",
             lambda r: self.assertEqual("arn:aws:iam::300000000001:role/Dash",
                                        r["tags"]["TwinMakerDashboardRole"])),
            ("oam", "list_sinks", {"MaxResults": 10}, member, "eu-west-1",
             lambda r: self.assertEqual(["s1"], [s["Name"] for s in r["Items"]])),
            ("sts", "get_caller_identity", {}, member, "eu-west-1",
             lambda r: self.assertEqual(
                 ("300000000001", f"arn:aws:sts::300000000001:assumed-role/{ROLE}/selftest-1"),
                 (r["Account"], r["Arn"]))),
            ("sts", "get_caller_identity", {}, None, "eu-west-1",
             lambda r: self.assertEqual("111111111111", r["Account"])),
        ]
        for service, method, kwargs, creds, region, check in cases:
            with self.subTest(service=service, method=method):
                check(getattr(self.client(service, region, creds), method)(**kwargs))

    def test_resources_depend_on_account_and_region(self):
        member = self.assume(MEMBER)
        cases = [
            (None, "eu-west-1", ["ws-a", "ws-b"]),
            (member, "eu-west-1", ["ws-member"]),
            # Accounts and regions not named in the scenario fall back to "*".
            (self.assume("300000000002"), "us-west-2", ["ws-default"]),
            (None, "us-west-2", []),
        ]
        for creds, region, want in cases:
            with self.subTest(region=region, want=want):
                got = self.client("amp", region, creds).list_workspaces()["workspaces"]
                self.assertEqual(want, [w["workspaceId"] for w in got])

    def test_request_log_names_service_operation_region_account(self):
        self.fake.clear_requests()
        member = self.assume(MEMBER, region="eu-central-1")
        self.client("athena", "eu-central-1", member).list_work_groups()
        entries = self.fake.requests
        self.assertEqual(
            [("sts", "AssumeRole", "eu-central-1", "111111111111", BASE["accessKeyId"], 200),
             ("athena", "ListWorkGroups", "eu-central-1", MEMBER, member[0], 200)],
            [(e["service"], e["operation"], e["region"], e["account"], e["accessKeyId"],
              e["status"]) for e in entries])
        self.assertEqual(
            (f"arn:aws:iam::{MEMBER}:role/{ROLE}", "selftest-1", 900),
            (entries[0]["roleArn"], entries[0]["roleSessionName"], entries[0]["durationSeconds"]))

    def test_not_found_errors(self):
        member = self.assume(MEMBER)
        cases = [
            ("amp", "describe_workspace", {"workspaceId": "nope"}, "ResourceNotFoundException",
             404),
            ("organizations", "list_accounts_for_parent", {"ParentId": "ou-root-zzzzzzzz"},
             "ParentNotFoundException", 400),
            ("redshift", "describe_clusters", {"ClusterIdentifier": "nope"}, "ClusterNotFound",
             404),
            ("iottwinmaker", "list_tags_for_resource",
             {"resourceARN": "arn:aws:iottwinmaker:eu-west-1:300000000001:workspace/nope"},
             "ResourceNotFoundException", 404),
            ("athena", "list_databases", {"CatalogName": "nope"}, "MetadataException", 400),
        ]
        for service, method, kwargs, code, status in cases:
            with self.subTest(service=service, method=method):
                creds = None if service == "organizations" else member
                self.assertClientError(code, status,
                                       getattr(self.client(service, "us-east-1" if creds is None
                                                           else "eu-west-1", creds), method),
                                       **kwargs)

    def test_organizations_only_answers_the_management_account(self):
        member = self.assume(MEMBER)
        self.assertClientError("AccessDeniedException", 400,
                               self.client("organizations", "us-east-1", member)
                               .list_accounts_for_parent, ParentId="r-root1")


class PagingTest(FakeTestCase):
    """Listings are cut into pages and continued with each API's own token member."""

    SCENARIO = with_changes(pageSizes={**SCENARIO["pageSizes"], "oam:ListSinks": [0, 2]})

    def test_paginators_collect_every_item_in_order(self):
        member = self.assume(MEMBER)
        cases = [
            # (service, operation, kwargs, creds, region, result path, expected, pages)
            ("organizations", "list_accounts_for_parent", {"ParentId": "ou-root-aaaaaaaa"},
             None, "us-east-1", lambda p: [a["Id"] for a in p["Accounts"]],
             [f"200000000{i:03d}" for i in range(1, 26)], 3),
            ("redshift", "describe_clusters", {}, member, "eu-west-1",
             lambda p: [c["ClusterIdentifier"] for c in p["Clusters"]],
             [f"cluster-{i:02d}" for i in range(25)], 2),
            ("oam", "list_sinks", {}, member, "eu-west-1",
             lambda p: [s["Name"] for s in p["Items"]], ["s1", "s2", "s3"], 3),
            ("athena", "list_databases", {"CatalogName": "AwsDataCatalog"}, member, "eu-west-1",
             lambda p: [d["Name"] for d in p["DatabaseList"]], ["default", "sales"], 2),
        ]
        for service, op, kwargs, creds, region, extract, want, pages in cases:
            with self.subTest(op=op):
                self.fake.clear_requests()
                paginator = self.client(service, region, creds).get_paginator(op)
                got = []
                for page in paginator.paginate(**kwargs):
                    got.extend(extract(page))
                self.assertEqual(want, got)
                self.assertEqual(pages, len(self.fake.requests))

    def test_page_layout_with_an_empty_first_page(self):
        c = self.client("oam", creds=self.assume(MEMBER))
        first = c.list_sinks()
        self.assertEqual([], first["Items"])
        second = c.list_sinks(NextToken=first["NextToken"])
        self.assertEqual(["s1", "s2"], [s["Name"] for s in second["Items"]])
        # A request limit below the configured size still bounds the page.
        capped = c.list_sinks(NextToken=first["NextToken"], MaxResults=1)
        self.assertEqual(["s1"], [s["Name"] for s in capped["Items"]])

    def test_max_results_bounds_the_page(self):
        self.fake.clear_requests()
        c = self.client("amp", "ap-south-1")
        first = c.list_workspaces(maxResults=1000)
        second = c.list_workspaces(maxResults=1000, nextToken=first["nextToken"])
        self.assertEqual((1000, 200), (len(first["workspaces"]), len(second["workspaces"])))
        self.assertNotIn("nextToken", second)
        self.assertEqual("ws-1000", second["workspaces"][0]["workspaceId"])
        self.assertEqual([1000, 1000], [e["params"]["maxResults"] for e in self.fake.requests])

    def test_tags_map_is_paged(self):
        member = self.assume(MEMBER)
        c = self.client("iottwinmaker", creds=member)
        arn = "arn:aws:iottwinmaker:eu-west-1:300000000001:workspace/factory"
        first = c.list_tags_for_resource(resourceARN=arn)
        second = c.list_tags_for_resource(resourceARN=arn, nextToken=first["nextToken"])
        self.assertEqual(2, len(first["tags"]))
        self.assertNotIn("nextToken", second)
        self.assertEqual({"TwinMakerDashboardRole", "team", "env"},
                         set(first["tags"]) | set(second["tags"]))

    def test_bad_tokens_are_rejected(self):
        c = self.client("organizations", "us-east-1")
        token = c.list_accounts_for_parent(ParentId="ou-root-aaaaaaaa")["NextToken"]
        cases = [
            ("garbage", "ou-root-aaaaaaaa"),
            # A token is bound to the listing it came from.
            (token, "ou-root-bbbbbbbb"),
        ]
        for bad, parent in cases:
            with self.subTest(parent=parent):
                self.assertClientError("InvalidInputException", 400, c.list_accounts_for_parent,
                                       ParentId=parent, NextToken=bad)
        self.assertClientError("ValidationException", 400,
                               self.client("amp").list_workspaces, nextToken="garbage")


class InjectedFailuresTest(FakeTestCase):
    """Failures from the scenario reach botocore as the AWS errors they imitate."""

    def run_with(self, failures, call, attempts=1):
        fake = FakeAws(with_changes(failures=failures))
        fake.start()
        try:
            return fake, call(fake, attempts)
        finally:
            fake.stop()

    def test_error_kinds_per_protocol(self):
        cases = [
            # (rule error, service, method, kwargs, region, code, status)
            ("AccessDenied", "amp", "list_workspaces", {}, "eu-west-1",
             "AccessDeniedException", 403),
            ("AccessDenied", "athena", "list_work_groups", {}, "eu-west-1",
             "AccessDeniedException", 403),
            ("AccessDenied", "redshift", "describe_clusters", {}, "eu-west-1", "AccessDenied", 403),
            ("AccessDenied", "sts", "get_caller_identity", {}, "eu-west-1", "AccessDenied", 403),
            ("Throttling", "amp", "list_workspaces", {}, "eu-west-1", "ThrottlingException", 429),
            ("Throttling", "organizations", "list_accounts_for_parent",
             {"ParentId": "r-root1"}, "us-east-1", "TooManyRequestsException", 400),
            ("Throttling", "redshift", "describe_clusters", {}, "eu-west-1", "Throttling", 400),
            ("InternalError", "oam", "list_sinks", {}, "eu-west-1", "InternalFailure", 500),
            ("InternalError", "iottwinmaker", "list_workspaces", {}, "eu-west-1",
             "InternalServerException", 500),
            ("InternalError", "sts", "get_caller_identity", {}, "eu-west-1", "InternalFailure",
             500),
            ("SomeOtherFault", "opensearchserverless", "list_collections", {}, "eu-west-1",
             "SomeOtherFault", 400),
        ]
        for kind, service, method, kwargs, region, code, status in cases:
            with self.subTest(kind=kind, service=service):
                def call(fake, attempts):
                    return self.assertClientError(
                        code, status,
                        getattr(self.client(service, region, fake=fake), method), **kwargs)
                self.run_with([{"operation": "*", "error": kind}], call)

    def test_throttling_n_times_then_success(self):
        def call(fake, attempts):
            out = self.client("amp", attempts=attempts, fake=fake).list_workspaces()
            return out, [e["status"] for e in fake.requests]

        fake, (out, statuses) = self.run_with(
            [{"operation": "amp:ListWorkspaces", "error": "Throttling", "times": 2}], call, 3)
        self.assertEqual(["ws-a", "ws-b"], [w["workspaceId"] for w in out["workspaces"]])
        self.assertEqual([429, 429, 200], statuses)

    def test_throttling_always(self):
        def call(fake, attempts):
            self.assertClientError("ThrottlingException", 429,
                                   self.client("amp", attempts=attempts, fake=fake).list_workspaces)
            return len(fake.requests)

        _, count = self.run_with([{"operation": "ListWorkspaces", "error": "Throttling"}], call, 3)
        self.assertEqual(3, count)

    def test_rules_match_region_account_page_and_params(self):
        rules = [
            {"operation": "amp:ListWorkspaces", "region": "us-east-2", "error": "AccessDenied"},
            {"operation": "organizations:ListAccountsForParent", "page": 2,
             "error": "AccessDenied"},
            {"operation": "athena:ListDatabases", "params": {"CatalogName": "lake"},
             "account": MEMBER, "error": "AccessDenied"},
        ]

        def call(fake, attempts):
            amp = self.client("amp", "us-east-2", fake=fake)
            self.assertClientError("AccessDeniedException", 403, amp.list_workspaces)
            self.client("amp", "eu-west-1", fake=fake).list_workspaces()
            org = self.client("organizations", "us-east-1", fake=fake)
            first = org.list_accounts_for_parent(ParentId="ou-root-aaaaaaaa")
            self.assertClientError("AccessDeniedException", 403, org.list_accounts_for_parent,
                                   ParentId="ou-root-aaaaaaaa", NextToken=first["NextToken"])
            member = self.assume(MEMBER, fake=fake)
            athena = self.client("athena", creds=member, fake=fake)
            athena.list_databases(CatalogName="AwsDataCatalog")
            self.assertClientError("AccessDeniedException", 403, athena.list_databases,
                                   CatalogName="lake")
            return [e.get("injected", False) for e in fake.requests]

        _, injected = self.run_with(rules, call)
        self.assertEqual([True, False, False, True, False, False, True], injected)

    def test_malformed_bodies(self):
        fake = FakeAws(with_changes(failures=[{"operation": "*", "error": "Malformed"}]))
        fake.start()
        try:
            self.fake, saved = fake, self.fake
            cases = [
                ("json", "POST", "/", "athena", b"{}",
                 {"X-Amz-Target": "AmazonAthena.ListWorkGroups",
                  "Content-Type": "application/x-amz-json-1.1"}, json.loads),
                ("rest-json", "GET", "/workspaces", "aps", b"", {}, json.loads),
                ("query", "POST", "/", "redshift", b"Action=DescribeClusters&Version=2012-12-01",
                 {"Content-Type": "application/x-www-form-urlencoded"}, ElementTree.fromstring),
            ]
            for name, method, path, service, body, headers, parse in cases:
                with self.subTest(name):
                    status, _, answer = self.raw(method, path, service, "eu-west-1", body,
                                                 headers)
                    self.assertEqual(200, status)
                    with self.assertRaises(Exception):
                        parse(answer)
            # botocore's XML parser refuses it; its JSON parser is lenient.
            with self.assertRaises(ResponseParserError):
                self.client("redshift", fake=fake).describe_clusters()
        finally:
            self.fake = saved
            fake.stop()


    def test_disconnect_without_answer(self):
        def call(fake, attempts):
            with self.assertRaises(ConnectionClosedError):
                self.client("amp", attempts=attempts, fake=fake).list_workspaces()
            return [e["status"] for e in fake.requests]

        _, statuses = self.run_with([{"operation": "*", "error": "Disconnect"}], call, 2)
        self.assertEqual([None, None], statuses)

    def raw_answer(self, fake, service, body, headers):
        """Sends one signed POST and reads what comes back until the server
        closes or the promised body is complete: (status, Content-Length,
        body bytes)."""
        key, secret = BASE["accessKeyId"], BASE["secretAccessKey"]
        request = AWSRequest(method="POST", url=fake.url + "/", data=body, headers=headers)
        SigV4Auth(Credentials(key, secret), service, "eu-west-1").add_auth(request)
        prepared = request.prepare()
        conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
        try:
            conn.request("POST", "/", body=prepared.body, headers=dict(prepared.headers))
            resp = conn.getresponse()
            length = int(resp.getheader("Content-Length"))
            try:
                got = resp.read()
            except http.client.IncompleteRead as cut:
                got = cut.partial
            return resp.status, length, got
        finally:
            conn.close()

    def test_answers_cut_short(self):
        assume = (b"Action=AssumeRole&Version=2011-06-15&RoleSessionName=cut&DurationSeconds=900"
                  b"&RoleArn=arn%3Aaws%3Aiam%3A%3A" + MEMBER.encode() + b"%3Arole%2F" +
                  ROLE.encode())
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        cases = [
            # (rule, status, body is complete by its Content-Length, kept bytes)
            ({"error": "Truncate"}, 200, False, lambda n: n // 2),
            ({"error": "Truncate", "bytes": 10}, 200, False, lambda n: 10),
            ({"error": "Malformed", "bytes": -20}, 200, True, lambda n: n),
            ({"error": "Malformed", "bytes": 30, "status": 500}, 500, True, lambda n: 30),
        ]
        with FakeAws(SCENARIO) as whole:
            _, full_length, full = self.raw_answer(whole, "sts", assume, form)
        for rule, status, complete, kept in cases:
            with self.subTest(rule=rule):
                with FakeAws(with_changes(failures=[dict(rule, operation="AssumeRole")])) as fake:
                    got_status, length, got = self.raw_answer(fake, "sts", assume, form)
                    self.assertEqual(status, got_status)
                    if complete:
                        self.assertEqual(length, len(got))
                    else:
                        self.assertEqual(full_length, length)
                    self.assertEqual(kept(length), len(got))
                    # The answer the operation gives, cut: the credentials were
                    # issued, and a long enough part carries their secret.
                    self.assertEqual(full[:10], got[:10])
                    self.assertEqual(fake.requests[0]["effect"], rule["error"])
                    issued = fake.issued_credentials
                    self.assertEqual(1, len(issued))
                    self.assertEqual(len(got) > 400,
                                     issued[0]["secretAccessKey"].encode() in got)

    def test_rules_that_fire_at_random(self):
        def run(seed, probability):
            fake = FakeAws(with_changes(seed=seed, failures=[
                {"operation": "GetCallerIdentity", "error": "Throttling",
                 "probability": probability}]))
            fake.start()
            try:
                sts = self.client("sts", fake=fake)
                outcome = []
                for _ in range(100):
                    try:
                        sts.get_caller_identity()
                        outcome.append(False)
                    except ClientError:
                        outcome.append(True)
                self.assertEqual(outcome, [e.get("injected", False) for e in fake.requests])
                return outcome
            finally:
                fake.stop()

        first = run(7, 0.3)
        # Reproducible from the seed, different under another one.
        self.assertEqual(first, run(7, 0.3))
        self.assertNotEqual(first, run(8, 0.3))
        self.assertTrue(15 <= sum(first) <= 45, sum(first))
        self.assertEqual(0, sum(run(7, 0)))
        self.assertEqual(100, sum(run(7, 1)))

    def test_random_stalls_and_replaced_rules(self):
        fake = FakeAws(with_changes(seed=3, latency=[
            {"operation": "GetCallerIdentity", "ms": 50, "probability": 0.5}]))
        fake.start()
        try:
            sts = self.client("sts", fake=fake)
            for _ in range(20):
                sts.get_caller_identity()
            delays = [e.get("delayMs") for e in fake.requests]
            self.assertTrue(set(delays) == {None, 50}, delays)
            fake.set_rules(failures=[{"operation": "GetCallerIdentity", "error": "AccessDenied"}])
            fake.clear_requests()
            self.assertClientError("AccessDenied", 403, sts.get_caller_identity)
            self.assertEqual([(None, "AccessDenied")],
                             [(e.get("delayMs"), e["effect"]) for e in fake.requests])
        finally:
            fake.stop()


class LatencyTest(FakeTestCase):
    SCENARIO = with_changes(latencyMs=100)

    def test_hundreds_of_concurrent_slow_calls(self):
        # The benchmark setting: every call answers after 100 ms, and many
        # calls are in flight at once.
        self.fake.clear_requests()
        count = 300
        results = []
        lock = threading.Lock()
        barrier = threading.Barrier(count)
        key, secret = BASE["accessKeyId"], BASE["secretAccessKey"]

        def one(i):
            try:
                request = AWSRequest(method="POST", url=self.fake.url + "/",
                                     data=b"Action=GetCallerIdentity&Version=2011-06-15",
                                     headers={"Content-Type":
                                              "application/x-www-form-urlencoded; charset=utf-8"})
                SigV4Auth(Credentials(key, secret), "sts", "eu-west-1").add_auth(request)
                prepared = request.prepare()
                barrier.wait(timeout=30)
                conn = http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=60)
                conn.request("POST", "/", body=prepared.body, headers=dict(prepared.headers))
                status = conn.getresponse().status
                conn.close()
            except Exception as exc:  # reported below
                status = repr(exc)
            with lock:
                results.append(status)

        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - start
        self.assertEqual([200] * count, results)
        # Served side by side: one after another would take 30 s.
        self.assertLess(elapsed, 15)


class AuthTest(FakeTestCase):
    """Signatures, keys and role assumption are checked as AWS checks them."""

    def test_wrong_secret_is_rejected_per_protocol(self):
        wrong = (BASE["accessKeyId"], "not-the-secret", None)
        cases = [
            ("organizations", "list_accounts_for_parent", {"ParentId": "r-root1"}, "us-east-1",
             "InvalidSignatureException"),
            ("amp", "list_workspaces", {}, "eu-west-1", "InvalidSignatureException"),
            ("redshift", "describe_clusters", {}, "eu-west-1", "SignatureDoesNotMatch"),
            ("sts", "get_caller_identity", {}, "eu-west-1", "SignatureDoesNotMatch"),
        ]
        for service, method, kwargs, region, code in cases:
            with self.subTest(service=service):
                self.assertClientError(code, 403,
                                       getattr(self.client(service, region, wrong), method),
                                       **kwargs)

    def test_credentials_the_fake_does_not_know(self):
        member = self.assume(MEMBER)
        cases = [
            ("unknown key", ("AKIAUNKNOWN000000000", "x", None), "athena", "list_work_groups",
             "UnrecognizedClientException"),
            ("unknown key, query", ("AKIAUNKNOWN000000000", "x", None), "sts",
             "get_caller_identity", "InvalidClientTokenId"),
            ("session key without its token", (member[0], member[1], None), "athena",
             "list_work_groups", "UnrecognizedClientException"),
            ("session key with another token", (member[0], member[1], "other"), "amp",
             "list_workspaces", "UnrecognizedClientException"),
        ]
        for name, creds, service, method, code in cases:
            with self.subTest(name):
                self.assertClientError(code, 403, getattr(self.client(service, creds=creds),
                                                          method))

    def test_tampered_requests_fail_the_signature_check(self):
        body = b'{"MaxResults": 5}'
        headers = {"X-Amz-Target": "AmazonAthena.ListWorkGroups",
                   "Content-Type": "application/x-amz-json-1.1"}

        def change_body(h, b):
            return h, b'{"MaxResults": 6}'

        def change_target(h, b):
            h = dict(h)
            h["X-Amz-Target"] = "AmazonAthena.ListDataCatalogs"
            return h, b

        def old_date(h, b):
            h = dict(h)
            h["X-Amz-Date"] = "20200101T000000Z"
            return h, b

        cases = [("body", change_body, 403, "InvalidSignatureException"),
                 ("signed header", change_target, 403, "InvalidSignatureException"),
                 ("date", old_date, 403, "InvalidSignatureException"),
                 ("untouched", None, 200, None)]
        for name, tamper, status, code in cases:
            with self.subTest(name):
                got, _, answer = self.raw("POST", "/", "athena", "eu-west-1", body, headers,
                                          tamper=tamper)
                self.assertEqual(status, got, answer)
                if code:
                    self.assertEqual(f"com.amazon.coral.service#{code}",
                                     json.loads(answer)["__type"])

    def test_unsigned_request(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.fake.port, timeout=10)
        conn.request("POST", "/", body=b"Action=GetCallerIdentity&Version=2011-06-15",
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        resp = conn.getresponse()
        body = resp.read().decode()
        conn.close()
        self.assertEqual(403, resp.status)
        self.assertIn("<Code>MissingAuthenticationToken</Code>", body)

    def test_assumed_role_credentials_act_as_the_member(self):
        member = self.assume(MEMBER, region="us-east-2")
        ident = self.client("sts", "us-east-2", member).get_caller_identity()
        self.assertEqual(MEMBER, ident["Account"])
        # Two assumptions give two independent sets of credentials.
        self.assertNotEqual(member[0], self.assume(MEMBER)[0])

    def test_assume_role_refusals(self):
        sts = self.client("sts")
        sts_unchecked = self.client("sts", validate=False)
        cases = [
            ("role not allowed in that account", sts, "arn:aws:iam::300000000003:role/Discovery",
             900, "AccessDenied", 403),
            ("account outside the organisation", sts, "arn:aws:iam::999999999999:role/Discovery",
             900, "AccessDenied", 403),
            ("empty role name", sts, "arn:aws:iam::300000000001:role/", 900, "AccessDenied", 403),
            ("duration below the minimum", sts_unchecked,
             "arn:aws:iam::300000000001:role/Discovery", 60, "ValidationError", 400),
        ]
        for name, client, arn, duration, code, status in cases:
            with self.subTest(name):
                self.assertClientError(code, status, client.assume_role, RoleArn=arn,
                                       RoleSessionName="session", DurationSeconds=duration)

    def test_expired_session_credentials(self):
        fake = FakeAws(with_changes(sts={"credentialLifetimeSeconds": 1}))
        fake.start()
        try:
            member = self.assume(MEMBER, fake=fake)
            time.sleep(1.5)
            self.assertClientError("ExpiredTokenException", 403,
                                   self.client("athena", creds=member, fake=fake)
                                   .list_work_groups)
            self.assertClientError("ExpiredToken", 403,
                                   self.client("sts", creds=member, fake=fake)
                                   .get_caller_identity)
        finally:
            fake.stop()


class SigV4VectorsTest(unittest.TestCase):
    """The verifier agrees with AWS's published Signature Version 4 test suite."""

    SECRET = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"
    HOST = [("Host", "example.amazonaws.com")]
    DATE = [("X-Amz-Date", "20150830T123600Z")]
    CASES = [
        # (name, method, path, query, headers, body, signed headers, signature)
        ("get-vanilla", "GET", "/", "", HOST + DATE, b"", "host;x-amz-date",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
        ("get-vanilla-query-order-key-case", "GET", "/", "Param2=value2&Param1=value1",
         HOST + DATE, b"", "host;x-amz-date",
         "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"),
        ("get-header-value-trim", "GET", "/", "",
         HOST + [("My-Header1", " value1"), ("My-Header2", ' "a   b   c"')] + DATE, b"",
         "host;my-header1;my-header2;x-amz-date",
         "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"),
        ("post-x-www-form-urlencoded", "POST", "/", "",
         [("Content-Type", "application/x-www-form-urlencoded")] + HOST + DATE,
         b"Param1=value1", "content-type;host;x-amz-date",
         "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"),
    ]

    def test_published_vectors(self):
        now = datetime.datetime(2015, 8, 30, 12, 40, tzinfo=datetime.timezone.utc)
        for name, method, path, query, headers, body, signed, signature in self.CASES:
            with self.subTest(name):
                value = (f"AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
                         f"aws4_request, SignedHeaders={signed}, Signature={signature}")
                auth = sigv4.parse_authorization(value)
                self.assertIsNone(sigv4.check(auth, self.SECRET, method, path, query, headers,
                                              body, now=now))
                wrong = sigv4.parse_authorization(value[:-1] + ("0" if value[-1] != "0" else "1"))
                self.assertEqual("mismatch", sigv4.check(wrong, self.SECRET, method, path, query,
                                                         headers, body, now=now)[0])


class WireTest(FakeTestCase):
    """Answers carry the content types, request IDs and error forms of each protocol."""

    def test_success_and_error_shapes(self):
        json_headers = {"X-Amz-Target": "AmazonAthena.ListDatabases",
                        "Content-Type": "application/x-amz-json-1.1"}
        form = {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"}
        cases = [
            # (name, method, path, service, body, headers, status, content type, check)
            ("json", "POST", "/", "athena", b'{"CatalogName": "nope"}', json_headers, 400,
             "application/x-amz-json-1.1",
             lambda h, b: self.assertEqual("MetadataException", json.loads(b)["__type"])),
            ("json 1.0", "POST", "/", "aoss", b"{}",
             {"X-Amz-Target": "OpenSearchServerless.ListCollections",
              "Content-Type": "application/x-amz-json-1.0"}, 200, "application/x-amz-json-1.0",
             lambda h, b: self.assertEqual([], json.loads(b)["collectionSummaries"])),
            ("rest-json", "GET", "/workspaces/nope", "aps", b"", {}, 404, "application/json",
             lambda h, b: (self.assertTrue(h["x-amzn-errortype"].startswith(
                 "ResourceNotFoundException")),
                 self.assertEqual("nope", json.loads(b)["resourceId"]))),
            ("rest-json path", "GET", "/2015-01-01/domain", "es", b"", {}, 200,
             "application/json", lambda h, b: self.assertEqual([], json.loads(b)["DomainNames"])),
            ("query", "POST", "/", "redshift",
             b"Action=DescribeClusters&Version=2012-12-01&ClusterIdentifier=nope", form, 404,
             "text/xml", lambda h, b: (
                 self.assertIn(b"<ErrorResponse", b),
                 self.assertIn(b"<Code>ClusterNotFound</Code>", b))),
            ("query success", "POST", "/", "sts",
             b"Action=GetCallerIdentity&Version=2011-06-15", form, 200, "text/xml",
             lambda h, b: self.assertIn(
                 b"<GetCallerIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                 b"<GetCallerIdentityResult>", b)),
            ("unknown target", "POST", "/", "athena", b"{}",
             {"X-Amz-Target": "AmazonAthena.NoSuchThing",
              "Content-Type": "application/x-amz-json-1.1"}, 400, "application/x-amz-json-1.1",
             lambda h, b: self.assertEqual("UnknownOperationException", json.loads(b)["__type"])),
            ("unknown action", "POST", "/", "sts", b"Action=NoSuchThing&Version=2011-06-15",
             form, 400, "text/xml", lambda h, b: self.assertIn(b"<Code>InvalidAction</Code>", b)),
        ]
        for name, method, path, service, body, headers, status, ctype, check in cases:
            with self.subTest(name):
                got, h, answer = self.raw(method, path, service, "eu-west-1", body, headers)
                self.assertEqual(status, got, answer)
                self.assertEqual(ctype, h["content-type"])
                self.assertTrue(h.get("x-amzn-requestid"))
                check(h, answer)

    def test_services_validate_their_input(self):
        cases = [
            ("organizations", "list_accounts_for_parent", {}, "us-east-1",
             "InvalidInputException"),
            ("organizations", "list_accounts_for_parent", {"ParentId": "not-a-unit"},
             "us-east-1", "InvalidInputException"),
            ("amp", "list_workspaces", {"maxResults": 2000}, "eu-west-1", "ValidationException"),
            ("es", "describe_elasticsearch_domains", {"DomainNames": list("abcdef")},
             "eu-west-1", "ValidationException"),
            ("redshift", "describe_clusters", {"MaxRecords": 5}, "eu-west-1",
             "InvalidParameterValue"),
            ("athena", "list_databases", {}, "eu-west-1", "InvalidRequestException"),
            ("opensearchserverless", "batch_get_collection", {}, "eu-west-1",
             "ValidationException"),
        ]
        for service, method, kwargs, region, code in cases:
            with self.subTest(service=service, kwargs=kwargs):
                self.assertClientError(code, 400, getattr(
                    self.client(service, region, validate=False), method), **kwargs)


class SsoTest(FakeTestCase):
    """IAM Identity Center: the portal's role credentials and token renewal."""

    SCENARIO = with_changes(sso={
        "accessTokens": {"token-valid": {}, "token-expired": {"expiresInSeconds": -1}},
        "clients": {"client-1": {"clientSecret": "client-secret-1",
                                 "refreshTokens": ["refresh-1"]}},
        "assignments": {MEMBER: ["ReadOnly"]},
    })

    def unsigned(self, service):
        client = _SESSION.create_client(service, region_name="us-east-1",
                                        endpoint_url=self.fake.url,
                                        config=Config(signature_version=UNSIGNED))
        self._clients.append(client)
        return client

    def test_role_credentials_act_as_the_assigned_role(self):
        out = self.unsigned("sso").get_role_credentials(
            roleName="ReadOnly", accountId=MEMBER, accessToken="token-valid")["roleCredentials"]
        self.assertGreater(out["expiration"], time.time() * 1000)
        creds = (out["accessKeyId"], out["secretAccessKey"], out["sessionToken"])
        ident = self.client("sts", creds=creds).get_caller_identity()
        self.assertEqual(f"arn:aws:sts::{MEMBER}:assumed-role/ReadOnly/sso-user", ident["Arn"])
        entry = self.calls("GetRoleCredentials")[-1]
        self.assertEqual(("sso", MEMBER, 200), (entry["service"], entry["account"],
                                                entry["status"]))
        self.assertNotIn("accessToken", entry["params"])

    def test_portal_refusals(self):
        sso = self.unsigned("sso")
        cases = [
            ("unknown token", "token-unknown", "ReadOnly", "UnauthorizedException", 401),
            ("expired token", "token-expired", "ReadOnly", "UnauthorizedException", 401),
            ("role not assigned", "token-valid", "Admin", "ForbiddenException", 403),
        ]
        for name, token, role, code, status in cases:
            with self.subTest(name):
                self.assertClientError(code, status, sso.get_role_credentials, roleName=role,
                                       accountId=MEMBER, accessToken=token)

    def test_create_token_renews_and_rotates(self):
        oidc = self.unsigned("sso-oidc")
        renewed = oidc.create_token(clientId="client-1", clientSecret="client-secret-1",
                                    grantType="refresh_token", refreshToken="refresh-1")
        self.assertEqual(3600, renewed["expiresIn"])
        self.unsigned("sso").get_role_credentials(roleName="ReadOnly", accountId=MEMBER,
                                                  accessToken=renewed["accessToken"])
        self.assertNotIn("refreshToken", self.calls("CreateToken")[-1]["params"])
        cases = [
            ("spent refresh token", "client-1", "client-secret-1", "refresh_token", "refresh-1",
             "InvalidGrantException", 400),
            ("wrong client secret", "client-1", "wrong", "refresh_token",
             renewed["refreshToken"], "InvalidClientException", 401),
            ("unknown client", "client-2", "client-secret-1", "refresh_token",
             renewed["refreshToken"], "InvalidClientException", 401),
            ("other grant", "client-1", "client-secret-1", "authorization_code",
             renewed["refreshToken"], "UnsupportedGrantTypeException", 400),
        ]
        for name, cid, secret, grant, refresh, code, status in cases:
            with self.subTest(name):
                err = self.assertClientError(code, status, oidc.create_token, clientId=cid,
                                             clientSecret=secret, grantType=grant,
                                             refreshToken=refresh)
                self.assertTrue(err["error_description"])


class CommandLineTest(unittest.TestCase):
    def test_port_file_log_and_clean_exit(self):
        with tempfile.TemporaryDirectory() as tmp:
            scenario = os.path.join(tmp, "scenario.json")
            with open(scenario, "w") as f:
                json.dump(SCENARIO, f)
            port_file = os.path.join(tmp, "port")
            log = os.path.join(tmp, "requests.jsonl")
            proc = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "server.py"), "--scenario", scenario,
                 "--port", "0", "--port-file", port_file, "--log", log])
            try:
                deadline = time.monotonic() + 20
                while not os.path.exists(port_file) and time.monotonic() < deadline:
                    time.sleep(0.05)
                with open(port_file) as f:
                    port = int(f.read())
                client = _SESSION.create_client(
                    "sts", region_name="eu-west-1", endpoint_url=f"http://127.0.0.1:{port}",
                    aws_access_key_id=BASE["accessKeyId"],
                    aws_secret_access_key=BASE["secretAccessKey"])
                client.assume_role(RoleArn=f"arn:aws:iam::{MEMBER}:role/{ROLE}",
                                   RoleSessionName="cli", DurationSeconds=900)
                client.close()
            finally:
                proc.send_signal(signal.SIGTERM)
                code = proc.wait(timeout=20)
            self.assertEqual(0, code)
            with open(log) as f:
                entries = [json.loads(line) for line in f]
            self.assertEqual(1, len(entries))
            e = entries[0]
            self.assertEqual(
                ("sts", "AssumeRole", "eu-west-1", "111111111111", BASE["accessKeyId"], 200,
                 f"arn:aws:iam::{MEMBER}:role/{ROLE}", "cli", 900),
                (e["service"], e["operation"], e["region"], e["account"], e["accessKeyId"],
                 e["status"], e["roleArn"], e["roleSessionName"], e["durationSeconds"]))

    def test_shipped_scenarios_load_and_answer(self):
        folder = os.path.join(HERE, "scenarios")
        for name in sorted(os.listdir(folder)):
            with self.subTest(name), FakeAws(os.path.join(folder, name)) as fake:
                creds = fake.scenario["credentials"]
                unit = fake.scenario["organization"]["units"][0]
                clients = [_SESSION.create_client(
                    service, region_name="us-east-1", endpoint_url=fake.url,
                    aws_access_key_id=creds["accessKeyId"],
                    aws_secret_access_key=creds["secretAccessKey"])
                    for service in ("sts", "organizations")]
                try:
                    self.assertEqual(creds["accountId"],
                                     clients[0].get_caller_identity()["Account"])
                    page = clients[1].list_accounts_for_parent(ParentId=unit["id"])
                    self.assertEqual(unit["accounts"][0]["id"], page["Accounts"][0]["Id"])
                finally:
                    for c in clients:
                        c.close()


if __name__ == "__main__":
    unittest.main()
