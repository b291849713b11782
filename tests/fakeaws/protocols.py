"""Wire protocols of the fake: reading requests and writing answers.

Everything here is driven by botocore's service models, so member names,
locations, list wrappers and timestamp formats are exactly those the real
services use. The server side of each protocol is the mirror image of the
client side botocore implements:

  json       X-Amz-Target names the operation, the body is a JSON document
  rest-json  method and path name the operation; members live in the path,
             the query string, headers and a JSON body
  query      form-encoded Action/Version plus flattened members; XML answers
"""

import base64
import datetime
import json
import re
import urllib.parse
from xml.sax.saxutils import escape as xml_escape

import botocore.session

_SESSION = botocore.session.get_session()
_MODELS = {}


def load_model(name):
    """Returns botocore's ServiceModel for a service (cached)."""
    model = _MODELS.get(name)
    if model is None:
        model = _SESSION.get_service_model(name)
        _MODELS[name] = model
    return model


class ApiError(Exception):
    """An error answer: an AWS error code, its message and HTTP status.

    `fields` holds extra members of the error structure (for example
    `resourceId` of a ResourceNotFoundException)."""

    def __init__(self, code, message, status=400, fields=None, sender=True, namespace=None):
        super().__init__(f"{code}: {message}")
        self.namespace = namespace
        self.code = code
        self.message = message
        self.status = status
        self.fields = fields or {}
        self.sender = sender


# --------------------------------------------------------------------------
# Operation lookup
# --------------------------------------------------------------------------


def _compile_uri(request_uri):
    path, _, fixed_query = request_uri.partition("?")
    pattern = ""
    pos = 0
    labels = []
    for m in re.finditer(r"\{([^}]+)\}", path):
        pattern += re.escape(path[pos:m.start()])
        name = m.group(1)
        if name.endswith("+"):
            labels.append(name[:-1])
            pattern += "(.+)"
        else:
            labels.append(name)
            pattern += "([^/]+)"
        pos = m.end()
    pattern += re.escape(path[pos:])
    fixed = urllib.parse.parse_qs(fixed_query, keep_blank_values=True)
    return re.compile("^" + pattern + "/?$"), labels, fixed


class RestRouter:
    """Finds a rest-json operation from the method and path of a request."""

    def __init__(self, models):
        self._routes = []
        for model in models:
            for op_name in model.operation_names:
                op = model.operation_model(op_name)
                regex, labels, fixed = _compile_uri(op.http["requestUri"])
                self._routes.append((op.http["method"], regex, labels, fixed, model, op))
        # Longer literal paths first, so /workspaces-list is not taken for
        # /workspaces/{workspaceId}.
        self._routes.sort(key=lambda r: -len(r[1].pattern.replace("([^/]+)", "")))

    def match(self, method, path, query_pairs):
        for m_method, regex, labels, fixed, model, op in self._routes:
            if m_method != method:
                continue
            m = regex.match(path)
            if not m:
                continue
            keys = {k for k, _ in query_pairs}
            if any(k not in keys for k in fixed):
                continue
            values = {label: urllib.parse.unquote(v) for label, v in zip(labels, m.groups())}
            return model, op, values
        return None


# --------------------------------------------------------------------------
# Request parsing
# --------------------------------------------------------------------------


def _scalar_from_text(shape, text):
    t = shape.type_name
    if t in ("integer", "long"):
        try:
            return int(text)
        except ValueError:
            raise ApiError("SerializationException", f"invalid integer value {text!r}")
    if t in ("float", "double"):
        return float(text)
    if t == "boolean":
        return text.lower() == "true"
    return text


def _member_name(member_shape, default):
    return member_shape.serialization.get("name", default)


def from_json(shape, value, unknown, path=""):
    """Converts a decoded JSON value into member-name keyed params."""
    if value is None:
        return None
    t = shape.type_name
    if t == "structure":
        if not isinstance(value, dict):
            raise ApiError("SerializationException", f"expected an object at {path or 'top level'}")
        out = {}
        by_wire = {_member_name(s, n): (n, s) for n, s in shape.members.items()
                   if not s.serialization.get("location")}
        for key, v in value.items():
            if key not in by_wire:
                unknown.append(f"{path}{key}")
                continue
            name, member = by_wire[key]
            out[name] = from_json(member, v, unknown, f"{path}{key}.")
        return out
    if t == "list":
        if not isinstance(value, list):
            raise ApiError("SerializationException", f"expected a list at {path.rstrip('.')}")
        return [from_json(shape.member, v, unknown, path) for v in value]
    if t == "map":
        if not isinstance(value, dict):
            raise ApiError("SerializationException", f"expected an object at {path.rstrip('.')}")
        return {k: from_json(shape.value, v, unknown, path) for k, v in value.items()}
    if t in ("integer", "long") and not isinstance(value, int):
        raise ApiError("SerializationException", f"expected an integer at {path.rstrip('.')}")
    if t == "string" and not isinstance(value, str):
        raise ApiError("SerializationException", f"expected a string at {path.rstrip('.')}")
    return value


