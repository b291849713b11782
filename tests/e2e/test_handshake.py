"""The child's side of the host contract: the magic cookie, version
negotiation, the socket, the announcement line, automatic mutual TLS and the
multiplexing field."""

import base64
import datetime
import grp
import os
import re
import shutil
import stat
import tempfile
import unittest

import grpc

import protos
from harness import PluginTestCase

COOKIE_TEXT = (b"This binary is a plugin. These are not meant to be executed directly.\n"
               b"Please execute the program that consumes these plugins, which will\n"
               b"load any plugins automatically\n")
SERVING = protos.health.HealthCheckResponse.SERVING


class CookieTest(PluginTestCase):

    def test_refuses_without_the_right_cookie(self):
        cases = [
            ("missing", {}, False),
            ("empty", {"halvern_plugin_type": ""}, False),
            ("other value", {"halvern_plugin_type": "Datasource"}, False),
            ("trailing space", {"halvern_plugin_type": "datasource "}, False),
            ("other plugin kind", {"halvern_plugin_type": "app"}, False),
        ]
        for name, env, cookie in cases:
            with self.subTest(name):
                p = self.start(env=env, cookie=cookie, dev_mode=True)
                self.assertEqual(p.read_announcement(), b"")
                self.assertEqual(p.wait(), 1)
                self.assertEqual(bytes(p.stdout_rest), b"")
                stderr = bytes(p.stderr)
                self.assertTrue(stderr.endswith(COOKIE_TEXT), stderr[-400:])
                self.assertEqual(stderr.count(COOKIE_TEXT), 1)


