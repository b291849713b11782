"""IAM Identity Center for the fake: the portal's GetRoleCredentials and the
OIDC service's CreateToken (refresh-token grant).

Neither call is SigV4-signed: the portal takes the access token in the
x-amz-sso_bearer_token header, CreateToken the client secret and refresh
token in its body. Requests are therefore recognised by method and path
before the signature check (`route`), and answered here.

Scenario key "sso" (all optional):

    "sso": {
      "accessTokens": {"TOKEN": {"expiresInSeconds": 3600}},
      "clients": {"CLIENT-ID": {"clientSecret": "...", "refreshTokens": ["RT"]}},
      "assignments": {"111111111111": ["ReadOnly"]},
      "tokenLifetimeSeconds": 3600,
      "credentialLifetimeSeconds": 3600
    }
"""

import secrets
import threading
import time

import protocols
from protocols import ApiError


def route(method, path, headers):
    """The (log name, operation) of an IAM Identity Center request, or None."""
    if method == "GET" and path == "/federation/credentials" and \
            "x-amz-sso_bearer_token" in headers:
        return "sso", "GetRoleCredentials"
    if method == "POST" and path == "/token" and "authorization" not in headers:
        return "sso-oidc", "CreateToken"
    return None


class SsoWorld:
    """Tokens, client registrations and role assignments of one scenario."""

    def __init__(self, scenario, world):
        conf = scenario.get("sso") or {}
        self._world = world
        self._lock = threading.Lock()
        now = time.time()
        self.token_lifetime = conf.get("tokenLifetimeSeconds", 3600)
        self.credential_lifetime = conf.get("credentialLifetimeSeconds", 3600)
        self.access_tokens = {
            token: now + spec.get("expiresInSeconds", 3600)
            for token, spec in (conf.get("accessTokens") or {}).items()}
        self.clients = {
            cid: {"secret": c["clientSecret"], "refresh": set(c.get("refreshTokens") or [])}
            for cid, c in (conf.get("clients") or {}).items()}
        self.assignments = conf.get("assignments") or {}

    def get_role_credentials(self, params):
        token = params.get("accessToken")
        with self._lock:
            expires = self.access_tokens.get(token)
        if expires is None or expires < time.time():
            raise ApiError("UnauthorizedException", "Session token not found or invalid", 401)
        account, role = params.get("accountId"), params.get("roleName")
        if role not in (self.assignments.get(account) or []):
            raise ApiError("ForbiddenException", "No access", 403)
        creds = self._world.issue_session(account, role, "sso-user", self.credential_lifetime)
        return {"roleCredentials": {
            "accessKeyId": creds["accessKeyId"],
            "secretAccessKey": creds["secretAccessKey"],
            "sessionToken": creds["sessionToken"],
            "expiration": int(creds["expiration"]) * 1000,
        }}

    def create_token(self, params):
        def oidc_error(code, error, description, status=400):
            return ApiError(code, "", status,
                            fields={"error": error, "error_description": description})

        if params.get("grantType") != "refresh_token":
            raise oidc_error("UnsupportedGrantTypeException", "unsupported_grant_type",
                             "Only the refresh_token grant is served by this fake")
        with self._lock:
            client = self.clients.get(params.get("clientId"))
            if client is None or client["secret"] != params.get("clientSecret"):
                raise oidc_error("InvalidClientException", "invalid_client",
                                 "Invalid client provided", 401)
            refresh = params.get("refreshToken")
            if refresh not in client["refresh"]:
                raise oidc_error("InvalidGrantException", "invalid_grant",
                                 "Invalid refresh token provided")
            # Refresh tokens rotate: the used one is spent.
            client["refresh"].discard(refresh)
            new_refresh = "rt-" + secrets.token_urlsafe(24)
            client["refresh"].add(new_refresh)
            access = "at-" + secrets.token_urlsafe(32)
            self.access_tokens[access] = time.time() + self.token_lifetime
        return {"accessToken": access, "tokenType": "Bearer",
                "expiresIn": self.token_lifetime, "refreshToken": new_refresh}


def handle(sso_world, service, operation, query_pairs, headers, body, entry, request_id):
    """Answers one IAM Identity Center request; returns a protocols.Answer."""
    model = protocols.load_model(service)
    op = model.operation_model(operation)
    entry.update({"service": service, "operation": operation})
    try:
        params, unknown = protocols.parse_rest_json_request(op, {}, query_pairs, headers, body)
        # Secrets never reach the request log.
        entry["params"] = {k: v for k, v in params.items()
                           if k not in ("accessToken", "clientSecret", "refreshToken")}
        if unknown:
            entry["unknownParams"] = unknown
        problems = []
        protocols.validate(op.input_shape, params, "", problems)
        if problems:
            raise ApiError("InvalidRequestException", "; ".join(problems), 400)
        if operation == "GetRoleCredentials":
            entry["account"] = params.get("accountId")
            output = sso_world.get_role_credentials(params)
        else:
            output = sso_world.create_token(params)
        return protocols.success(model, op, output, request_id)
    except ApiError as err:
        entry["errorCode"] = err.code
        return protocols.error("rest-json", err, request_id, model)
