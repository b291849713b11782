"""A host that stops reading the plugin's standard error while a resources
request over 36 regions x 10 accounts runs, each AWS call logging a debug
line: the answer still comes back in full and in normal time. Once the host
reads again, every line is whole, no warning or error is missing, and the
debug lines that did not fit while nobody read are counted in a line of
their own. AWS is the stand-in server (bench/standin-aws),
NIMBREL_STANDIN_AWS, answering after 20 ms.
"""

import json
import os
import sys
import threading
import unittest

import grpc

from harness import PluginProcess, PluginTestCase, REPO

sys.path.insert(0, os.path.join(REPO, "bench"))
import standin_aws  # noqa: E402

REGIONS = 36
ACCOUNTS = 10
LATENCY_MS = 20
# Normal time is a few seconds; this only catches a plugin that waits for
# the host to read its log.
ANSWER_TIMEOUT = 60
STANDIN = os.environ.get("NIMBREL_STANDIN_AWS", "")
DROPPED_MESSAGE = "Log lines dropped: standard error was not read in time"


class QuietHost(PluginProcess):
    """A host that reads the plugin's standard error only once told to."""

    def __init__(self, **kwargs):
        self.reading = threading.Event()
        super().__init__(**kwargs)

    def _read_stderr(self):
        self.reading.wait()
        super()._read_stderr()

    def close(self):
        self.reading.set()
        super().close()


class LogBackpressureTest(PluginTestCase):

    def setUp(self):
        if not os.access(STANDIN, os.X_OK):
            self.skipTest("the stand-in AWS server is not built (NIMBREL_STANDIN_AWS)")

    def test_answer_while_the_host_reads_no_log(self):
        aws = standin_aws.StandinAws(STANDIN, ACCOUNTS, LATENCY_MS)
        self.addCleanup(aws.close)
        p = QuietHost(env=aws.plugin_env())
        self.addCleanup(p.close)

        regions = p.call_resource("regions", "service=prometheus").json()["regions"]
        regions = standin_aws.pick_regions([r["id"] for r in regions], REGIONS)
        query = f"regions={','.join(regions)}&accounts={','.join(aws.accounts)}"
        try:
            r, failure = p.call_resource("services/prometheus/resources", query,
                                         timeout=ANSWER_TIMEOUT), None
        except grpc.RpcError as e:
            r, failure = None, f"gRPC code {e.code().value[0]} ({e.code().name}): {e.details()}"
        calls = aws.stats()["calls"]
        p.reading.set()
        self.assertIsNone(failure, "with standard error not read")
        self.assertEqual(r.code, 200, r.body[:300])
        self.assertEqual(standin_aws.answer_problems(r.json(), regions, aws.accounts), [])

        # Everything queued reaches the host once it reads; the plugin then
        # leaves, which ends the stream.
        self.assertEqual(p.shutdown(), 0)
        records = []
        for line in p.stderr_lines():
            try:
                records.append(json.loads(line))
            except ValueError:
                self.fail(f"not a whole log line: {line[:200]!r}")
        aws_calls = sum(1 for rec in records if rec.get("@message") == "AWS call")
        dropped = sum(rec["count"] for rec in records if rec.get("@message") == DROPPED_MESSAGE)
        self.assertTrue(all(rec["@level"] == "debug" for rec in records
                            if rec.get("@message") == "AWS call"))
        self.assertFalse([rec for rec in records if rec["@level"] == "error"])
        # Each call the stand-in served was logged: its line is there or was
        # counted among the dropped ones.
        self.assertGreaterEqual(aws_calls + dropped, calls,
                                f"{aws_calls} lines of AWS calls, {dropped} dropped lines")
        print(f"\n{calls} AWS calls; {aws_calls} lines of them read, {dropped} lines dropped, "
              f"{sum(len(line) + 1 for line in p.stderr_lines())} bytes read", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