class AnnouncementTest(PluginTestCase):

    def test_line_with_tmpdir_empty_or_unset(self):
        for tmpdir in ("", None):
            with self.subTest(TMPDIR=tmpdir):
                p = self.start(env={"TMPDIR": tmpdir})
                line = p.read_announcement()
                self.assertTrue(line.endswith(b"\n"), line)
                fields = p.fields()
                self.assertEqual(len(fields), 6, line)
                self.assertEqual(fields[:3], ["1", "2", "unix"])
                self.assertRegex(fields[3], r"^/tmp/plugin[0-9]+$")
                self.assertEqual(fields[4:], ["grpc", ""])
                self.assertTrue(stat.S_ISSOCK(os.stat(fields[3]).st_mode))
                # Stop it properly so the socket does not stay behind in /tmp.
                self.assertEqual(p.shutdown(), 0)
                self.assertFalse(os.path.exists(fields[3]))

    def test_versions(self):
        # (PLUGIN_PROTOCOL_VERSIONS, pieces reported as invalid, already quoted)
        cases = [
            (None, []),
            ("1", []),
            ("2", []),
            ("1,3,4", []),
            ("abc,2", ['"abc"']),
            ("3,,2", ['""']),
            ("x y,1,v2", ['"x y"', '"v2"']),
            ('a"b', ['"a\\"b"']),
        ]
        for versions, invalid in cases:
            with self.subTest(versions=versions):
                p = self.start(versions=versions)
                self.assertEqual(p.fields()[:2], ["1", "2"])
                # Logged after the version check: everything before it is in.
                p.wait_for_message("plugin address")
                stderr = bytes(p.stderr)
                self.assertEqual(stderr.count(b"server sent invalid plugin version"),
                                 len(invalid), stderr)
                for piece in invalid:
                    text = f"server sent invalid plugin version {piece}".encode()
                    self.assertEqual(stderr.count(text), 1, stderr)
                # The plugin serves with the chosen version.
                self.assertEqual(p.grpc_health("plugin"), SERVING)

    def test_socket_directory(self):
        cases = [("plain", ""), ("trailing slash", "/")]
        for name, suffix in cases:
            with self.subTest(name):
                d = tempfile.mkdtemp(prefix="nimbrel-e2e-sockets-", dir="/tmp")
                self.addCleanup(shutil.rmtree, d, ignore_errors=True)
                p = self.start(env={"PLUGIN_UNIX_SOCKET_DIR": d + suffix})
                path = p.socket_path
                self.assertRegex(path, "^" + re.escape(d) + r"/plugin[0-9]+$")
                self.assertTrue(stat.S_ISSOCK(os.stat(path).st_mode))
                self.assertEqual(p.grpc_health(""), SERVING)

    def test_socket_group_and_mode(self):
        gid = os.getgid()
        for group in (str(gid), grp.getgrgid(gid).gr_name):
            with self.subTest(group=group):
                p = self.start(env={"PLUGIN_UNIX_SOCKET_GROUP": group})
                st = os.stat(p.socket_path)
                self.assertEqual(st.st_gid, gid)
                self.assertEqual(st.st_uid, os.getuid())
                self.assertEqual(stat.S_IMODE(st.st_mode), 0o660)
                self.assertEqual(p.grpc_health("plugin"), SERVING)

    def test_socket_owner_only_without_a_group(self):
        # A host umask that lets the group in must not open the socket to it.
        previous = os.umask(0o002)
        try:
            p = self.start()
            p.fields()
        finally:
            os.umask(previous)
        self.assertEqual(stat.S_IMODE(os.stat(p.socket_path).st_mode), 0o600)
        self.assertEqual(p.grpc_health("plugin"), SERVING)

    def test_no_core_dumps(self):
        # Keys and credentials in memory must not end up in a core file.
        p = self.start()
        p.fields()
        with open(f"/proc/{p.proc.pid}/limits") as f:
            line = next(l for l in f if l.startswith("Max core file size"))
        self.assertEqual(line.split()[4:6], ["0", "0"], line)
        if os.getuid() != 0:
            # A process that may not dump has its /proc entries owned by root.
            self.assertEqual(os.stat(f"/proc/{p.proc.pid}/environ").st_uid, 0)
        self.assertEqual(p.grpc_health("plugin"), SERVING)

    def test_socket_setup_failures(self):
        # Nothing is announced, the failure is logged and the process ends
        # normally: it is the host that gives up on it.
        cases = [
            ("missing directory", {"PLUGIN_UNIX_SOCKET_DIR": "/nonexistent/nimbrel-e2e"}, None),
            ("unknown group", {"PLUGIN_UNIX_SOCKET_GROUP": "nimbrel-no-such-group"},
             'failed to find gid from "nimbrel-no-such-group"'),
        ]
        for name, env, error in cases:
            with self.subTest(name):
                p = self.start(env=env)
                self.assertEqual(p.read_announcement(), b"")
                self.assertEqual(p.wait(), 0)
                rec = p.wait_for_message("plugin init error")
                self.assertEqual(rec["@level"], "error")
                if error:
                    self.assertIn(error, rec["error"])

    def test_multiplex_field(self):
        # (PLUGIN_MULTIPLEX_GRPC, seventh field present)
        cases = [(None, False), ("", False), ("false", True), ("0", True), ("no", True),
                 ("TRue", True), ("yes", True), (" true", True)]
        for value, seventh in cases:
            with self.subTest(PLUGIN_MULTIPLEX_GRPC=value):
                p = self.start(env={"PLUGIN_MULTIPLEX_GRPC": value})
                fields = p.fields()
                self.assertEqual(fields[6:], ["true"] if seventh else [])
                # None of these turns multiplexing on: plain gRPC is served.
                self.assertEqual(p.grpc_health("plugin"), SERVING)

    def test_address_logged_before_line(self):
        p = self.start()
        path = p.socket_path
        rec = p.wait_for_message("plugin address")
        self.assertEqual((rec["@level"], rec["network"], rec["address"]),
                         ("debug", "unix", path))
        rec = p.wait_for_message("Serving plugin")
        self.assertEqual(rec["@level"], "debug")
        self.assertEqual(sorted(rec["plugins"]), ["diagnostics", "resource"])


def _client_identity():
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost")]), False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), True)
            .sign(key, hashes.SHA256()))
    return (cert.public_bytes(serialization.Encoding.PEM),
            key.private_bytes(serialization.Encoding.PEM,
                              serialization.PrivateFormat.TraditionalOpenSSL,
                              serialization.NoEncryption()))


