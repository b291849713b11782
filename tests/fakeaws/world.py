"""The fake's view of AWS: identities, the organisation, per-account and
per-region resources, and the operations that read them.

Operations are data: OPERATIONS maps (service, operation) to a handler and,
for listing operations, to the paging members the real API uses. Handlers
receive the parsed request members and answer with member-name keyed output,
which the protocol layer turns into the wire form.
"""

import base64
import fnmatch
import hashlib
import json
import secrets
import threading
import time

from protocols import ApiError

# Fixed creation time for every resource, so answers are reproducible.
CREATED = 1700000000

# Page sizes used when neither the request nor the scenario names one. They
# are the documented defaults of the services where there is one.
DEFAULT_PAGE_SIZE = {
    "organizations": 20,
    "athena": 50,
    "redshift": 100,
    "amp": 100,
    "iottwinmaker": 25,
    "oam": 100,
    "opensearchserverless": 100,
    "redshift-serverless": 100,
}


class Call:
    """What a handler knows about the request it answers."""

    def __init__(self, world, service, operation, region, account, identity, params):
        self.world = world
        self.service = service
        self.operation = operation
        self.region = region
        self.account = account
        self.identity = identity
        self.params = params
        self.extra_log = {}

    def resources(self, kind):
        return self.world.resources(self.account, self.region).get(kind) or []


def _stable_hex(text, n):
    # Generated IDs must not change between runs, so no built-in hash().
    return hashlib.sha256(text.encode()).hexdigest()[:n]


def _uuid_like(text):
    h = _stable_hex(text, 32)
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def _arn(service, region, account, resource):
    return f"arn:aws:{service}:{region}:{account}:{resource}"


def _is_query(service):
    return service in ("sts", "redshift")


def validation_error(service, message):
    if _is_query(service):
        return ApiError("ValidationError", message)
    if service == "organizations":
        return ApiError("InvalidInputException", message, fields={"Reason": "INVALID_INPUT"})
    if service == "athena":
        return ApiError("InvalidRequestException", message)
    if service == "oam":
        return ApiError("InvalidParameterException", message)
    return ApiError("ValidationException", message)


# --------------------------------------------------------------------------
# Paging
# --------------------------------------------------------------------------


class Paging:
    """Paging members of one listing operation."""

    def __init__(self, input_token, output_token, limit_key, result_key):
        self.input_token = input_token
        self.output_token = output_token
        self.limit_key = limit_key
        self.result_key = result_key


# Real tokens are standard base64 and routinely hold '+', '/' and '='. The
# two leading bytes make every token start with "+/", so a client that does
# not percent-encode tokens in a query string fails at once, not by chance.
_TOKEN_MAGIC = b"\xfb\xff"


def _encode_token(doc):
    return base64.b64encode(_TOKEN_MAGIC + json.dumps(doc).encode()).decode()


def _decode_token(token):
    raw = base64.b64decode(token.encode(), validate=True)
    if not raw.startswith(_TOKEN_MAGIC):
        raise ValueError("not a token of this fake")
    return json.loads(raw[len(_TOKEN_MAGIC):].decode())


def _token_scope(call, paging):
    # A token is only good for the operation and filter it was issued for, as
    # with the real services.
    scope = {k: v for k, v in call.params.items()
             if k not in (paging.input_token, paging.limit_key)}
    return f"{call.service}:{call.operation}:{call.account}:{call.region}:" + json.dumps(
        scope, sort_keys=True, default=str)


def paginate(call, paging, items):
    """Returns (page items, next token or None); items may be a list or dict."""
    as_map = isinstance(items, dict)
    seq = list(items.items()) if as_map else list(items)
    token = call.params.get(paging.input_token)
    offset, page = 0, 1
    if token:
        try:
            doc = _decode_token(token)
            if doc["s"] != _token_scope(call, paging):
                raise ValueError("token of another listing")
            offset, page = int(doc["o"]), int(doc["p"])
        except (ValueError, KeyError, TypeError, UnicodeDecodeError):
            raise validation_error(call.service, "The specified pagination token is invalid.")
    configured = call.world.page_size(f"{call.service}:{call.operation}", page)
    size = DEFAULT_PAGE_SIZE.get(call.service, 100) if configured is None else configured
    limit = call.params.get(paging.limit_key) if paging.limit_key else None
    if limit:
        size = limit if configured is None else min(size, limit)
    chunk = seq[offset:offset + size]
    next_token = None
    if offset + size < len(seq):
        doc = {"o": offset + size, "p": page + 1, "s": _token_scope(call, paging)}
        next_token = _encode_token(doc)
    return (dict(chunk) if as_map else chunk), next_token


