#!/usr/bin/python3
"""A local fake of the AWS APIs the plugin calls, answering as AWS does on
the wire, for many regions and accounts at once, from a scenario file.

One HTTP server on 127.0.0.1 answers every service: the service and region
come from the SigV4 credential scope of each request, the operation from
X-Amz-Target, the Action parameter or the method and path.

    server.py --scenario FILE [--port 0] [--port-file PATH] [--log FILE] [--seed N]

or, from Python:

    fake = FakeAws(scenario_dict_or_path, log_path=None)
    port = fake.start()
    ...
    fake.requests   # the request log, one dict per request
    fake.stop()
"""

import argparse
import datetime
import json
import os
import signal
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import protocols  # noqa: E402
import sigv4  # noqa: E402
import sso as sso_mod  # noqa: E402
import world as world_mod  # noqa: E402
from protocols import ApiError  # noqa: E402


class _Service:
    """The models answering one signing name, with their lookup tables."""

    def __init__(self, model_names):
        self.models = [protocols.load_model(n) for n in model_names]
        self.protocol = self.models[0].metadata["protocol"]
        self.router = protocols.RestRouter(self.models) if self.protocol == "rest-json" else None
        # AWS error code -> HTTP status, from the error shapes of the models.
        self.error_status = {}
        for model in self.models:
            for name in model.shape_names:
                shape = model.shape_for(name)
                err = shape.metadata.get("error")
                if shape.metadata.get("exception") and err and "httpStatusCode" in err:
                    self.error_status[err.get("code", name)] = err["httpStatusCode"]
                    self.error_status.setdefault(name, err["httpStatusCode"])


_SERVICES = {}
_SERVICES_LOCK = threading.Lock()


def _service(signing_name):
    with _SERVICES_LOCK:
        if signing_name not in _SERVICES:
            names = world_mod.SIGNING_NAMES.get(signing_name)
            _SERVICES[signing_name] = _Service(names) if names else None
        return _SERVICES[signing_name]


def _guess_protocol(headers, body):
    if headers.get("x-amz-target"):
        return "json"
    if b"Action=" in (body or b""):
        return "query"
    return "rest-json"


# Errors of authentication, per protocol: json and rest-json use the
# exception names, query uses the short codes.
_AUTH_ERRORS = {
    "missing": (("MissingAuthenticationTokenException", "MissingAuthenticationToken"), 403),
    "incomplete": (("IncompleteSignatureException", "IncompleteSignature"), 400),
    "mismatch": (("InvalidSignatureException", "SignatureDoesNotMatch"), 403),
    "expired": (("InvalidSignatureException", "SignatureDoesNotMatch"), 403),
    "unknown-key": (("UnrecognizedClientException", "InvalidClientTokenId"), 403),
    "expired-token": (("ExpiredTokenException", "ExpiredToken"), 403),
}


def _auth_error(protocol, kind, message):
    (json_code, query_code), status = _AUTH_ERRORS[kind]
    if protocol == "query":
        return ApiError(query_code, message, status)
    # The front door of JSON services names these errors with its own
    # namespace, which clients strip.
    return ApiError(json_code, message, status, namespace="com.amazon.coral.service")


def _injected_error(service, model, svc, operation, identity, rule):
    """The error answer an injected failure rule asks for."""
    kind = rule.get("error", "InternalError")
    query = svc.protocol == "query"
    shapes = set(model.shape_names)
    prefix = model.metadata.get("signingName") or model.metadata.get("endpointPrefix")
    who = identity["arn"] if identity else "anonymous"
    if kind == "AccessDenied":
        code, status = ("AccessDenied" if query else "AccessDeniedException"), 403
        message = (f"User: {who} is not authorized to perform: {prefix}:{operation} because no "
                   f"identity-based policy allows the {prefix}:{operation} action")
    elif kind == "Throttling":
        if query:
            code = "Throttling"
        elif "ThrottlingException" in shapes:
            code = "ThrottlingException"
        elif "TooManyRequestsException" in shapes:
            code = "TooManyRequestsException"
        else:
            code = "ThrottlingException"
        status = svc.error_status.get(code, 400)
        message = "Rate exceeded"
    elif kind == "InternalError":
        code = "InternalServerException" if (
            not query and "InternalServerException" in shapes) else "InternalFailure"
        status = 500
        message = "The request processing has failed because of an unknown error."
    else:
        code, status, message = kind, svc.error_status.get(kind, 400), "Injected failure"
    return ApiError(code, rule.get("message", message), rule.get("status", status),
                    sender=status < 500)


