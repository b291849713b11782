"""The stand-in AWS server (bench/standin-aws) from Python: start and stop it,
read its call counts, the plugin environment that points at it, and the check
that a Prometheus resources answer lists exactly the workspaces it serves.
Used by the discovery benchmark and by the fan-out limit test."""

import http.client
import json
import os
import signal
import subprocess
import tempfile
import time

MANAGEMENT_ACCOUNT = "500000000000"
FIRST_MEMBER = 500000000001
UNIT = "ou-b3n4-aaaaaaaa"
ROLE = "BenchDiscovery"
WORKSPACES = 2


def member_accounts(n):
    return [f"{FIRST_MEMBER + i:012d}" for i in range(n)]


class StandinAws:
    """One stand-in server process on 127.0.0.1. Use as a context manager."""

    def __init__(self, binary, accounts, latency_ms=100, start_timeout=10):
        self.accounts = member_accounts(accounts)
        self._dir = tempfile.mkdtemp(prefix="nimbrel-standin-")
        port_file = os.path.join(self._dir, "port")
        self.proc = subprocess.Popen(
            [binary, "-addr", "127.0.0.1:0", "-port-file", port_file,
             "-latency", f"{latency_ms}ms", "-accounts", str(accounts),
             "-first-account", str(FIRST_MEMBER), "-management-account", MANAGEMENT_ACCOUNT,
             "-workspaces", str(WORKSPACES), "-unit", UNIT, "-role", ROLE],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + start_timeout
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"the stand-in AWS server {binary} did not start")
            time.sleep(0.01)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = f"http://127.0.0.1:{self.port}"

    @property
    def pid(self):
        return self.proc.pid

    def stats(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", "/_standin/stats")
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def plugin_env(self):
        """The plugin's environment: every AWS service at this server, static
        keys of the management account, member accounts reached through the
        role."""
        return {
            "AWS_ENDPOINT_URL": self.url,
            "AWS_ACCESS_KEY_ID": "AKIASTANDINBENCH0001",
            "AWS_SECRET_ACCESS_KEY": "standin/bench/secret/key/0000000000000",
            "AWS_REGION": "us-east-1",
            "AWS_ORGANIZATIONAL_UNITS": UNIT,
            "AWS_ORG_ROLE_NAME": ROLE,
            "AWS_ACCOUNT_ID": MANAGEMENT_ACCOUNT,
        }

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for name in os.listdir(self._dir):
            os.unlink(os.path.join(self._dir, name))
        os.rmdir(self._dir)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def expected_calls(regions, accounts):
    """What one resources request costs in each member account and region:
    the role, the listing, one description per workspace."""
    n = len(regions) * len(accounts)
    return {"AssumeRole": n, "ListWorkspaces": n, "DescribeWorkspace": n * WORKSPACES}


def answer_problems(doc, regions, accounts):
    """Why a resources answer is not the full one (empty list: it is)."""
    problems = []
    warnings = doc.get("warnings") or []
    if warnings:
        problems.append(f"{len(warnings)} warnings, the first: {warnings[0]}")
    want = {(f"ws-{a}-{r}-{n}", r, a) for r in regions for a in accounts
            for n in range(1, WORKSPACES + 1)}
    got = [(x.get("id"), x.get("regionId"), x.get("accountId")) for x in doc.get("resources") or []]
    if len(got) != len(set(got)):
        problems.append(f"{len(got) - len(set(got))} workspaces listed twice")
    missing, extra = want - set(got), set(got) - want
    if missing:
        problems.append(f"{len(missing)} of {len(want)} workspaces missing, e.g. {min(missing)}")
    if extra:
        problems.append(f"{len(extra)} unexpected workspaces, e.g. {min(extra)}")
    return problems


def pick_regions(listed, count):
    """`count` region codes: the plugin's own list first, then made-up codes
    the stand-in serves alike."""
    out = list(listed[:count])
    i = 0
    while len(out) < count:
        out.append(f"xx-bench-{i}")
        i += 1
    return out
