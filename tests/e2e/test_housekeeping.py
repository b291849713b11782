"""Services served beside the plugin protocol (health, reflection, stdio
forwarding, controller), diagnostics, interrupt handling and the log lines on
standard error."""

import json
import os
import re
import signal
import threading
import time
import unittest

import grpc
from google.protobuf import descriptor_pb2

import protos
from harness import PluginTestCase

HEALTH = protos.health.HealthCheckResponse
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
LEVELS = {"trace", "debug", "info", "warn", "error"}
SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def compact(record):
    """The one JSON text of record that the log format allows: no white space,
    HTML-sensitive characters and the two line separators escaped."""
    text = json.dumps(record, separators=(",", ":"), ensure_ascii=False)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    return text.encode()


def samples(payload):
    """(name, labels, value) of every sample line of a text exposition."""
    out = []
    for line in payload.decode().split("\n"):
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        out.append((m.group(1), dict(LABEL.findall(m.group(2) or "")), float(m.group(3))))
    return out


def value(all_samples, name, **labels):
    found = [v for n, ls, v in all_samples
             if n == name and all(ls.get(k) == x for k, x in labels.items())]
    return found[0] if found else None


class HealthTest(PluginTestCase):

    def test_standard_health_before_any_call(self):
        p = self.start()
        cases = [("plugin", HEALTH.SERVING, None), ("", HEALTH.SERVING, None),
                 ("pluginv2.Resource", None, "unknown service"),
                 ("nimbrel-app", None, "unknown service")]
        for service, status, error in cases:
            with self.subTest(service=service):
                if error is None:
                    self.assertEqual(p.grpc_health(service), status)
                    continue
                with self.assertRaises(grpc.RpcError) as ctx:
                    p.grpc_health(service)
                self.assertEqual((ctx.exception.code(), ctx.exception.details()),
                                 (grpc.StatusCode.NOT_FOUND, error))

    def test_watch(self):
        p = self.start()
        watch = p.channel.unary_stream(
            "/grpc.health.v1.Health/Watch",
            request_serializer=protos.health.HealthCheckRequest.SerializeToString,
            response_deserializer=protos.health.HealthCheckResponse.FromString)
        for service, status in (("plugin", HEALTH.SERVING), ("", HEALTH.SERVING),
                                ("pluginv2.Resource", HEALTH.SERVICE_UNKNOWN)):
            with self.subTest(service=service):
                stream = watch(protos.health.HealthCheckRequest(service=service), timeout=10)
                self.assertEqual(next(stream).status, status)
                stream.cancel()

    def test_plugin_health_check(self):
        p = self.start(dev_mode=True)
        cases = [
            ("with context", protos.backend.CheckHealthRequest(
                pluginContext=protos.backend.PluginContext(orgId=1, pluginId="nimbrel-app"))),
            ("empty", protos.backend.CheckHealthRequest()),
            ("headers", protos.backend.CheckHealthRequest(
                headers={"http_Authorization": "Bearer x", "http_X-Id": "1"})),
        ]
        for name, req in cases:
            with self.subTest(name):
                raw = p.unary("/pluginv2.Diagnostics/CheckHealth", req.SerializeToString())
                self.assertEqual(raw, b"\x08\x01")  # status OK, nothing else


