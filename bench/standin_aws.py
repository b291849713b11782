"""The stand-in AWS server (bench/standin-aws) from Python: start and stop it,
read its call counts, the plugin environment that points at it, and the check
that a Prometheus resources answer lists exactly the workspaces it serves.
Used by the discovery benchmark and by the fan-out limit test.

Three ways to reach it (`mode`):
  http   plain HTTP on 127.0.0.1 at a free port, every service there through
         AWS_ENDPOINT_URL
  tls    the same over HTTPS, the stand-in's CA trusted through AWS_CA_BUNDLE
  named  HTTPS on port 443 under the services' real host names, no endpoint
         override: the stand-in runs in a world of its own (bench/named-world:
         network and mount namespaces, root only) where its DNS stand-in on
         127.0.0.1:53 answers every lookup with loopback after DNS_DELAY_MS;
         the plugin and anything else that must reach it join that world
         (`inside`, `launcher`)
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import tempfile
import time

MANAGEMENT_ACCOUNT = "500000000000"
FIRST_MEMBER = 500000000001
UNIT = "ou-b3n4-aaaaaaaa"
ROLE = "BenchDiscovery"
WORKSPACES = 2
DNS_DELAY_MS = 20
NAMED_WORLD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "named-world")
MODES = ("http", "tls", "named")


def named_world_unavailable():
    """Why the named world cannot be made here, or None when it can."""
    r = subprocess.run([NAMED_WORLD, "--check"], capture_output=True, text=True)
    if r.returncode == 0:
        return None
    return r.stderr.strip() or f"named-world: status {r.returncode}"


class _UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout):
        super().__init__("standin", timeout=timeout)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


def member_accounts(n):
    return [f"{FIRST_MEMBER + i:012d}" for i in range(n)]


class StandinAws:
    """One stand-in server process, reached as `mode` says. Use as a context
    manager."""

    def __init__(self, binary, accounts, latency_ms=100, start_timeout=10, mode="http"):
        if mode not in MODES:
            raise ValueError(f"unknown stand-in mode {mode!r}")
        self.mode = mode
        self.accounts = member_accounts(accounts)
        # Under /tmp: the stats socket's path must stay within 107 bytes.
        self._dir = tempfile.mkdtemp(prefix="nimbrel-standin-", dir="/tmp")
        # A plugin that runs as another user must read the CA file.
        os.chmod(self._dir, 0o755)
        port_file = os.path.join(self._dir, "port")
        self.stats_socket = os.path.join(self._dir, "stats")
        self.ca_file = os.path.join(self._dir, "ca.pem") if mode != "http" else None
        cmd = [binary, "-port-file", port_file, "-stats-socket", self.stats_socket,
               "-latency", f"{latency_ms}ms", "-accounts", str(accounts),
               "-first-account", str(FIRST_MEMBER), "-management-account", MANAGEMENT_ACCOUNT,
               "-workspaces", str(WORKSPACES), "-unit", UNIT, "-role", ROLE]
        if self.ca_file:
            cmd += ["-tls-ca-file", self.ca_file]
        if mode == "named":
            cmd = [NAMED_WORLD] + cmd + ["-addr", "127.0.0.1:443,[::1]:443",
                                         "-dns", "127.0.0.1:53", "-dns-delay", f"{DNS_DELAY_MS}ms"]
        else:
            cmd += ["-addr", "127.0.0.1:0"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + start_timeout
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError(f"the stand-in AWS server {binary} did not start ({mode})")
            time.sleep(0.01)
        with open(port_file) as f:
            self.port = int(f.read())
        scheme = "http" if mode == "http" else "https"
        # In the named world the plugin uses no URL; this one serves others
        # that join the world, such as the transport's floor.
        self.url = f"{scheme}://127.0.0.1:{self.port}"

    @property
    def pid(self):
        return self.proc.pid

    def stats(self):
        """The figures so far, read through the Unix socket, which works from
        outside the named world too."""
        conn = _UnixHTTPConnection(self.stats_socket, timeout=10)
        try:
            conn.request("GET", "/_standin/stats")
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def credentials_env(self):
        """Static keys of the management account and the region, as any AWS
        client reads them."""
        env = {
            "AWS_ACCESS_KEY_ID": "AKIASTANDINBENCH0001",
            "AWS_SECRET_ACCESS_KEY": "standin/bench/secret/key/0000000000000",
            "AWS_REGION": "us-east-1",
        }
        if self.ca_file:
            env["AWS_CA_BUNDLE"] = self.ca_file
        return env

    def plugin_env(self):
        """The plugin's environment: every AWS service at this server (by its
        URL, or by name in the named world), static keys of the management
        account, member accounts reached through the role."""
        env = self.credentials_env()
        env.update({
            "AWS_ORGANIZATIONAL_UNITS": UNIT,
            "AWS_ORG_ROLE_NAME": ROLE,
            "AWS_ACCOUNT_ID": MANAGEMENT_ACCOUNT,
        })
        if self.mode != "named":
            env["AWS_ENDPOINT_URL"] = self.url
        return env

    def inside(self, cmd):
        """`cmd` made to run where the stand-in is reachable: in the named
        world, joined through nsenter (which keeps the process ID)."""
        if self.mode != "named":
            return list(cmd)
        return ["nsenter", f"--target={self.pid}", "--net", "--mount", f"--wd={os.getcwd()}",
                "--"] + list(cmd)

    def launcher(self, binary):
        """An executable that runs `binary` where the stand-in is reachable,
        for callers that take one path (the test harness's plugin binary)."""
        if self.mode != "named":
            return binary
        path = os.path.join(self._dir, "in-world-" + os.path.basename(binary))
        with open(path, "w") as f:
            f.write("#!/bin/sh\nexec " + " ".join(f"'{a}'" for a in self.inside([binary]))
                    + ' "$@"\n')
        os.chmod(path, 0o755)
        return path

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