def page_number(params, paging):
    """Which page a request asks for (1 for the first), for failure rules."""
    token = params.get(paging.input_token) if paging else None
    if not token:
        return 1
    try:
        return int(_decode_token(token)["p"])
    except (ValueError, KeyError, TypeError, UnicodeDecodeError):
        return 0


def _page_output(call, paging, items, convert):
    chunk, token = paginate(call, paging, items)
    if isinstance(chunk, dict):
        out = {paging.result_key: chunk}
    else:
        out = {paging.result_key: [convert(x) for x in chunk]}
    if token:
        out[paging.output_token] = token
    return out


# --------------------------------------------------------------------------
# Organizations
# --------------------------------------------------------------------------


def _org_parent(call):
    org = call.world.org
    if org is None:
        raise ApiError("AWSOrganizationsNotInUseException",
                       "Your account is not a member of an organization.")
    if call.account != org["managementAccount"]:
        raise ApiError("AccessDeniedException",
                       "You don't have permissions to access this resource.")
    parent = org["parents"].get(call.params["ParentId"])
    if parent is None:
        raise ApiError("ParentNotFoundException",
                       "We can't find a root or OU with the ParentId that you specified.")
    return parent


def list_accounts_for_parent(call, paging):
    parent = _org_parent(call)
    org = call.world.org

    def convert(a):
        return {
            "Id": a["id"],
            "Arn": a.get("arn") or
            f"arn:aws:organizations::{org['managementAccount']}:account/{org['id']}/{a['id']}",
            "Email": a.get("email", f"{a['id']}@example.com"),
            "Name": a.get("name", a["id"]),
            "Status": a.get("status", "ACTIVE"),
            "State": a.get("state", "ACTIVE"),
            "JoinedMethod": "CREATED",
            "JoinedTimestamp": CREATED,
        }

    return _page_output(call, paging, parent["accounts"], convert)


def list_units_for_parent(call, paging):
    parent = _org_parent(call)
    org = call.world.org

    def convert(u):
        return {
            "Id": u["id"],
            "Arn": f"arn:aws:organizations::{org['managementAccount']}:ou/{org['id']}/{u['id']}",
            "Name": u.get("name", u["id"]),
        }

    return _page_output(call, paging, parent["units"], convert)


# --------------------------------------------------------------------------
# Amazon Managed Service for Prometheus
# --------------------------------------------------------------------------


def _amp_workspace(call, w, describe):
    out = {
        "workspaceId": w["id"],
        "alias": w.get("alias"),
        "arn": w.get("arn") or _arn("aps", call.region, call.account, f"workspace/{w['id']}"),
        "status": {"statusCode": w.get("status", "ACTIVE")},
        "createdAt": CREATED,
    }
    if describe:
        out["prometheusEndpoint"] = w.get(
            "endpoint",
            f"https://aps-workspaces.{call.region}.amazonaws.com/workspaces/{w['id']}/")
    return out


def amp_list_workspaces(call, paging):
    alias = call.params.get("alias")
    items = [w for w in call.resources("prometheus")
             if not alias or (w.get("alias") or "").startswith(alias)]
    return _page_output(call, paging, items, lambda w: _amp_workspace(call, w, False))


def amp_describe_workspace(call, _):
    wid = call.params["workspaceId"]
    for w in call.resources("prometheus"):
        if w["id"] == wid:
            return {"workspace": _amp_workspace(call, w, True)}
    raise ApiError("ResourceNotFoundException", f"Workspace not found: {wid}", 404,
                   fields={"resourceId": wid, "resourceType": "Workspace"})


# --------------------------------------------------------------------------
# OpenSearch Service (both the Elasticsearch and the OpenSearch API)
# --------------------------------------------------------------------------