def parse_json_request(op, body):
    unknown = []
    if not op.input_shape:
        return {}, unknown
    text = body.decode("utf-8") if body else "{}"
    try:
        doc = json.loads(text) if text.strip() else {}
    except ValueError:
        raise ApiError("SerializationException", "the request body is not valid JSON")
    return from_json(op.input_shape, doc, unknown), unknown


def parse_rest_json_request(op, labels, query_pairs, headers, body):
    unknown = []
    shape = op.input_shape
    if shape is None:
        return {}, unknown
    params = {}
    query = {}
    for k, v in query_pairs:
        query.setdefault(k, []).append(v)
    seen_query = set()
    for name, member in shape.members.items():
        loc = member.serialization.get("location")
        wire = member.serialization.get("name", name)
        if loc == "uri":
            if wire in labels:
                params[name] = _scalar_from_text(member, labels[wire])
        elif loc == "querystring":
            if member.type_name == "map":
                continue
            if wire in query:
                seen_query.add(wire)
                if member.type_name == "list":
                    params[name] = [_scalar_from_text(member.member, v) for v in query[wire]]
                else:
                    params[name] = _scalar_from_text(member, query[wire][0])
        elif loc == "header":
            value = headers.get(wire.lower())
            if value is not None:
                params[name] = _scalar_from_text(member, value)
    unknown.extend(k for k in query if k not in seen_query)
    body_members = {n: s for n, s in shape.members.items() if not s.serialization.get("location")}
    payload = shape.serialization.get("payload")
    if body_members and body and body.strip():
        try:
            doc = json.loads(body.decode("utf-8"))
        except ValueError:
            raise ApiError("SerializationException", "the request body is not valid JSON")
        if payload:
            params[payload] = from_json(shape.members[payload], doc, unknown)
        else:
            params.update(from_json(shape, doc, unknown))
    return params, unknown


def _from_flat(shape, flat, prefix, used):
    t = shape.type_name
    if t == "structure":
        out = {}
        for name, member in shape.members.items():
            key = f"{prefix}.{_member_name(member, name)}" if prefix else _member_name(member, name)
            value = _from_flat(member, flat, key, used)
            if value is not None:
                out[name] = value
        return out if (out or not prefix) else None
    if t == "list":
        if flat.get(prefix) == "":
            used.add(prefix)
            return []
        if shape.serialization.get("flattened"):
            item_prefix = prefix
        else:
            item_prefix = f"{prefix}.{shape.member.serialization.get('name', 'member')}"
        items = []
        i = 1
        while True:
            value = _from_flat(shape.member, flat, f"{item_prefix}.{i}", used)
            if value is None:
                break
            items.append(value)
            i += 1
        return items if items else None
    if t == "map":
        base = prefix if shape.serialization.get("flattened") else f"{prefix}.entry"
        key_name = shape.key.serialization.get("name", "key")
        value_name = shape.value.serialization.get("name", "value")
        out = {}
        i = 1
        while f"{base}.{i}.{key_name}" in flat:
            used.add(f"{base}.{i}.{key_name}")
            key = flat[f"{base}.{i}.{key_name}"]
            out[key] = _from_flat(shape.value, flat, f"{base}.{i}.{value_name}", used)
            i += 1
        return out if out else None
    if prefix in flat:
        used.add(prefix)
        return _scalar_from_text(shape, flat[prefix])
    return None


def parse_query_request(op, flat):
    used = {"Action", "Version"}
    params = _from_flat(op.input_shape, flat, "", used) if op.input_shape else {}
    unknown = sorted(k for k in flat if k not in used)
    return params or {}, unknown


# --------------------------------------------------------------------------
# Validation of input members, as the services do before running an operation
# --------------------------------------------------------------------------