class _Disconnect(Exception):
    """Drop the connection without answering, like a failing network path."""


def _cut(body, rule):
    """The part of an answer's body a rule keeps: its first `bytes` bytes (a
    negative count drops that many from the end), by default the first half."""
    n = rule.get("bytes")
    if n is None:
        n = len(body) // 2
    return body[:n]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "AmazonAWS"
    sys_version = ""
    # Idle keep-alive connections are closed after a while, as AWS does.
    timeout = 60

    def log_message(self, fmt, *args):  # the request log replaces stderr noise
        pass

    def version_string(self):
        return self.server_version

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _handle(self):
        fake = self.server.fake
        body = self._read_body()
        raw_path, _, raw_query = self.path.partition("?")
        headers = list(self.headers.items())
        lower = {k.lower(): v for k, v in headers}
        request_id = str(uuid.uuid4())
        entry = {"time": datetime.datetime.now(datetime.timezone.utc).isoformat(),
                 "requestId": request_id, "method": self.command, "path": raw_path,
                 "service": None, "operation": None, "region": None, "account": None,
                 "accessKeyId": None}
        model = None
        protocol = _guess_protocol(lower, body)
        try:
            answer, model = self._dispatch(fake, entry, body, raw_path, raw_query, headers,
                                           lower, request_id)
        except _Disconnect:
            entry.pop("_svc", None)
            entry.pop("_model", None)
            entry["status"] = None
            fake._record(entry)
            self.close_connection = True
            return
        except ApiError as err:
            # Before the operation is known, the first model of the service
            # still fixes the protocol and the JSON version of the answer.
            model = entry.get("_model") or (
                entry["_svc"].models[0] if entry.get("_svc") else None)
            if model is not None:
                protocol = model.metadata["protocol"]
            entry["errorCode"] = err.code
            answer = protocols.error(protocol, err, request_id, model)
        except Exception as exc:  # a fault of the fake itself: answer like AWS would
            entry["errorCode"] = "InternalFailure"
            entry["fault"] = repr(exc)
            answer = protocols.error(protocol, ApiError("InternalFailure", repr(exc), 500,
                                                        sender=False), request_id, model)
        entry.pop("_svc", None)
        entry.pop("_model", None)
        entry["status"] = answer.status
        fake._record(entry)
        self.send_response(answer.status)
        for k, v in answer.headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(answer.body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = getattr(answer, "cut_at", None)
        if cut is None:
            self.wfile.write(answer.body)
            return
        # Cut off mid-answer: the headers promised the whole body.
        self.wfile.write(answer.body[:cut])
        self.wfile.flush()
        self.close_connection = True

    def _dispatch(self, fake, entry, body, raw_path, raw_query, headers, lower, request_id):
        # IAM Identity Center calls are not signed; they are recognised by
        # method, path and headers and answered on their own (sso.py).
        sso_route = sso_mod.route(self.command, raw_path, lower)
        if sso_route is not None:
            service, operation = sso_route
            return sso_mod.handle(fake.sso, service, operation, sigv4.query_pairs(raw_query),
                                  lower, body, entry, request_id), None

        auth_value = lower.get("authorization")
        protocol = _guess_protocol(lower, body)
        if not auth_value:
            raise _auth_error(protocol, "missing", "Missing Authentication Token")
        auth = sigv4.parse_authorization(auth_value)
        if auth is None:
            raise _auth_error(protocol, "incomplete",
                              f"Authorization header requires 'Credential', 'Signature' and "
                              f"'SignedHeaders' parameters. Authorization={auth_value}")
        entry["region"] = auth.region
        entry["accessKeyId"] = auth.access_key
        svc = _service(auth.service)
        if svc is None:
            raise _auth_error(protocol, "mismatch",
                              f"Credential should be scoped to correct service: '{auth.service}'.")
        entry["_svc"] = svc

        # Which operation?
        query_pairs = sigv4.query_pairs(raw_query)
        form = {}
        if svc.protocol == "json":
            target = lower.get("x-amz-target", "")
            prefix, _, op_name = target.rpartition(".")
            found = [m for m in svc.models if m.metadata.get("targetPrefix") == prefix and
                     op_name in m.operation_names]
            if not found:
                raise ApiError("UnknownOperationException", "", 400)
            model, op = found[0], found[0].operation_model(op_name)
            labels = {}
        elif svc.protocol == "query":
            form = dict(query_pairs)
            if body:
                form.update(urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True))
            op_name = form.get("Action", "")
            model = svc.models[0]
            if op_name not in model.operation_names:
                raise ApiError("InvalidAction",
                               f"Could not find operation {op_name} for version "
                               f"{form.get('Version', 'NO_VERSION_SPECIFIED')}", 400)
            op = model.operation_model(op_name)
            labels = {}
        else:
            match = svc.router.match(self.command, raw_path, query_pairs)
            if match is None:
                raise ApiError("UnknownOperationException", "Unknown operation", 404)
            model, op, labels = match
        entry["service"] = model.service_name
        entry["operation"] = op.name
        entry["_model"] = model

        # Who is calling, and is the request signed by them?
        now = time.time()
        identity = fake.world.identity(auth.access_key)
        token = lower.get("x-amz-security-token")
        if identity is None or identity["sessionToken"] != token:
            raise _auth_error(svc.protocol, "unknown-key",
                              "The security token included in the request is invalid.")
        if identity["expires"] is not None and identity["expires"] < now:
            raise _auth_error(svc.protocol, "expired-token",
                              "The security token included in the request is expired")
        entry["account"] = identity["account"]
        problem = sigv4.check(auth, identity["secret"], self.command, raw_path, raw_query,
                              headers, body)
        if problem is not None:
            raise _auth_error(svc.protocol, problem[0], problem[1])

        # Request members.
        if svc.protocol == "json":
            params, unknown = protocols.parse_json_request(op, body)
        elif svc.protocol == "query":
            params, unknown = protocols.parse_query_request(op, form)
        else:
            params, unknown = protocols.parse_rest_json_request(
                op, labels, query_pairs, {k.lower(): v for k, v in headers}, body)
        entry["params"] = params
        if unknown:
            entry["unknownParams"] = unknown

        handler, paging = world_mod.OPERATIONS.get((model.service_name, op.name), (None, None))
        if handler is None:
            raise ApiError("UnknownOperationException" if svc.protocol != "query" else
                           "InvalidAction", f"{op.name} is not answered by this fake", 400)

        problems = []
        if op.input_shape is not None:
            protocols.validate(op.input_shape, params, "", problems)
        if problems:
            n = len(problems)
            raise world_mod.validation_error(
                model.service_name,
                f"{n} validation error{'s' if n > 1 else ''} detected: " + "; ".join(problems))

        service, region, account = model.service_name, auth.region, identity["account"]
        page = world_mod.page_number(params, paging)
        delay = fake.world.latency_for(service, op.name, region, account, params, page)
        if delay > 0:
            entry["delayMs"] = round(delay * 1000)
            time.sleep(delay)
        rule = fake.world.failure_for(service, op.name, region, account, params, page)
        call = world_mod.Call(fake.world, service, op.name, region, account, identity, params)
        if op.name == "AssumeRole":
            # Logged even when the call is made to fail.
            entry.update({"roleArn": params.get("RoleArn"),
                          "roleSessionName": params.get("RoleSessionName"),
                          "durationSeconds": params.get("DurationSeconds")})
        kind = None
        if rule is not None:
            kind = rule.get("error", "InternalError")
            entry["injected"] = True
            entry["effect"] = kind
            if kind == "Malformed" and "bytes" not in rule:
                answer = protocols.malformed(model, request_id)
                answer.status = rule.get("status", 200)
                return answer, model
            if kind == "Disconnect":
                raise _Disconnect()
            if kind not in ("Malformed", "Truncate"):
                raise _injected_error(service, model, svc, op.name, identity, rule)
        # Malformed with "bytes" and Truncate send part of the real answer.
        try:
            output = handler(call, paging)
        except ApiError as err:
            err.status = svc.error_status.get(err.code, err.status)
            raise
        finally:
            entry.update(call.extra_log)
        answer = protocols.success(model, op, output, request_id)
        if kind == "Malformed":
            answer.body = _cut(answer.body, rule)
            answer.status = rule.get("status", 200)
        elif kind == "Truncate":
            answer.cut_at = len(_cut(answer.body, rule))
        return answer, model


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # The benchmark opens hundreds of connections at once.
    request_queue_size = 1024

    def handle_error(self, request, client_address):
        # Clients drop idle keep-alive connections whenever they like; that is
        # not worth a traceback. Anything else still gets one.
        exc = sys.exc_info()[1]
        if isinstance(exc, (ConnectionResetError, BrokenPipeError, TimeoutError)):
            return
        super().handle_error(request, client_address)


