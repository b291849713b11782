"""The plugin with its real AWS clients, pointed at the fake AWS server: a
resource request that fans out over regions and accounts (with the role
assumed in member accounts), and a host call cancelled while AWS requests
are in flight."""

import collections
import datetime
import os
import sys
import threading
import time
import unittest

import grpc

from harness import PluginTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakeaws"))
from server import FakeAws  # noqa: E402

BASE = "111111111111"
MEMBER = "222222222222"
KEY_ID = "AKIAFAKEBASE0000001"
SECRET = "fake/base/secret/key/0000000000000000000"


def samples(text):
    """The samples of a Prometheus text payload: {'name{labels}': value}."""
    out = {}
    for line in text.decode().splitlines():
        if line and not line.startswith("#"):
            key, value = line.rsplit(" ", 1)
            out[key] = float(value)
    return out


def scenario(**extra):
    s = {
        "credentials": {"accessKeyId": KEY_ID, "secretAccessKey": SECRET, "accountId": BASE},
        "organization": {
            "rootId": "r-a1b2",
            "accounts": [{"id": BASE, "name": "management"}],
            "units": [{"id": "ou-a1b2-11111111", "name": "Production",
                       "accounts": [{"id": MEMBER, "name": "prod"}]}],
        },
        "roles": {"*": ["NimbrelDiscovery"]},
        "accounts": {
            BASE: {"regions": {"eu-west-1": {"prometheus": [{"id": "ws-base-a", "alias": "a"},
                                                            {"id": "ws-base-b"}]}}},
            MEMBER: {"regions": {"*": {"prometheus": [{"id": "ws-member", "alias": "m"}]}}},
        },
    }
    s.update(extra)
    return s