class AutoMTLSTest(PluginTestCase):

    def _server_cert(self, p):
        from cryptography import x509
        field = p.fields()[5]
        self.assertNotIn("=", field)
        self.assertRegex(field, r"^[A-Za-z0-9+/]+$")
        der = base64.b64decode(field + "=" * (-len(field) % 4))
        return x509.load_der_x509_certificate(der)

    def _tls_channel(self, p, server_cert, identity):
        from cryptography.hazmat.primitives import serialization
        root = server_cert.public_bytes(serialization.Encoding.PEM)
        cert_pem, key_pem = identity if identity else (None, None)
        creds = grpc.ssl_channel_credentials(root_certificates=root, private_key=key_pem,
                                             certificate_chain=cert_pem)
        ch = grpc.secure_channel("unix:" + p.socket_path, creds,
                                 options=[("grpc.ssl_target_name_override", "localhost")])
        self.addCleanup(ch.close)
        return ch

    def test_mutual_tls(self):
        from cryptography import x509
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
        identity = _client_identity()
        p = self.start(dev_mode=True, env={"PLUGIN_CLIENT_CERT": identity[0].decode()})
        cert = self._server_cert(p)

        self.assertIsInstance(cert.public_key().curve, ec.SECP521R1)
        self.assertEqual(cert.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value,
                         "localhost")
        self.assertTrue(cert.subject.get_attributes_for_oid(NameOID.ORGANIZATION_NAME))
        self.assertEqual(cert.issuer, cert.subject)
        san = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual(san.get_values_for_type(x509.DNSName), ["localhost"])
        eku = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        self.assertEqual(list(eku), [ExtendedKeyUsageOID.CLIENT_AUTH,
                                     ExtendedKeyUsageOID.SERVER_AUTH])
        ku = cert.extensions.get_extension_for_class(x509.KeyUsage).value
        self.assertEqual((ku.digital_signature, ku.key_encipherment, ku.key_agreement,
                          ku.key_cert_sign, ku.content_commitment, ku.data_encipherment,
                          ku.crl_sign), (True, True, True, True, False, False, False))
        self.assertTrue(cert.extensions.get_extension_for_class(x509.BasicConstraints).value.ca)
        self.assertLess(cert.serial_number, 2**128)
        lifetime = cert.not_valid_after - cert.not_valid_before
        self.assertEqual(lifetime, datetime.timedelta(hours=262980, seconds=30))
        self.assertEqual(p.wait_for_message("configuring server automatic mTLS")["@level"],
                         "debug")

        ch = self._tls_channel(p, cert, identity)
        self.assertEqual(p.grpc_health("plugin", channel=ch), SERVING)
        r = p.call_resource("services", channel=ch)
        self.assertEqual(r.code, 200)

        # A client without a certificate, or with one the plugin was not given,
        # is refused by the handshake.
        for name, other in (("no certificate", None), ("unknown", _client_identity())):
            with self.subTest(name):
                with self.assertRaises(grpc.RpcError) as ctx:
                    p.grpc_health("plugin", channel=self._tls_channel(p, cert, other))
                self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNAVAILABLE)
        # Plain gRPC is refused as well.
        with self.assertRaises(grpc.RpcError):
            p.grpc_health("plugin")

    def test_private_listener_beside_the_socket(self):
        # Mutual TLS inside multiplexed streams needs a second, private socket.
        # It goes where the plugin socket goes, so a host that can only offer
        # that directory (say, a read-only /tmp) still gets an announcement.
        d = tempfile.mkdtemp(prefix="nimbrel-e2e-sockets-", dir="/tmp")
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        identity = _client_identity()
        p = self.start(env={"PLUGIN_CLIENT_CERT": identity[0].decode(),
                            "PLUGIN_MULTIPLEX_GRPC": "true", "PLUGIN_UNIX_SOCKET_DIR": d,
                            "TMPDIR": "/nonexistent/nimbrel-e2e"})
        self.assertEqual(len(p.fields()), 7)
        entries = sorted(os.listdir(d))
        self.assertEqual(len(entries), 2, entries)
        self.assertEqual(os.path.join(d, entries[1]), p.socket_path)
        private = os.path.join(d, entries[0])
        self.assertRegex(entries[0], r"^nimbrel-tls-")
        self.assertEqual(stat.S_IMODE(os.stat(private).st_mode), 0o700)
        self.assertTrue(stat.S_ISSOCK(os.stat(os.path.join(private, "grpc")).st_mode))

    def test_unusable_client_cert(self):
        identity = _client_identity()
        p = self.start(env={"PLUGIN_CLIENT_CERT": "not a certificate"})
        cert = self._server_cert(p)
        rec = p.wait_for_message("client cert provided but failed to parse")
        self.assertEqual((rec["@level"], rec["cert"]), ("error", "not a certificate"))
        # TLS stays on with nothing trusted: every client is refused.
        with self.assertRaises(grpc.RpcError) as ctx:
            p.grpc_health("plugin", channel=self._tls_channel(p, cert, identity))
        self.assertEqual(ctx.exception.code(), grpc.StatusCode.UNAVAILABLE)


if __name__ == "__main__":
    unittest.main()