def _engine_type(d):
    return "OpenSearch" if str(d.get("engineVersion") or "").startswith("OpenSearch_") \
        else "Elasticsearch"


def es_list_domain_names(call, _):
    wanted = call.params.get("EngineType")
    return {"DomainNames": [{"DomainName": d["name"], "EngineType": _engine_type(d)}
                            for d in call.resources("opensearch")
                            if not wanted or _engine_type(d) == wanted]}


def _describe_domains(call, version_key, cluster_key):
    names = call.params["DomainNames"]
    if len(names) > 5:
        raise validation_error(call.service,
                               "Please provide a maximum of 5 domain names to describe.")
    by_name = {d["name"]: d for d in call.resources("opensearch")}
    out = []
    for name in names:
        d = by_name.get(name)
        if d is None:
            continue
        status = {
            "DomainId": d.get("id", f"{call.account}/{name}"),
            "DomainName": name,
            "ARN": d.get("arn") or _arn("es", call.region, call.account, f"domain/{name}"),
            "Created": True,
            "Deleted": False,
            "Processing": False,
            cluster_key: {"InstanceType": "r6g.large.search", "InstanceCount": 1},
        }
        version = d.get("engineVersion", "OpenSearch_2.11")
        if version is not None:
            status[version_key] = version
        if d.get("endpoint") is not None:
            status["Endpoint"] = d["endpoint"]
        if d.get("endpoints") is not None:
            status["Endpoints"] = d["endpoints"]
        out.append(status)
    return {"DomainStatusList": out}


def es_describe_domains(call, _):
    return _describe_domains(call, "ElasticsearchVersion", "ElasticsearchClusterConfig")


def opensearch_describe_domains(call, _):
    return _describe_domains(call, "EngineVersion", "ClusterConfig")


# --------------------------------------------------------------------------
# OpenSearch Serverless
# --------------------------------------------------------------------------


def _collection_id(c):
    return c.get("id") or _stable_hex(c["name"], 20)


def aoss_list_collections(call, paging):
    filters = call.params.get("collectionFilters") or {}
    items = [c for c in call.resources("opensearchServerless")
             if (not filters.get("name") or c["name"] == filters["name"]) and
             (not filters.get("status") or c.get("status", "ACTIVE") == filters["status"])]

    def convert(c):
        cid = _collection_id(c)
        return {"id": cid, "name": c["name"], "status": c.get("status", "ACTIVE"),
                "arn": c.get("arn") or _arn("aoss", call.region, call.account, f"collection/{cid}")}

    return _page_output(call, paging, items, convert)


def aoss_batch_get_collection(call, _):
    ids = call.params.get("ids")
    names = call.params.get("names")
    if (ids is None) == (names is None):
        raise validation_error(call.service, "You must provide either ids or names")
    collections = call.resources("opensearchServerless")
    details, errors = [], []
    for wanted in (ids or names):
        key = "id" if ids is not None else "name"
        found = [c for c in collections
                 if (_collection_id(c) if key == "id" else c["name"]) == wanted]
        if not found:
            errors.append({key: wanted, "errorCode": "NOT_FOUND",
                           "errorMessage": "The specified collection could not be found."})
            continue
        c = found[0]
        cid = _collection_id(c)
        details.append({
            "id": cid,
            "name": c["name"],
            "status": c.get("status", "ACTIVE"),
            "type": c.get("type", "SEARCH"),
            "arn": c.get("arn") or _arn("aoss", call.region, call.account, f"collection/{cid}"),
            "createdDate": CREATED * 1000,
            "lastModifiedDate": CREATED * 1000,
            "collectionEndpoint": c.get("endpoint",
                                        f"https://{cid}.{call.region}.aoss.amazonaws.com"),
            "dashboardEndpoint": c.get(
                "dashboardEndpoint", f"https://{cid}.{call.region}.aoss.amazonaws.com/_dashboards"),
        })
    return {"collectionDetails": details, "collectionErrorDetails": errors}


# --------------------------------------------------------------------------
# Athena
# --------------------------------------------------------------------------


def _name_of(entry):
    return entry if isinstance(entry, str) else entry.get("name")


def _athena(call):
    athena = call.world.resources(call.account, call.region).get("athena")
    return athena if isinstance(athena, dict) else {}