class AwsTest(PluginTestCase):

    def fake(self, s):
        fake = FakeAws(s)
        fake.start()
        self.addCleanup(fake.stop)
        return fake

    def plugin_env(self, fake, **extra):
        env = {"AWS_ACCESS_KEY_ID": KEY_ID, "AWS_SECRET_ACCESS_KEY": SECRET,
               "AWS_REGION": "eu-west-1", "AWS_ENDPOINT_URL": fake.url}
        env.update(extra)
        return env

    def test_resources_across_accounts_with_role(self):
        fake = self.fake(scenario())
        p = self.start(env=self.plugin_env(
            fake, AWS_ORGANIZATIONAL_UNITS="ou-a1b2-11111111",
            AWS_ORG_ROLE_NAME="NimbrelDiscovery", AWS_ACCOUNT_ID=BASE))
        r = p.call_resource("services/prometheus/resources",
                            f"regions=eu-west-1,us-east-2&accounts={BASE},{MEMBER}")
        self.assertEqual((r.code, r.headers), (200, {"Content-Type": ["application/json"]}))
        doc = r.json()
        found = sorted((x["id"], x.get("name", ""), x["regionId"], x["accountId"])
                       for x in doc["resources"])
        self.assertEqual(found, [
            ("ws-base-a", "a", "eu-west-1", BASE),
            ("ws-base-b", "", "eu-west-1", BASE),
            ("ws-member", "m", "eu-west-1", MEMBER),
            ("ws-member", "m", "us-east-2", MEMBER),
        ])
        requests = fake.requests
        # Every request was signed well enough for the fake to answer it.
        self.assertEqual([q for q in requests if q["status"] >= 400], [])
        assumed = [q for q in requests if q["operation"] == "AssumeRole"]
        self.assertTrue(assumed)
        self.assertEqual({q["account"] for q in assumed}, {BASE})
        self.assertEqual({q["account"] for q in requests if q["service"] == "amp"},
                         {BASE, MEMBER})

    def test_single_account_assumes_no_role(self):
        fake = self.fake(scenario())
        p = self.start(env=self.plugin_env(fake))
        r = p.call_resource("services/prometheus/resources", f"regions=eu-west-1&accounts={BASE}")
        self.assertEqual(r.code, 200)
        self.assertEqual(sorted(x["id"] for x in r.json()["resources"]),
                         ["ws-base-a", "ws-base-b"])
        self.assertNotIn("AssumeRole", [q["operation"] for q in fake.requests])

    def test_cancelled_call_stops_aws_work(self):
        # Workspace listings come one per page and each page takes 400 ms, so
        # a discovery that went on after the host gave up would keep sending
        # page requests until every region had all of its pages.
        workspaces = [{"id": f"ws-{i}"} for i in range(6)]
        fake = self.fake(scenario(
            accounts={BASE: {"regions": {"*": {"prometheus": workspaces}}}},
            pageSizes={"amp:ListWorkspaces": 1},
            latency=[{"operation": "amp:ListWorkspaces", "ms": 400}]))
        p = self.start(env=self.plugin_env(fake))
        regions = "eu-west-1,us-east-2,us-west-2,ap-south-1"
        with self.assertRaises(grpc.RpcError) as ctx:
            p.call_resource("services/prometheus/resources",
                            f"regions={regions}&accounts={BASE}", timeout=0.6)
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        gave_up = datetime.datetime.now(datetime.timezone.utc)

        def pages():
            return [q for q in fake.requests if q["service"] == "amp"]

        def received(q):
            return datetime.datetime.fromisoformat(q["time"].replace("Z", "+00:00"))

        # The fake logs a request once it has answered it, so the pages asked
        # for before the host gave up show up to 400 ms later.
        for _ in range(100):
            if any(received(q) < gave_up for q in pages()):
                break
            time.sleep(0.1)
        self.assertTrue(any(received(q) < gave_up for q in pages()), fake.requests)
        # Longer than all pages of a region take one after another.
        time.sleep(len(workspaces) * 0.4 + 0.6)
        per_region = collections.Counter(q["region"] for q in pages())
        self.assertTrue(all(n < len(workspaces) for n in per_region.values()), per_region)
        # The plugin itself carries on.
        self.assertEqual(p.call_resource("services").code, 200)
        # The listings cut short are counted as cancelled calls.
        got = samples(p.collect_metrics())
        self.assertGreaterEqual(got.get('aws_client_requests_total{operation="ListWorkspaces",'
                                        'outcome="canceled",service="amp"}', 0), 1, got)

    def test_throttled_call_in_metrics_and_debug_lines(self):
        fake = self.fake(scenario(failures=[
            {"operation": "amp:ListWorkspaces", "error": "Throttling", "times": 1}]))
        p = self.start(env=self.plugin_env(fake))
        r = p.call_resource("services/prometheus/resources", f"regions=eu-west-1&accounts={BASE}")
        self.assertEqual(r.code, 200)
        self.assertFalse(r.json()["warnings"])
        got = samples(p.collect_metrics())
        op = 'operation="ListWorkspaces",'
        self.assertEqual(got[f'aws_client_requests_total{{{op}outcome="2xx",service="amp"}}'], 1)
        self.assertEqual(got[f'aws_client_retries_total{{{op}service="amp"}}'], 1)
        self.assertEqual(got[f'aws_client_throttled_total{{{op}service="amp"}}'], 1)
        self.assertEqual(got[f'aws_client_request_duration_seconds_count{{{op}service="amp"}}'], 1)
        self.assertEqual(got['aws_client_credential_refreshes_total{result="success"}'], 1)
        lines = [x for x in p.log_records() if x["@message"] == "AWS call"
                 and x["operation"] == "ListWorkspaces"]
        self.assertEqual([(x["@level"], x["attempt"], x["outcome"]) for x in lines],
                         [("debug", 1, "ThrottlingException"), ("debug", 2, "2xx")])
        self.assertEqual([x["status"] >= 400 for x in lines], [True, False])
        ids = {q["requestId"] for q in fake.requests if q["operation"] == "ListWorkspaces"}
        self.assertEqual({x["requestId"] for x in lines}, ids)
        self.assertNotIn(SECRET, p.stderr_lines().__repr__())
        self.assertNotIn(KEY_ID, p.stderr_lines().__repr__())

    def test_shutdown_does_not_wait_for_calls(self):
        fake = self.fake(scenario(latency=[{"operation": "amp:ListWorkspaces", "ms": 6000}]))
        p = self.start(env=self.plugin_env(fake))
        path = p.socket_path
        outcome = {}

        def slow_call():
            try:
                outcome["response"] = p.call_resource(
                    "services/prometheus/resources", f"regions=eu-west-1&accounts={BASE}")
            except grpc.RpcError as e:
                outcome["code"] = e.code()

        caller = threading.Thread(target=slow_call)
        caller.start()
        # The fake logs a request only once it has answered it, so give the
        # call time to reach its first, slow AWS request.
        time.sleep(1.0)
        t0 = time.monotonic()
        self.assertEqual(p.shutdown(), 0)
        self.assertLess(time.monotonic() - t0, 4.0)
        caller.join(10)
        self.assertNotIn("response", outcome)
        self.assertIn(outcome.get("code"),
                      (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.CANCELLED))
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
