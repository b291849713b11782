"""gosdk-discovery against the stand-in AWS over plain HTTP: the calls it makes
for each region and account, the warnings failed calls become, and its command
line. NIMBREL_GOSDK_DISCOVERY and NIMBREL_STANDIN_AWS name the binaries."""

import json
import os
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

ROLE = "BenchDiscovery"
FIRST_MEMBER = 500000000001
TIMEOUT = 120  # only catches a hang


def members(n):
    return [f"{FIRST_MEMBER + i:012d}" for i in range(n)]


class Standin:
    """One stand-in server on 127.0.0.1 with `accounts` members that each
    have `workspaces` workspaces in every region."""

    def __init__(self, accounts, workspaces):
        self._dir = tempfile.TemporaryDirectory(prefix="gosdk-discovery-test-")
        port_file = os.path.join(self._dir.name, "port")
        self.proc = subprocess.Popen(
            [os.environ["NIMBREL_STANDIN_AWS"], "-addr", "127.0.0.1:0", "-port-file", port_file,
             "-latency", "1ms", "-accounts", str(accounts), "-first-account", str(FIRST_MEMBER),
             "-workspaces", str(workspaces), "-role", ROLE],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise RuntimeError("the stand-in AWS server did not start")
            time.sleep(0.01)
        with open(port_file) as f:
            self.url = f"http://127.0.0.1:{int(f.read())}"

    def stats(self):
        with urllib.request.urlopen(self.url + "/_standin/stats", timeout=10) as r:
            return json.loads(r.read())

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(10)
        self._dir.cleanup()


def env(**extra):
    """Static keys of the management account, and nothing from this machine's
    own AWS set-up (no shared files, no instance metadata)."""
    out = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    out.update({
        "AWS_ACCESS_KEY_ID": "AKIASTANDINBENCH0001",
        "AWS_SECRET_ACCESS_KEY": "standin/bench/secret/key/0000000000000",
        "AWS_REGION": "us-east-1",
        "AWS_CONFIG_FILE": os.devnull,
        "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
        "AWS_EC2_METADATA_DISABLED": "true",
    })
    out.update(extra)
    return out


def run(*args, **extra_env):
    return subprocess.run([os.environ["NIMBREL_GOSDK_DISCOVERY"], *args], env=env(**extra_env),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT)


def discover(url, regions, accounts, role=ROLE, **extra_env):
    """Runs one discovery; its JSON line and its standard error."""
    p = run("-regions", ",".join(regions), "-accounts", ",".join(accounts), "-role", role,
            "-endpoint", url, **extra_env)
    if p.returncode != 0:
        raise AssertionError(f"exit {p.returncode}: {p.stderr}")
    lines = p.stdout.splitlines()
    if len(lines) != 1:
        raise AssertionError(f"not one line on standard output: {p.stdout!r}")
    return json.loads(lines[0]), p.stderr


def operations(stats):
    return {k: v for k, v in stats["operations"].items() if v}


class Discovery(unittest.TestCase):
    def test_calls_per_region_and_account(self):
        # name, members served, workspaces each, regions, accounts asked, role,
        # then what the program counts and what the stand-in served.
        cases = [
            ("every pair answers", 3, 2, ["us-east-1", "eu-west-1", "xx-bench-0"], members(3),
             ROLE, {"calls": 36, "workspaces": 18, "warnings": 0},
             {"AssumeRole": 9, "ListWorkspaces": 9, "DescribeWorkspace": 18}),
            ("more workspaces than one page holds", 1, 1001, ["us-east-1"], members(1), ROLE,
             {"calls": 1004, "workspaces": 1001, "warnings": 0},
             {"AssumeRole": 1, "ListWorkspaces": 2, "DescribeWorkspace": 1001}),
            ("an account with no workspaces", 1, 0, ["us-east-1", "eu-west-1"], members(1), ROLE,
             {"calls": 4, "workspaces": 0, "warnings": 0},
             {"AssumeRole": 2, "ListWorkspaces": 2}),
            ("the role is refused everywhere", 2, 2, ["us-east-1", "eu-west-1"], members(2),
             "NotTheRole", {"calls": 4, "workspaces": 0, "warnings": 4}, {"AssumeRole": 4}),
            ("one account is not in the organisation", 2, 1, ["us-east-1", "eu-west-1"],
             members(2) + ["999999999999"], ROLE,
             {"calls": 14, "workspaces": 4, "warnings": 2},
             {"AssumeRole": 6, "ListWorkspaces": 4, "DescribeWorkspace": 4}),
        ]
        for name, n, ws, regions, accounts, role, want, served in cases:
            with self.subTest(name):
                standin = Standin(n, ws)
                try:
                    got, stderr = discover(standin.url, regions, accounts, role)
                    stats = standin.stats()
                finally:
                    standin.close()
                self.assertGreater(got.pop("wall_ms"), 0)
                self.assertEqual(got, want)
                self.assertEqual(operations(stats), served)
                # Every request the stand-in saw was counted, and only those.
                self.assertEqual(stats["calls"], want["calls"])
                if want["warnings"]:
                    self.assertIn(f"{want['warnings']} warnings, the first: ", stderr)
                    self.assertIn("AccessDenied", stderr)
                else:
                    self.assertEqual(stderr, "")

    def test_unreachable_endpoint_is_a_warning_per_pair(self):
        standin = Standin(1, 1)
        url = standin.url
        standin.close()  # nothing listens there any more
        # One attempt per call, read from the environment as the SDK reads it:
        # its retries would only add back-off time here.
        got, stderr = discover(url, ["us-east-1", "eu-west-1"], members(1),
                               AWS_MAX_ATTEMPTS="1")
        got.pop("wall_ms")
        self.assertEqual(got, {"calls": 2, "workspaces": 0, "warnings": 2})
        self.assertIn("connection refused", stderr)


class CommandLine(unittest.TestCase):
    def test_bad_arguments_are_refused(self):
        ok = {"-regions": "us-east-1", "-accounts": "500000000001", "-role": ROLE,
              "-endpoint": "http://127.0.0.1:9"}
        cases = [
            ("no regions", {"-regions": None}, "-regions is required"),
            ("no accounts", {"-accounts": None}, "-accounts is required"),
            ("no role", {"-role": None}, "-role is required"),
            ("an empty region", {"-regions": "us-east-1,,eu-west-1"}, "empty item"),
            ("a short account", {"-accounts": "500000000001,12345"}, "not a 12-digit account"),
            ("a role with a path", {"-role": "a/b"}, "a role name has no"),
            ("an endpoint without a scheme", {"-endpoint": "127.0.0.1:9"}, "not an http"),
            ("an unknown flag", {"-threads": "4"}, "flag provided but not defined"),
            ("an argument after the flags", {"extra": ""}, 'unexpected argument "extra"'),
        ]
        for name, change, message in cases:
            with self.subTest(name):
                args = []
                for flag, value in {**ok, **change}.items():
                    if value == "":
                        args.append(flag)
                    elif value is not None:
                        args += [flag, value]
                p = run(*args)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(message, p.stderr)
                self.assertEqual(p.stdout, "")


if __name__ == "__main__":
    unittest.main()