def validate(shape, value, path, problems):
    if value is None:
        return
    t = shape.type_name
    meta = shape.metadata
    if t == "structure":
        for name in shape.required_members:
            if value.get(name) is None:
                problems.append(f"Value null at '{_lower_first(path + name)}' failed to satisfy "
                                "constraint: Member must not be null")
        for name, member in shape.members.items():
            if name in value:
                validate(member, value[name], f"{path}{name}.", problems)
        return
    where = _lower_first(path.rstrip("."))
    if t == "list":
        if "min" in meta and len(value) < meta["min"]:
            problems.append(f"Value '{value}' at '{where}' failed to satisfy constraint: "
                            f"Member must have length greater than or equal to {meta['min']}")
        if "max" in meta and len(value) > meta["max"]:
            problems.append(f"Value '{value}' at '{where}' failed to satisfy constraint: "
                            f"Member must have length less than or equal to {meta['max']}")
        for v in value:
            validate(shape.member, v, path, problems)
        return
    if t in ("integer", "long"):
        if "min" in meta and value < meta["min"]:
            problems.append(f"Value '{value}' at '{where}' failed to satisfy constraint: "
                            f"Member must have value greater than or equal to {meta['min']}")
        if "max" in meta and value > meta["max"]:
            problems.append(f"Value '{value}' at '{where}' failed to satisfy constraint: "
                            f"Member must have value less than or equal to {meta['max']}")
        return
    if t == "string" and isinstance(value, str):
        if "min" in meta and len(value) < meta["min"]:
            problems.append(f"Value '{value}' at '{where}' failed to satisfy constraint: "
                            f"Member must have length greater than or equal to {meta['min']}")
        if "max" in meta and len(value) > meta["max"]:
            problems.append(f"Value '{value}' at '{where}' failed to satisfy constraint: "
                            f"Member must have length less than or equal to {meta['max']}")
        pattern = meta.get("pattern")
        if pattern:
            try:
                ok = re.search(pattern, value)
            except re.error:
                ok = True
            if not ok:
                problems.append(f"Value '{value}' at '{where}' failed to satisfy constraint: "
                                f"Member must satisfy regular expression pattern: {pattern}")


def _lower_first(s):
    return s[:1].lower() + s[1:]


# --------------------------------------------------------------------------
# Answer serialisation
# --------------------------------------------------------------------------