def athena_list_data_catalogs(call, paging):
    catalogs = _athena(call).get("catalogs", [])
    return _page_output(call, paging, catalogs,
                        lambda c: {"CatalogName": _name_of(c),
                                   "Type": (c.get("type") if isinstance(c, dict) else None)
                                   or "GLUE"})


def athena_list_databases(call, paging):
    catalogs = _athena(call).get("catalogs", [])
    name = call.params["CatalogName"]
    for c in catalogs:
        if _name_of(c) == name:
            dbs = c.get("databases", []) if isinstance(c, dict) else []
            return _page_output(call, paging, dbs, lambda d: {"Name": _name_of(d)})
    raise ApiError("MetadataException", f"Catalog not found: {name}")


def athena_list_work_groups(call, paging):
    groups = _athena(call).get("workgroups", [])
    return _page_output(call, paging, groups, lambda g: {
        "Name": _name_of(g),
        "State": (g.get("state") if isinstance(g, dict) else None) or "ENABLED",
        "CreationTime": CREATED,
        "EngineVersion": {"SelectedEngineVersion": "AUTO",
                          "EffectiveEngineVersion": "Athena engine version 3"},
    })


# --------------------------------------------------------------------------
# Redshift and Redshift Serverless
# --------------------------------------------------------------------------


def redshift_describe_clusters(call, paging):
    limit = call.params.get("MaxRecords")
    if limit is not None and not 20 <= limit <= 100:
        raise ApiError("InvalidParameterValue", "MaxRecords must be between 20 and 100.")
    clusters = call.resources("redshift")
    wanted = call.params.get("ClusterIdentifier")
    if wanted is not None:
        clusters = [c for c in clusters if c["id"] == wanted]
        if not clusters:
            raise ApiError("ClusterNotFound", f"Cluster {wanted} not found.", 404)

    def convert(c):
        out = {
            "ClusterIdentifier": c["id"],
            "NodeType": c.get("nodeType", "ra3.xlplus"),
            "ClusterStatus": c.get("status", "available"),
            "ClusterAvailabilityStatus": "Available",
            "MasterUsername": c.get("masterUsername", "awsuser"),
            "Endpoint": {"Address": c.get(
                "endpoint", f"{c['id']}.abc123.{call.region}.redshift.amazonaws.com"),
                "Port": 5439},
            "ClusterCreateTime": CREATED,
            "NumberOfNodes": 1,
            "PubliclyAccessible": False,
            "Encrypted": True,
        }
        db = c.get("dbName", "dev")
        if db is not None:
            out["DBName"] = db
        if out["MasterUsername"] is None:
            del out["MasterUsername"]
        return out

    return _page_output(call, paging, clusters, convert)


def redshift_serverless_list_workgroups(call, paging):
    def convert(w):
        name = w["name"]
        return {
            "workgroupName": name,
            "workgroupId": w.get("id", _uuid_like(name)),
            "workgroupArn": _arn("redshift-serverless", call.region, call.account,
                                 f"workgroup/{name}"),
            "namespaceName": w.get("namespace", "default"),
            "status": w.get("status", "AVAILABLE"),
            "baseCapacity": 128,
            "creationDate": CREATED,
            "endpoint": {"address": f"{name}.{call.account}.{call.region}"
                                    ".redshift-serverless.amazonaws.com", "port": 5439},
        }

    return _page_output(call, paging, call.resources("redshiftServerless"), convert)


# --------------------------------------------------------------------------
# IoT TwinMaker
# --------------------------------------------------------------------------


def _twinmaker_arn(call, w):
    if "arn" in w:
        return w["arn"]
    return _arn("iottwinmaker", call.region, call.account, f"workspace/{w['id']}")


def twinmaker_list_workspaces(call, paging):
    def convert(w):
        out = {"arn": _twinmaker_arn(call, w), "workspaceId": w.get("id"),
               "creationDateTime": CREATED, "updateDateTime": CREATED}
        if w.get("description", "") is not None:
            out["description"] = w.get("description", "")
        return out

    return _page_output(call, paging, call.resources("twinmaker"), convert)