class FakeAws:
    """The fake as an object: start() returns the port, stop() ends it."""

    def __init__(self, scenario, log_path=None, host="127.0.0.1", port=0, keep_requests=True):
        if isinstance(scenario, (str, os.PathLike)):
            with open(scenario) as f:
                scenario = json.load(f)
        self.scenario = scenario
        self.world = world_mod.World(scenario)
        self._keep_requests = keep_requests
        self.sso = sso_mod.SsoWorld(scenario, self.world)
        self._host = host
        self._port = port
        self._log_path = log_path
        self._log_file = None
        self._lock = threading.Lock()
        self._requests = []
        self._server = None
        self._thread = None

    def start(self):
        # Load every model before listening, so the first requests (and a
        # benchmark's first burst) do not wait for it.
        for name in world_mod.SIGNING_NAMES:
            _service(name)
        if self._log_path:
            self._log_file = open(self._log_path, "a", buffering=1)
        self._server = _Server((self._host, self._port), _Handler)
        self._server.fake = self
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.1}, daemon=True)
        self._thread.start()
        return self.port

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join()
            self._server = None
        if self._log_file is not None:
            self._log_file.close()
            self._log_file = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    @property
    def issued_credentials(self):
        """Every set of credentials AssumeRole issued: dicts with accessKeyId,
        secretAccessKey, sessionToken and account."""
        with self.world._lock:
            return list(self.world.issued)

    def set_rules(self, failures=None, latency=None):
        """Replaces the scenario's failure and latency rules."""
        self.world.set_rules(failures, latency)

    def _record(self, entry):
        line = json.dumps(entry, default=str, sort_keys=True)
        with self._lock:
            if self._keep_requests:
                self._requests.append(json.loads(line))
            if self._log_file is not None:
                self._log_file.write(line + "\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scenario", required=True, help="scenario JSON file")
    parser.add_argument("--port", type=int, default=0, help="port to listen on (0: any free)")
    parser.add_argument("--port-file", help="file to write the port to once listening")
    parser.add_argument("--log", help="file to append one JSON line per request to")
    parser.add_argument("--seed", type=int,
                        help="seed of the random rules (instead of the scenario's)")
    args = parser.parse_args(argv)

    with open(args.scenario) as f:
        scenario = json.load(f)
    if args.seed is not None:
        scenario["seed"] = args.seed
    # Nobody reads the in-memory log of a server run on its own: a long run
    # would only grow it.
    fake = FakeAws(scenario, log_path=args.log, port=args.port, keep_requests=False)
    port = fake.start()
    if args.port_file:
        # Written atomically so a reader never sees a half-written port.
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    else:
        print(port, flush=True)

    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    while not done.wait(1):
        pass
    fake.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
