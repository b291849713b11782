"""Message classes for the end-to-end tests, generated at test time.

The plugin protocol comes from our own schema (proto/pluginv2), compiled with
protoc's Python output; health and reflection come from the standard schemas
that Debian's grpc-proto ships. The handshake layer's housekeeping messages
are tiny, so they are declared here from their wire description, which also
keeps the test independent of the schema the plugin is built from.
"""

import atexit
import importlib
import os
import shutil
import subprocess
import sys
import tempfile

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GRPC_PROTO = "/usr/share/grpc-proto/grpc"

_out = tempfile.mkdtemp(prefix="nimbrel-e2e-proto-")
atexit.register(shutil.rmtree, _out, ignore_errors=True)


def _protoc(include, proto):
    subprocess.run(["protoc", "-I", include, "--python_out", _out, proto], check=True)


# Each schema is compiled from its own folder so that the module names do not
# clash with the grpc package itself.
_protoc(os.path.join(REPO, "proto", "pluginv2"), "backend.proto")
_protoc(os.path.join(GRPC_PROTO, "health", "v1"), "health.proto")
_protoc(os.path.join(GRPC_PROTO, "reflection", "v1"), "reflection.proto")
sys.path.insert(0, _out)
backend = importlib.import_module("backend_pb2")
health = importlib.import_module("health_pb2")
reflection = importlib.import_module("reflection_pb2")
sys.path.remove(_out)


def _housekeeping():
    f = descriptor_pb2.FileDescriptorProto(
        name="nimbrel_e2e_housekeeping.proto", package="plugin", syntax="proto3")
    f.message_type.add(name="Empty")
    stdio = f.message_type.add(name="StdioData")
    enum = stdio.enum_type.add(name="Channel")
    for number, name in enumerate(["INVALID", "STDOUT", "STDERR"]):
        enum.value.add(name=name, number=number)
    F = descriptor_pb2.FieldDescriptorProto
    stdio.field.add(name="channel", number=1, type=F.TYPE_ENUM, label=F.LABEL_OPTIONAL,
                    type_name=".plugin.StdioData.Channel")
    stdio.field.add(name="data", number=2, type=F.TYPE_BYTES, label=F.LABEL_OPTIONAL)
    conn = f.message_type.add(name="ConnInfo")
    knock = conn.nested_type.add(name="Knock")
    knock.field.add(name="knock", number=1, type=F.TYPE_BOOL, label=F.LABEL_OPTIONAL)
    knock.field.add(name="ack", number=2, type=F.TYPE_BOOL, label=F.LABEL_OPTIONAL)
    knock.field.add(name="error", number=3, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    conn.field.add(name="service_id", number=1, type=F.TYPE_UINT32, label=F.LABEL_OPTIONAL)
    conn.field.add(name="network", number=2, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    conn.field.add(name="address", number=3, type=F.TYPE_STRING, label=F.LABEL_OPTIONAL)
    conn.field.add(name="knock", number=4, type=F.TYPE_MESSAGE, label=F.LABEL_OPTIONAL,
                   type_name=".plugin.ConnInfo.Knock")
    pool = descriptor_pool.DescriptorPool()
    pool.Add(f)
    factory = message_factory.MessageFactory(pool)
    return [factory.GetPrototype(pool.FindMessageTypeByName("plugin." + name))
            for name in ("Empty", "StdioData", "ConnInfo")]


Empty, StdioData, ConnInfo = _housekeeping()
STDOUT = 1
STDERR = 2