def twinmaker_list_tags(call, paging):
    arn = call.params["resourceARN"]
    for w in call.resources("twinmaker"):
        if _twinmaker_arn(call, w) == arn:
            return _page_output(call, paging, dict(w.get("tags") or {}), None)
    raise ApiError("ResourceNotFoundException", f"Resource {arn} not found", 404)


# --------------------------------------------------------------------------
# CloudWatch Observability Access Manager
# --------------------------------------------------------------------------


def oam_list_sinks(call, paging):
    def convert(s):
        sid = s.get("id", _uuid_like(s["name"]))
        return {"Arn": s.get("arn") or _arn("oam", call.region, call.account, f"sink/{sid}"),
                "Id": sid, "Name": s["name"]}

    return _page_output(call, paging, call.resources("oamSinks"), convert)


# --------------------------------------------------------------------------
# STS
# --------------------------------------------------------------------------


def sts_assume_role(call, _):
    params = call.params
    role_arn = params["RoleArn"]
    call.extra_log.update({"roleArn": role_arn, "roleSessionName": params.get("RoleSessionName"),
                           "durationSeconds": params.get("DurationSeconds")})
    parts = role_arn.split(":")
    if len(parts) != 6 or parts[0] != "arn" or parts[2] != "iam" or \
            not parts[5].startswith("role/"):
        raise ApiError("ValidationError", f"{role_arn} is invalid")
    account, role_name = parts[4], parts[5][len("role/"):]
    if not call.world.can_assume(account, role_name):
        raise ApiError(
            "AccessDenied",
            f"User: {call.identity['arn']} is not authorized to perform: sts:AssumeRole on "
            f"resource: {role_arn}", 403)
    duration = params.get("DurationSeconds") or 3600
    session = params["RoleSessionName"]
    creds = call.world.issue_session(account, role_name, session, duration)
    return {
        "Credentials": {
            "AccessKeyId": creds["accessKeyId"],
            "SecretAccessKey": creds["secretAccessKey"],
            "SessionToken": creds["sessionToken"],
            "Expiration": creds["expiration"],
        },
        "AssumedRoleUser": {
            "AssumedRoleId": f"AROA{secrets.token_hex(8).upper()}:{session}",
            "Arn": creds["arn"],
        },
        "PackedPolicySize": 0,
    }


def sts_get_caller_identity(call, _):
    ident = call.identity
    return {"UserId": ident.get("userId", ident["accessKeyId"]), "Account": ident["account"],
            "Arn": ident["arn"]}


# --------------------------------------------------------------------------
# The operation table
# --------------------------------------------------------------------------

OPERATIONS = {
    ("organizations", "ListAccountsForParent"):
        (list_accounts_for_parent, Paging("NextToken", "NextToken", "MaxResults", "Accounts")),
    ("organizations", "ListOrganizationalUnitsForParent"):
        (list_units_for_parent,
         Paging("NextToken", "NextToken", "MaxResults", "OrganizationalUnits")),
    ("amp", "ListWorkspaces"):
        (amp_list_workspaces, Paging("nextToken", "nextToken", "maxResults", "workspaces")),
    ("amp", "DescribeWorkspace"): (amp_describe_workspace, None),
    ("es", "ListDomainNames"): (es_list_domain_names, None),
    ("es", "DescribeElasticsearchDomains"): (es_describe_domains, None),
    ("opensearch", "ListDomainNames"): (es_list_domain_names, None),
    ("opensearch", "DescribeDomains"): (opensearch_describe_domains, None),
    ("opensearchserverless", "ListCollections"):
        (aoss_list_collections,
         Paging("nextToken", "nextToken", "maxResults", "collectionSummaries")),
    ("opensearchserverless", "BatchGetCollection"): (aoss_batch_get_collection, None),
    ("athena", "ListDataCatalogs"):
        (athena_list_data_catalogs,
         Paging("NextToken", "NextToken", "MaxResults", "DataCatalogsSummary")),
    ("athena", "ListDatabases"):
        (athena_list_databases, Paging("NextToken", "NextToken", "MaxResults", "DatabaseList")),
    ("athena", "ListWorkGroups"):
        (athena_list_work_groups, Paging("NextToken", "NextToken", "MaxResults", "WorkGroups")),
    ("redshift", "DescribeClusters"):
        (redshift_describe_clusters, Paging("Marker", "Marker", "MaxRecords", "Clusters")),
    ("redshift-serverless", "ListWorkgroups"):
        (redshift_serverless_list_workgroups,
         Paging("nextToken", "nextToken", "maxResults", "workgroups")),
    ("iottwinmaker", "ListWorkspaces"):
        (twinmaker_list_workspaces,
         Paging("nextToken", "nextToken", "maxResults", "workspaceSummaries")),
    ("iottwinmaker", "ListTagsForResource"):
        (twinmaker_list_tags, Paging("nextToken", "nextToken", "maxResults", "tags")),
    ("oam", "ListSinks"): (oam_list_sinks, Paging("NextToken", "NextToken", "MaxResults", "Items")),
    ("sts", "AssumeRole"): (sts_assume_role, None),
    ("sts", "GetCallerIdentity"): (sts_get_caller_identity, None),
}

