"""A host for the end-to-end tests: starts the built plugin the way the host
does (prepared environment with the magic cookie, one announcement line read
from the child's standard output, gRPC on the announced Unix socket) and talks
to it with Debian's gRPC stack.

The binary is taken from NIMBREL_APP_BINARY (set by ctest), else from the
default build directory.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import grpc

import protos

REPO = protos.REPO
BINARY = os.environ.get("NIMBREL_APP_BINARY",
                        os.path.join(REPO, "build", "src", "app", "nimbrel-app"))

COOKIE_KEY = "halvern_plugin_type"
COOKIE_VALUE = "datasource"

START_TIMEOUT = float(os.environ.get("NIMBREL_E2E_START_TIMEOUT", "20"))
CALL_TIMEOUT = 10.0

# A plugin built with a sanitizer takes its run-time options from these; they
# are the test run's, not part of what the host prepares.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
# How the sanitizers' reports begin.
SANITIZER_REPORT_MARKERS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer",
                            b"WARNING: ThreadSanitizer", b"ERROR: ThreadSanitizer",
                            b"runtime error: ")


def _identity(b):
    return b


class Response:
    """A resource-call answer as the host joins it: the first message gives the
    status and headers, every message adds to the body."""

    def __init__(self, messages):
        self.messages = messages
        first = messages[0] if messages else protos.backend.CallResourceResponse()
        self.code = first.code
        self.headers = {k: list(v.values) for k, v in first.headers.items()}
        self.body = b"".join(m.body for m in messages)

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return f"Response({self.code}, {self.headers}, {self.body[:200]!r})"


class PluginProcess:
    """One plugin child process. Use as a context manager or call close()."""

    def __init__(self, env=None, cookie=True, dev_mode=False, versions="2", binary=None):
        # Under /tmp, not $TMPDIR: a socket path must stay within 107 bytes.
        self.workdir = tempfile.mkdtemp(prefix="nimbrel-e2e-", dir="/tmp")
        base = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.workdir,
            "TZ": "UTC",
            # Sockets land in the test's own directory unless a test says otherwise.
            "TMPDIR": self.workdir,
            # Keep any AWS set-up of the machine running the tests out of the plugin.
            "AWS_CONFIG_FILE": os.path.join(self.workdir, "aws-config"),
            "AWS_SHARED_CREDENTIALS_FILE": os.path.join(self.workdir, "aws-credentials"),
            "AWS_EC2_METADATA_DISABLED": "true",
        }
        for k in SANITIZER_OPTIONS:
            if k in os.environ:
                base[k] = os.environ[k]
        if cookie:
            base[COOKIE_KEY] = COOKIE_VALUE
        if versions is not None:
            base["PLUGIN_PROTOCOL_VERSIONS"] = versions
        if dev_mode:
            base["DEV_MODE"] = "1"
        for k, v in (env or {}).items():
            if v is None:
                base.pop(k, None)
            else:
                base[k] = v
        self.env = base
        self.binary = binary or BINARY
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError(f"plugin binary {self.binary} is not built "
                               "(set NIMBREL_APP_BINARY)")
        self._stdout_lines = queue.Queue()
        self.stdout_rest = bytearray()
        self.stderr = bytearray()
        self._stderr_cond = threading.Condition()
        self._channel = None
        self.announcement = None
        self.proc = subprocess.Popen([self.binary], env=base, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self._threads = [
            threading.Thread(target=self._read_stdout, daemon=True),
            threading.Thread(target=self._read_stderr, daemon=True),
        ]
        for t in self._threads:
            t.start()

    # -- process streams ----------------------------------------------------

    def _read_stdout(self):
        line = self.proc.stdout.readline()
        self._stdout_lines.put(line)
        # Anything after the line is kept so tests can check there is none.
        while line:
            chunk = self.proc.stdout.read1(4096)
            if not chunk:
                return
            self.stdout_rest += chunk

    def _read_stderr(self):
        while True:
            chunk = self.proc.stderr.read1(4096)
            with self._stderr_cond:
                if chunk:
                    self.stderr += chunk
                self._stderr_cond.notify_all()
            if not chunk:
                return

    def read_announcement(self, timeout=START_TIMEOUT):
        """The raw announcement line (with its newline), or b"" when the child
        closed its standard output without one."""
        if self.announcement is None:
            self.announcement = self._stdout_lines.get(timeout=timeout)
        return self.announcement

    def fields(self):
        line = self.read_announcement()
        if not line.endswith(b"\n"):
            raise AssertionError(f"no announcement line, got {line!r}; stderr: "
                                 f"{bytes(self.stderr)[-2000:]!r}")
        return line[:-1].decode().split("|")

    @property
    def socket_path(self):
        return self.fields()[3]

    def stderr_lines(self):
        with self._stderr_cond:
            data = bytes(self.stderr)
        return [line for line in data.split(b"\n") if line]

    def log_records(self):
        return [json.loads(line) for line in self.stderr_lines()]

    def wait_for_log(self, predicate, timeout=CALL_TIMEOUT):
        """Waits until some log record satisfies predicate; returns it."""
        deadline = time.monotonic() + timeout
        with self._stderr_cond:
            while True:
                for line in bytes(self.stderr).split(b"\n"):
                    # Plain-text messages of the handshake end without a line
                    # feed, so a log line may follow one on the same line.
                    start = line.find(b'{"@')
                    if start < 0:
                        continue
                    try:
                        rec = json.loads(line[start:])
                    except ValueError:
                        continue
                    if predicate(rec):
                        return rec
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("log line not seen; stderr: "
                                         f"{bytes(self.stderr)[-3000:]!r}")
                self._stderr_cond.wait(left)

    def wait_for_message(self, message, timeout=CALL_TIMEOUT):
        return self.wait_for_log(lambda r: r.get("@message") == message, timeout)

    def wait(self, timeout=CALL_TIMEOUT):
        rc = self.proc.wait(timeout)
        for t in self._threads:
            t.join(timeout)
        return rc

    # -- gRPC ----------------------------------------------------------------

    @property
    def channel(self):
        if self._channel is None:
            self.fields()
            self._channel = grpc.insecure_channel("unix:" + self.socket_path)
        return self._channel

    def unary(self, method, request_bytes=b"", channel=None, timeout=CALL_TIMEOUT):
        call = (channel or self.channel).unary_unary(
            method, request_serializer=_identity, response_deserializer=_identity)
        return call(request_bytes, timeout=timeout)

    def call_resource(self, path, query=None, method="GET", headers=None, url=None, body=b"",
                      channel=None, timeout=CALL_TIMEOUT):
        if url is None:
            url = "/api/plugins/nimbrel-app/resources/" + path.lstrip("/")
            if query is not None:
                url += "?" + query
        req = protos.backend.CallResourceRequest(
            pluginContext=protos.backend.PluginContext(orgId=1, pluginId="nimbrel-app"),
            path=path, method=method, url=url, body=body)
        for k, values in (headers or {}).items():
            req.headers[k].values.extend(values)
        call = (channel or self.channel).unary_stream(
            "/pluginv2.Resource/CallResource",
            request_serializer=protos.backend.CallResourceRequest.SerializeToString,
            response_deserializer=protos.backend.CallResourceResponse.FromString)
        return Response(list(call(req, timeout=timeout)))

    def check_health(self, channel=None):
        req = protos.backend.CheckHealthRequest(
            pluginContext=protos.backend.PluginContext(orgId=1, pluginId="nimbrel-app"))
        raw = self.unary("/pluginv2.Diagnostics/CheckHealth", req.SerializeToString(), channel)
        return protos.backend.CheckHealthResponse.FromString(raw)

    def collect_metrics(self, channel=None):
        req = protos.backend.CollectMetricsRequest()
        raw = self.unary("/pluginv2.Diagnostics/CollectMetrics", req.SerializeToString(), channel)
        return protos.backend.CollectMetricsResponse.FromString(raw).metrics.prometheus

    def grpc_health(self, service, channel=None):
        raw = self.unary("/grpc.health.v1.Health/Check",
                         protos.health.HealthCheckRequest(service=service).SerializeToString(),
                         channel)
        return protos.health.HealthCheckResponse.FromString(raw).status

    def shutdown(self, timeout=CALL_TIMEOUT):
        """Asks the plugin to stop and waits for it; returns the exit status.
        The answer may be lost when the server closes the connection first."""
        try:
            self.unary("/plugin.GRPCController/Shutdown", b"", timeout=timeout)
        except grpc.RpcError as e:
            if e.code() not in (grpc.StatusCode.UNAVAILABLE, grpc.StatusCode.CANCELLED):
                raise
        return self.wait(timeout)

    # -- clean-up ------------------------------------------------------------

    def close(self):
        if self._channel is not None:
            self._channel.close()
            self._channel = None
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        for t in self._threads:
            t.join(5)
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
        self.check_no_sanitizer_report()

    def check_no_sanitizer_report(self):
        """Fails when the plugin (a sanitizer build) reported a fault, even
        one the test's own checks did not notice."""
        with self._stderr_cond:
            data = bytes(self.stderr)
        for marker in SANITIZER_REPORT_MARKERS:
            at = data.find(marker)
            if at >= 0:
                raise AssertionError("sanitizer report from the plugin:\n" +
                                     data[max(0, at - 200):at + 6000].decode(errors="replace"))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PluginTestCase(unittest.TestCase):
    """Each test starts its own plugins; they are always killed afterwards."""

    def start(self, **kwargs):
        p = PluginProcess(**kwargs)
        self.addCleanup(p.close)
        return p