class MetricsTest(PluginTestCase):

    def test_collect_metrics(self):
        p = self.start(dev_mode=True)
        first = p.collect_metrics()
        self.assertTrue(first.endswith(b"\n"))
        s = samples(first)
        names = {n for n, _, _ in s}
        for family in ("process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                       "process_start_time_seconds"):
            self.assertIn(family, names)
        self.assertIn(b"# HELP process_open_fds Number of open file descriptors.\n", first)
        self.assertIn(b"# TYPE process_cpu_seconds_total counter\n", first)
        self.assertNotIn("process_resident_memory_bytes", names)
        self.assertNotIn("process_virtual_memory_bytes", names)
        for prefix in ("plugins_datasource_", "halvern_secure_socks_"):
            self.assertFalse([n for n in names if n.startswith(prefix)], prefix)
        collect = dict(grpc_type="unary", grpc_service="pluginv2.Diagnostics",
                       grpc_method="CollectMetrics")
        self.assertEqual(value(s, "grpc_server_started_total", **collect), 1)
        self.assertIsNone(value(s, "grpc_server_handled_total", **collect))
        self.assertEqual({n for n in names if n.startswith("grpc_server_")},
                         {"grpc_server_started_total", "grpc_server_msg_received_total"})

        for _ in range(3):
            self.assertEqual(p.call_resource("services").code, 200)
        # Calls of services the plugin does not serve are refused before any
        # counting.
        for method in ("/pluginv2.Stream/RunStream", "/pluginv2.Resource/Nope"):
            with self.assertRaises(grpc.RpcError):
                p.unary(method, b"")
        s = samples(p.collect_metrics())
        self.assertEqual([ls for n, ls, _ in s if ls.get("grpc_service") == "pluginv2.Stream"
                          or ls.get("grpc_method") == "Nope"], [])
        call = dict(grpc_type="server_stream", grpc_service="pluginv2.Resource",
                    grpc_method="CallResource")
        self.assertEqual(value(s, "grpc_server_started_total", **call), 3)
        self.assertEqual(value(s, "grpc_server_handled_total", grpc_code="OK", **call), 3)
        self.assertEqual(value(s, "grpc_server_msg_received_total", **call), 3)
        self.assertEqual(value(s, "grpc_server_msg_sent_total", **call), 3)
        self.assertEqual(value(s, "grpc_server_handling_seconds_count", **call), 3)
        self.assertEqual(value(s, "grpc_server_handled_total", grpc_code="OK", **collect), 1)


class ReflectionTest(PluginTestCase):

    EXPECTED = {
        "grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
        "grpc.reflection.v1alpha.ServerReflection", "plugin.GRPCBroker",
        "plugin.GRPCController", "plugin.GRPCStdio", "pluginv2.Diagnostics",
        "pluginv2.Resource",
    }

    def _ask(self, p, version, **request):
        call = p.channel.stream_stream(
            f"/grpc.reflection.{version}.ServerReflection/ServerReflectionInfo",
            request_serializer=protos.reflection.ServerReflectionRequest.SerializeToString,
            response_deserializer=protos.reflection.ServerReflectionResponse.FromString)
        # v1alpha has the same messages on the wire as v1.
        return next(call(iter([protos.reflection.ServerReflectionRequest(**request)]),
                         timeout=10))

    def test_list_services_and_schema(self):
        p = self.start(dev_mode=True)
        for version in ("v1", "v1alpha"):
            with self.subTest(version=version):
                resp = self._ask(p, version, list_services="")
                names = {s.name for s in resp.list_services_response.service}
                self.assertEqual(names, self.EXPECTED)
                resp = self._ask(p, version, file_containing_symbol="pluginv2.Resource")
                files = [descriptor_pb2.FileDescriptorProto.FromString(b)
                         for b in resp.file_descriptor_response.file_descriptor_proto]
                backend = [f for f in files if f.package == "pluginv2"]
                self.assertEqual([f.name for f in backend], ["backend.proto"])
                self.assertIn("Resource", [s.name for s in backend[0].service])

    def test_well_known_types_are_known_schemas(self):
        p = self.start(dev_mode=True)
        cases = [("file_containing_symbol", "google.protobuf.FieldMask",
                  "google/protobuf/field_mask.proto"),
                 ("file_containing_symbol", "google.protobuf.Timestamp",
                  "google/protobuf/timestamp.proto"),
                 ("file_by_filename", "google/protobuf/api.proto", "google/protobuf/api.proto")]
        for kind, asked, name in cases:
            with self.subTest(asked=asked):
                resp = self._ask(p, "v1", **{kind: asked})
                files = [descriptor_pb2.FileDescriptorProto.FromString(b).name
                         for b in resp.file_descriptor_response.file_descriptor_proto]
                self.assertEqual(files[:1], [name])


class StdioTest(PluginTestCase):

    def test_forwarded_output_excludes_log_lines(self):
        # With its handshaker tracing on, gRPC's core writes plain text to the
        # process's standard error for every connection it accepts. Once the
        # process has redirected its output, that text must reach a StreamStdio
        # client, while the JSON log lines keep going to the real stderr.
        # (Heavier tracing would fill the pipe faster than one client drains
        # it; writers then block by design.)
        p = self.start(dev_mode=True, env={"GRPC_VERBOSITY": "DEBUG", "GRPC_TRACE": "handshaker"})
        p.fields()
        call = p.channel.unary_stream("/plugin.GRPCStdio/StreamStdio",
                                      request_serializer=lambda b: b,
                                      response_deserializer=protos.StdioData.FromString)
        stream = call(b"")
        got = []

        def read():
            try:
                for piece in stream:
                    got.append(piece)
            except grpc.RpcError:
                pass

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        # A log line written while the client streams must not be forwarded.
        self.assertEqual(p.grpc_health("plugin"), HEALTH.SERVING)
        os.kill(p.proc.pid, signal.SIGINT)
        p.wait_for_message("plugin received interrupt signal, ignoring")
        # The first connection may have been accepted before the redirection,
        # so open fresh ones (each its own connection) until text arrives.
        deadline = time.monotonic() + 10
        while not got and time.monotonic() < deadline:
            with grpc.insecure_channel("unix:" + p.socket_path,
                                       options=[("grpc.use_local_subchannel_pool", 1)]) as ch:
                p.call_resource("services", channel=ch)
            time.sleep(0.1)
        stream.cancel()
        reader.join(10)
        self.assertTrue(got, "nothing forwarded")
        for piece in got:
            self.assertIn(piece.channel, (protos.STDOUT, protos.STDERR))
            self.assertTrue(0 < len(piece.data) <= 1024, len(piece.data))
        forwarded = b"".join(x.data for x in got if x.channel == protos.STDERR)
        self.assertTrue(forwarded)
        self.assertNotIn(b'"@message"', forwarded)
        # Nothing goes to the real standard output after the line.
        self.assertEqual(bytes(p.stdout_rest), b"")


class LifecycleTest(PluginTestCase):

    def test_interrupts_are_ignored(self):
        p = self.start(dev_mode=True)
        # The plugin subscribes to interrupts just after writing its line; an
        # answered call shows that it got there.
        self.assertEqual(p.grpc_health("plugin"), HEALTH.SERVING)
        for count in (1, 2):
            os.kill(p.proc.pid, signal.SIGINT)
            rec = p.wait_for_log(
                lambda r, c=count: r.get("@message") ==
                "plugin received interrupt signal, ignoring" and r.get("count") == c)
            self.assertEqual(rec["@level"], "trace")
        self.assertIsNone(p.proc.poll())
        self.assertEqual(p.grpc_health("plugin"), HEALTH.SERVING)
        self.assertEqual(p.call_resource("services").code, 200)

    def test_other_signals_keep_their_effect(self):
        p = self.start(dev_mode=True)
        p.fields()
        os.kill(p.proc.pid, signal.SIGTERM)
        self.assertEqual(p.wait(), -signal.SIGTERM)

    def test_broker_stream_stays_open(self):
        p = self.start(dev_mode=True)
        start = p.channel.stream_stream(
            "/plugin.GRPCBroker/StartStream",
            request_serializer=protos.ConnInfo.SerializeToString,
            response_deserializer=protos.ConnInfo.FromString)
        sent = threading.Event()

        def requests():
            yield protos.ConnInfo(service_id=7, knock={"knock": True})
            yield protos.ConnInfo(service_id=8, network="unix", address="/nowhere")
            sent.set()
            time.sleep(30)

        stream = start(requests())
        self.assertTrue(sent.wait(10))
        time.sleep(0.3)
        # Nothing is brokered, so nothing comes back, and the host's stream
        # is kept open rather than ended.
        self.assertTrue(stream.is_active())
        self.assertEqual(p.grpc_health("plugin"), HEALTH.SERVING)
        stream.cancel()

    def test_shutdown(self):
        p = self.start(dev_mode=True)
        path = p.socket_path
        self.assertEqual(p.call_resource("services").code, 200)
        self.assertEqual(p.shutdown(), 0)
        self.assertFalse(os.path.exists(path))
        self.assertEqual(p.wait_for_message("Plugin server exited")["@level"], "debug")
        self.assertEqual(bytes(p.stdout_rest), b"")

    def test_closing_the_connection_does_not_stop_the_plugin(self):
        p = self.start(dev_mode=True)
        self.assertEqual(p.grpc_health("plugin"), HEALTH.SERVING)
        p.channel.close()
        p._channel = None
        time.sleep(0.3)
        self.assertIsNone(p.proc.poll())
        self.assertEqual(p.grpc_health("plugin"), HEALTH.SERVING)
        self.assertEqual(p.shutdown(), 0)


class LogOutputTest(PluginTestCase):

    def test_first_lines(self):
        cases = [
            (True, [("info", "Setting up plugin resources..."),
                    ("warn", "AWS SDK not used - using fake data instead...")]),
            (False, [("info", "Setting up plugin resources...")]),
        ]
        for dev_mode, first in cases:
            with self.subTest(dev_mode=dev_mode):
                p = self.start(dev_mode=dev_mode, env={"AWS_REGION": "us-east-1"})
                p.wait_for_message("plugin address")
                records = p.log_records()
                self.assertEqual([(r["@level"], r["@message"]) for r in records[:len(first)]],
                                 first)
                if not dev_mode:
                    self.assertNotIn("AWS SDK not used - using fake data instead...",
                                     [r["@message"] for r in records])

    def test_every_line_is_a_json_object(self):
        p = self.start(dev_mode=True)
        p.call_resource("services")
        p.call_resource("nothing")
        p.check_health()
        os.kill(p.proc.pid, signal.SIGINT)
        p.wait_for_message("plugin received interrupt signal, ignoring")
        self.assertEqual(p.shutdown(), 0)
        raw = bytes(p.stderr)
        self.assertTrue(raw.endswith(b"\n"))
        lines = raw[:-1].split(b"\n")
        self.assertGreater(len(lines), 3)
        for line in lines:
            with self.subTest(line=line):
                rec = json.loads(line, object_pairs_hook=list)
                keys = [k for k, _ in rec]
                self.assertEqual(keys, sorted(keys, key=lambda k: k.encode()))
                self.assertEqual(len(keys), len(set(keys)))
                rec = dict(rec)
                self.assertIn(rec["@level"], LEVELS)
                self.assertIsInstance(rec["@message"], str)
                self.assertRegex(rec["@timestamp"], TIMESTAMP)
                self.assertNotIn("@module", rec)
                self.assertNotIn("@caller", rec)
                self.assertEqual(line, compact(rec))


if __name__ == "__main__":
    unittest.main()
