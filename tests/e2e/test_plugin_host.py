"""The plugin under plugin-host, our C++ host: the paths the Python client
cannot take (a multiplexed connection, TLS inside its streams) and the tool's
own contract (answers printed, clean shutdown, exit status)."""

import os
import subprocess
import unittest

from harness import BINARY, REPO

PLUGIN_HOST = os.environ.get(
    "NIMBREL_PLUGIN_HOST", os.path.join(REPO, "build", "tools", "plugin-host", "plugin-host"))

RESOURCES = "GET /services/prometheus/resources?regions=eu-west-1&accounts=418723625500"


class PluginHostTest(unittest.TestCase):

    def run_host(self, *args, timeout=60):
        if not os.access(PLUGIN_HOST, os.X_OK):
            self.fail(f"{PLUGIN_HOST} is not built (set NIMBREL_PLUGIN_HOST)")
        return subprocess.run([PLUGIN_HOST, "--quiet", "--env", "DEV_MODE=1", *args],
                              capture_output=True, timeout=timeout, text=True)

    def check_session(self, mode):
        r = self.run_host(*mode, BINARY, RESOURCES, "GET /nothing", "--health", "--metrics")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = r.stdout
        line = out.split("announcement: ", 1)[1].split("\n", 1)[0].split("|")
        self.assertEqual(len(line), 7 if "--multiplex" in mode else 6, line)
        self.assertEqual(bool(line[5]), "--tls" in mode)
        self.assertIn('"id":"resource-2"', out)
        self.assertIn("<= 404\n", out)
        self.assertIn("404 page not found", out)
        self.assertIn("=> health check\n<= OK\n", out)
        self.assertIn('grpc_server_handled_total{grpc_code="OK",'
                      'grpc_method="CallResource"', out)
        self.assertTrue(out.endswith("plugin exited with status 0\n"), out[-300:])

    def test_connection_modes(self):
        for mode in ([], ["--tls"], ["--multiplex"]):
            with self.subTest(mode=mode):
                self.check_session(mode)

    def test_multiplexing_switch_spellings(self):
        # Every spelling of a true boolean turns multiplexing on.
        for value in ("1", "t", "T", "TRUE", "true", "True"):
            with self.subTest(value=value):
                r = self.run_host("--multiplex", "--env", f"PLUGIN_MULTIPLEX_GRPC={value}",
                                  BINARY, "GET /config")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn('"devMode":true', r.stdout)

    def test_tls_inside_multiplexed_streams(self):
        self.check_session(["--tls", "--multiplex"])

    def test_load(self):
        r = self.run_host("--load", "2", "--duration", "1", BINARY, "GET /services")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertRegex(r.stdout, r"load: 2 connections, .* 0 errors, \d+ calls/s, "
                                   r"p50 \d+ us, p99 \d+ us")

    def test_failures_give_a_non_zero_status(self):
        cases = [
            ("no announcement", ["/bin/true"], 1),
            ("no such binary", ["/nonexistent/plugin"], 1),
            ("usage", ["--load"], 2),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                r = self.run_host(*args)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn("plugin-host:", r.stderr)


if __name__ == "__main__":
    unittest.main()