# Signing name in the credential scope -> botocore model names answering it.
SIGNING_NAMES = {
    "organizations": ["organizations"],
    "aps": ["amp"],
    "es": ["es", "opensearch"],
    "aoss": ["opensearchserverless"],
    "athena": ["athena"],
    "redshift": ["redshift"],
    "redshift-serverless": ["redshift-serverless"],
    "iottwinmaker": ["iottwinmaker"],
    "oam": ["oam"],
    "sts": ["sts"],
}


# --------------------------------------------------------------------------
# Scenario
# --------------------------------------------------------------------------


def _collect_org(org, base_account):
    """Indexes the organisation tree by parent ID (the root and every unit)."""
    management = org.get("managementAccount", base_account)
    root_id = org.get("rootId", "r-a1b2")
    parents = {}
    members = set()

    def visit(node_id, node):
        units = node.get("units") or []
        accounts = node.get("accounts") or []
        for a in accounts:
            members.add(a["id"])
        parents[node_id] = {"accounts": accounts, "units": units}
        for u in units:
            visit(u["id"], u)

    visit(root_id, org)
    members.add(management)
    return {"id": org.get("id", "o-a1b2c3d4e5"), "managementAccount": management,
            "rootId": root_id, "parents": parents, "members": members}


class World:
    """Scenario state shared by all request threads."""

    def __init__(self, scenario):
        self.scenario = scenario
        self._lock = threading.Lock()
        creds = scenario.get("credentials") or {}
        if isinstance(creds, dict):
            creds = [creds]
        self.identities = {}
        for c in creds:
            account = c.get("accountId", "111111111111")
            self.identities[c["accessKeyId"]] = {
                "accessKeyId": c["accessKeyId"],
                "secret": c["secretAccessKey"],
                "sessionToken": c.get("sessionToken"),
                "account": account,
                "arn": c.get("arn", f"arn:aws:iam::{account}:user/{c.get('userName', 'tester')}"),
                "expires": None,
            }
        self.base_account = creds[0].get("accountId", "111111111111") if creds else None
        org = scenario.get("organization")
        self.org = _collect_org(org, self.base_account) if org is not None else None
        self.accounts = scenario.get("accounts") or {}
        self.roles = scenario.get("roles")
        self.session_lifetime = (scenario.get("sts") or {}).get("credentialLifetimeSeconds")
        self.seed = scenario.get("seed", 0)
        self._draws = {}
        self.set_rules(scenario.get("failures"), scenario.get("latency"))
        self.latency_all = scenario.get("latencyMs", 0)
        self.page_sizes = scenario.get("pageSizes") or {}
        # Every set of credentials AssumeRole handed out, in order.
        self.issued = []

    # identities -----------------------------------------------------------

    def identity(self, access_key):
        with self._lock:
            return self.identities.get(access_key)

    def known_account(self, account):
        if account == self.base_account or account in self.accounts:
            return True
        if self.roles is not None and account in self.roles and account != "*":
            return True
        return self.org is not None and account in self.org["members"]

    def can_assume(self, account, role_name):
        if not role_name or not self.known_account(account):
            return False
        if self.roles is None:
            return True
        allowed = self.roles.get(account, self.roles.get("*", []))
        return role_name in allowed

    def issue_session(self, account, role_name, session, duration):
        lifetime = self.session_lifetime or duration
        expires = time.time() + lifetime
        key = "ASIA" + secrets.token_hex(8).upper()
        # Standard base64, like AWS's own secrets and tokens ('+', '/', '=').
        ident = {
            "accessKeyId": key,
            "secret": base64.b64encode(secrets.token_bytes(30)).decode(),
            "sessionToken": base64.b64encode(secrets.token_bytes(200)).decode(),
            "account": account,
            "arn": f"arn:aws:sts::{account}:assumed-role/{role_name}/{session}",
            "expires": expires,
        }
        with self._lock:
            self.identities[key] = ident
            self.issued.append({"accessKeyId": key, "secretAccessKey": ident["secret"],
                                "sessionToken": ident["sessionToken"], "account": account})
        return {"accessKeyId": key, "secretAccessKey": ident["secret"],
                "sessionToken": ident["sessionToken"], "expiration": int(expires),
                "arn": ident["arn"]}

    # resources --------------------------------------------------------------

    def resources(self, account, region):
        acct = self.accounts.get(account) or self.accounts.get("*") or {}
        regions = acct.get("regions") or {}
        return regions.get(region) or regions.get("*") or {}

    def page_size(self, key, page):
        """Configured size of a page (1-based), or None.

        A list gives the sizes of the first pages in turn, the last one
        repeating; zeros make empty pages that still carry a token, as AWS
        sometimes sends."""
        sizes = self.page_sizes.get(key)
        if sizes is None or isinstance(sizes, int):
            return sizes
        if not sizes:
            return None
        if page > len(sizes) and sizes[-1] == 0:
            return None
        return sizes[min(page, len(sizes)) - 1]

    # failures and latency ------------------------------------------------------

    def set_rules(self, failures, latency):
        """Replaces the failure and latency rules (counts start again)."""
        with self._lock:
            self.failures = [{"rule": rule, "seen": 0, "failed": 0}
                             for rule in failures or []]
            self.latency = list(latency or [])

    def _draw(self, kind, index, key):
        """A number in [0, 1) for the n-th request with this key under a rule:
        a function of the seed alone, so a run with the same requests draws the
        same numbers whatever order the threads serve them in."""
        with self._lock:
            n = self._draws.get((kind, index, key), 0) + 1
            self._draws[(kind, index, key)] = n
        text = f"{self.seed}|{kind}|{index}|{'|'.join(map(str, key))}|{n}"
        digest = hashlib.sha256(text.encode()).digest()
        return int.from_bytes(digest[:8], "big") / 2.0 ** 64

    def _chance(self, rule, kind, index, key):
        p = rule.get("probability")
        return p is None or self._draw(kind, index, key) < p

    @staticmethod
    def _matches(rule, service, operation, region, account, params, page):
        pattern = rule.get("operation", "*")
        target = f"{service}:{operation}" if ":" in pattern else operation
        if not fnmatch.fnmatchcase(target, pattern):
            return False
        if rule.get("region") not in (None, region):
            return False
        if rule.get("account") not in (None, account):
            return False
        if rule.get("page") not in (None, page):
            return False
        for k, v in (rule.get("params") or {}).items():
            if params.get(k) != v:
                return False
        return True

    def failure_for(self, service, operation, region, account, params, page):
        """Returns the failure rule this request trips, counting it, or None."""
        key = (service, operation, region, account, page)
        with self._lock:
            rules = list(enumerate(self.failures))
        for index, state in rules:
            rule = state["rule"]
            if not self._matches(rule, service, operation, region, account, params, page):
                continue
            if not self._chance(rule, "failure", index, key):
                continue
            with self._lock:
                state["seen"] += 1
                times = rule.get("times")
                if times is not None and state["failed"] >= times:
                    continue
                state["failed"] += 1
            return rule
        return None

    def latency_for(self, service, operation, region, account, params, page):
        key = (service, operation, region, account, page)
        delay = self.latency_all or 0
        with self._lock:
            rules = list(self.latency)
        for index, rule in enumerate(rules):
            if self._matches(rule, service, operation, region, account, params, page) and \
                    self._chance(rule, "latency", index, key):
                delay = max(delay, rule.get("ms", 0))
        return delay / 1000.0