def _epoch(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        return value.timestamp()
    return float(value)


def format_timestamp(value, fmt):
    seconds = _epoch(value)
    if fmt == "unixTimestamp":
        return int(seconds) if seconds == int(seconds) else seconds
    dt = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    if fmt == "rfc822":
        return dt.strftime("%a, %d %b %Y %H:%M:%S GMT")
    if dt.microsecond:
        return dt.strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z"
    return dt.strftime("%Y-%m-%dT%H:%M:%SZ")


def to_json(shape, value, default_ts="unixTimestamp"):
    """Turns member-name keyed output into the JSON document AWS sends."""
    if value is None:
        return None
    t = shape.type_name
    if t == "structure":
        out = {}
        for name, member in shape.members.items():
            if member.serialization.get("location"):
                continue
            if name in value and value[name] is not None:
                out[_member_name(member, name)] = to_json(member, value[name], default_ts)
        return out
    if t == "list":
        return [to_json(shape.member, v, default_ts) for v in value]
    if t == "map":
        return {k: to_json(shape.value, v, default_ts) for k, v in value.items()}
    if t == "timestamp":
        return format_timestamp(value, shape.serialization.get("timestampFormat", default_ts))
    if t == "blob":
        raw = value.encode() if isinstance(value, str) else value
        return base64.b64encode(raw).decode()
    return value


def _xml_text(shape, value):
    t = shape.type_name
    if t == "boolean":
        return "true" if value else "false"
    if t == "timestamp":
        return format_timestamp(value, shape.serialization.get("timestampFormat", "iso8601"))
    if t == "blob":
        raw = value.encode() if isinstance(value, str) else value
        return base64.b64encode(raw).decode()
    return xml_escape(str(value))


def to_xml(shape, value, tag):
    if value is None:
        return ""
    t = shape.type_name
    if t == "structure":
        inner = "".join(
            to_xml(member, value[name], _member_name(member, name))
            for name, member in shape.members.items() if value.get(name) is not None)
        return f"<{tag}>{inner}</{tag}>"
    if t == "list":
        item_tag = shape.member.serialization.get("name", "member")
        if shape.serialization.get("flattened"):
            return "".join(to_xml(shape.member, v, tag) for v in value)
        return f"<{tag}>" + "".join(to_xml(shape.member, v, item_tag) for v in value) + f"</{tag}>"
    if t == "map":
        key_name = shape.key.serialization.get("name", "key")
        value_name = shape.value.serialization.get("name", "value")
        entries = "".join(
            f"<entry>{to_xml(shape.key, k, key_name)}{to_xml(shape.value, v, value_name)}</entry>"
            for k, v in value.items())
        return f"<{tag}>{entries}</{tag}>"
    return f"<{tag}>{_xml_text(shape, value)}</{tag}>"


class Answer:
    """An HTTP answer ready to send."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body


def success(model, op, output, request_id):
    protocol = model.metadata["protocol"]
    shape = op.output_shape
    output = output or {}
    if protocol == "json":
        body = json.dumps(to_json(shape, output) if shape else {}).encode()
        ctype = f"application/x-amz-json-{model.metadata.get('jsonVersion', '1.0')}"
        return Answer(200, {"Content-Type": ctype, "x-amzn-RequestId": request_id}, body)
    if protocol == "rest-json":
        headers = {"Content-Type": "application/json", "x-amzn-RequestId": request_id}
        status = op.http.get("responseCode", 200)
        if shape:
            for name, member in shape.members.items():
                loc = member.serialization.get("location")
                if loc == "header" and output.get(name) is not None:
                    headers[_member_name(member, name)] = str(output[name])
                elif loc == "statusCode" and output.get(name) is not None:
                    status = int(output[name])
        body = json.dumps(to_json(shape, output) if shape else {}).encode()
        return Answer(status, headers, body)
    # query
    ns = model.metadata.get("xmlNamespace", "")
    result = ""
    if shape:
        wrapper = op.metadata.get("resultWrapper") or f"{op.name}Result"
        result = to_xml(shape, output, wrapper)
    body = (f'<{op.name}Response xmlns="{ns}">{result}'
            f"<ResponseMetadata><RequestId>{request_id}</RequestId></ResponseMetadata>"
            f"</{op.name}Response>\n").encode()
    return Answer(200, {"Content-Type": "text/xml", "x-amzn-RequestId": request_id}, body)


def error(protocol, err, request_id, model=None):
    """Error answer in the form the protocol uses."""
    if protocol == "query":
        ns = model.metadata.get("xmlNamespace", "") if model else ""
        kind = "Sender" if err.sender else "Receiver"
        body = (f'<ErrorResponse xmlns="{ns}"><Error><Type>{kind}</Type>'
                f"<Code>{xml_escape(err.code)}</Code><Message>{xml_escape(err.message)}</Message>"
                f"</Error><RequestId>{request_id}</RequestId></ErrorResponse>\n").encode()
        return Answer(err.status, {"Content-Type": "text/xml", "x-amzn-RequestId": request_id},
                      body)
    message_key = "message"
    if model is not None and err.code in model.shape_names:
        members = model.shape_for(err.code).members
        if "Message" in members and "message" not in members:
            message_key = "Message"
    doc = {message_key: err.message}
    doc.update(err.fields)
    if protocol == "json":
        doc = {"__type": f"{err.namespace}#{err.code}" if err.namespace else err.code, **doc}
        version = model.metadata.get("jsonVersion", "1.0") if model else "1.0"
        ctype = f"application/x-amz-json-{version}"
        headers = {"Content-Type": ctype, "x-amzn-RequestId": request_id}
    else:
        # AWS appends the service's internal namespace to the code; clients
        # take what stands before the colon.
        namespace = err.namespace or (
            f"com.amazonaws.{model.metadata.get('endpointPrefix', 'service')}" if model else
            "com.amazon.coral.service")
        headers = {"Content-Type": "application/json", "x-amzn-RequestId": request_id,
                   "x-amzn-ErrorType": f"{err.code}:http://internal.amazon.com/coral/{namespace}/"}
    return Answer(err.status, headers, json.dumps(doc).encode())


def malformed(model, request_id):
    """A success status whose body cannot be parsed, to exercise client parsers."""
    protocol = model.metadata["protocol"]
    if protocol == "query":
        return Answer(200, {"Content-Type": "text/xml", "x-amzn-RequestId": request_id},
                      b"<Response><Unclosed>")
    ctype = ("application/json" if protocol == "rest-json" else
             f"application/x-amz-json-{model.metadata.get('jsonVersion', '1.0')}")
    return Answer(200, {"Content-Type": ctype, "x-amzn-RequestId": request_id},
                  b'{"truncated": [')
