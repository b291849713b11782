#!/usr/bin/python3
"""A soak: plugin-host keeps 16 resource calls in flight against the fake AWS
for a while, across services, regions and accounts (an organisation whose
member accounts are reached through an assumed role), with a third of the
calls cancelled mid-flight and faults injected at random into the fake's
answers: throttling, 5xx, malformed bodies, answers cut off mid-body,
connections dropped and 2-second stalls.

Meanwhile the plugin's resident memory, thread count and open descriptors are
sampled every few seconds. The run passes when
- plugin-host reports no failed call and the plugin exits cleanly,
- every call that was not cancelled was answered 200 with a JSON document of
  the documented shape (the faults show up as warnings),
- the plugin's standard error holds no sanitizer report,
- threads and descriptors stay flat after the baseline point (no sample
  above the baseline window's highest value plus a small allowance), and
- resident memory at the end is within --rss-bound-mb of its value at the
  baseline point, and
- with --heap-bound-mb (a plugin built with AddressSanitizer), the heap the
  plugin holds at the end, as the sanitizer's allocator counts it, is within
  that bound of what it held at the baseline point. Under the sanitizer the
  resident size mostly shows the allocator's own keeping (freed memory held
  in quarantine, shadow memory, allocation stacks), so this is the measure of
  what the plugin itself keeps. It is read with gdb, which stops the plugin
  for a few seconds each time (three readings at each point, the median
  taken).

    soak.py --build-dir build-asan --duration 600 --baseline 60 --rss-bound-mb 5

The plugin and plugin-host come from --build-dir, or from NIMBREL_APP_BINARY
and NIMBREL_PLUGIN_HOST (as ctest sets them). Exit status 0 when every check
holds.
"""

import argparse
import collections
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FAKEAWS = os.path.join(REPO, "tests", "fakeaws", "server.py")

# How the sanitizers' reports begin.
SANITIZER_REPORT_MARKERS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer",
                            b"WARNING: ThreadSanitizer", b"ERROR: ThreadSanitizer",
                            b"runtime error: ")

BASE = "111111111111"
MEMBERS = ["222222222222", "333333333333", "444444444444", "555555555555"]
KEY_ID = "AKIASOAKBASE00000001"
SECRET = "soak/base/secret/key/00000000000000000000"
ROLE = "NimbrelDiscovery"
UNITS = ["ou-a1b2-11111111", "ou-a1b2-22222222"]
REGIONS = ["eu-west-1", "us-east-2", "us-west-2", "ap-south-1"]

# Each fault's share of the AWS requests it can hit. The AWS client retries
# throttling, 5xx and dropped connections, so most of those are absorbed and
# only some become warnings; malformed and cut answers become warnings.
FAULTS = [
    {"error": "Throttling", "probability": 0.04},
    {"error": "InternalError", "probability": 0.03},
    {"error": "InternalError", "status": 503, "probability": 0.01},
    {"error": "Malformed", "probability": 0.015},
    {"error": "Malformed", "bytes": -12, "probability": 0.015},
    {"error": "Truncate", "probability": 0.02},
    {"error": "Disconnect", "probability": 0.01},
]
STALL = {"ms": 2000, "probability": 0.015}


def scenario(seed):
    resources = {
        "prometheus": [{"id": f"ws-{i}", "alias": f"w{i}"} for i in range(3)],
        "opensearch": [{"name": "logs", "endpoint": "search-logs.example.com"},
                       {"name": "legacy", "engineVersion": "7.10"}],
        "opensearchServerless": [{"name": "vectors", "id": "col-vectors"}],
        "athena": {"catalogs": [{"name": "AwsDataCatalog", "databases": ["default", "sales"]}],
                   "workgroups": ["primary", "analysts"]},
        "redshift": [{"id": f"cluster-{i}"} for i in range(3)],
        "redshiftServerless": [{"name": "adhoc"}],
        "twinmaker": [{"id": "factory", "description": "Factory",
                       "tags": {"TwinMakerDashboardRole": "arn:aws:iam::1:role/Dash"}}],
        "oamSinks": [{"name": "sink"}],
    }
    return {
        "seed": seed,
        "credentials": {"accessKeyId": KEY_ID, "secretAccessKey": SECRET, "accountId": BASE},
        "organization": {
            "rootId": "r-a1b2",
            "accounts": [{"id": BASE, "name": "management"}],
            "units": [
                {"id": UNITS[0], "name": "Production",
                 "accounts": [{"id": MEMBERS[0], "name": "prod"},
                              {"id": MEMBERS[1], "name": "prod-eu"}],
                 "units": [{"id": "ou-a1b2-33333333", "name": "Edge",
                            "accounts": [{"id": MEMBERS[2], "name": "edge"}]}]},
                {"id": UNITS[1], "name": "Staging",
                 "accounts": [{"id": MEMBERS[3], "name": "staging"}]},
            ],
        },
        "roles": {"*": [ROLE]},
        "accounts": {"*": {"regions": {"*": resources}}},
        # Small pages, so that listings take several requests.
        "pageSizes": {"amp:ListWorkspaces": 2, "redshift:DescribeClusters": 20,
                      "athena:ListDatabases": 1, "organizations:ListAccountsForParent": 1},
        "failures": [dict(f, operation="*") for f in FAULTS],
        "latency": [dict(STALL, operation="*")],
    }


# The calls, taken in turn by the 16 connections.
REQUESTS = [
    f"GET /services/prometheus/resources?regions=eu-west-1,us-east-2&accounts={BASE},"
    f"{MEMBERS[0]},{MEMBERS[1]}",
    f"GET /services/opensearch/resources?regions=eu-west-1,us-west-2&accounts={MEMBERS[0]},"
    f"{MEMBERS[2]}",
    f"GET /services/athena/resources?regions=ap-south-1&accounts={BASE},{MEMBERS[3]}",
    f"GET /services/redshift/resources?regions=us-east-2,ap-south-1&accounts={MEMBERS[1]},"
    f"{MEMBERS[2]}",
    f"GET /services/twinmaker/resources?regions=eu-west-1,us-west-2&accounts={BASE},"
    f"{MEMBERS[3]}",
    f"GET /services/cloudwatch/resources?regions=eu-west-1,us-east-2,ap-south-1&accounts="
    f"{MEMBERS[0]},{MEMBERS[2]}",
    "GET /accounts",
    "GET /regions?service=athena",
]

RESOURCE_KEYS = ["id", "name", "endpoint", "arn", "regionId", "accountId", "athenaInfo",
                 "redshiftInfo", "twinMakerInfo", "openSearchInfo", "cloudwatchInfo"]
OPTIONAL_RESOURCE_KEYS = {"name", "twinMakerInfo"}
DETAIL_KEYS = {
    "athenaInfo": ["catalog", "database", "workgroup"],
    "redshiftInfo": ["database", "dbUser", "serverless"],
    "twinMakerInfo": ["workspaceId", "workspaceDescription", "dashboardRole"],
    "openSearchInfo": ["serverless", "esVersion"],
    "cloudwatchInfo": ["isMonitoring"],
}
ACCOUNT_KEYS = ["arn", "email", "id", "name", "status", "isMonitoring"]
REGION_KEYS = ["id", "name", "endpoint"]


def plugin_env(fake_url, workdir):
    """The plugin's environment (plugin-host passes its own on, plus the
    cookie and protocol versions)."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": workdir,
        "TZ": "UTC",
        "TMPDIR": workdir,
        "AWS_CONFIG_FILE": os.path.join(workdir, "aws-config"),
        "AWS_SHARED_CREDENTIALS_FILE": os.path.join(workdir, "aws-credentials"),
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_ACCESS_KEY_ID": KEY_ID,
        "AWS_SECRET_ACCESS_KEY": SECRET,
        "AWS_REGION": "eu-west-1",
        "AWS_ENDPOINT_URL": fake_url,
        "AWS_ORGANIZATIONAL_UNITS": ",".join(UNITS),
        "AWS_ORG_ROLE_NAME": ROLE,
        "AWS_ACCOUNT_ID": BASE,
        "AWS_TRAVERSAL_FETCH": "1",
    }
    for k in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    return env


# --------------------------------------------------------------------------
# Checking the answers
# --------------------------------------------------------------------------

def _pairs(pairs):
    return pairs  # keeps the members' order


def check_keys(obj, expected, optional, where):
    keys = [k for k, _ in obj]
    want = [k for k in expected if k in keys or k not in optional]
    if keys != want:
        raise ValueError(f"{where}: members {keys}, want {want}")


def check_body(request, body):
    """Raises ValueError unless body is the documented JSON for request;
    returns its warnings."""
    if body.endswith("\n"):
        raise ValueError("body ends with a line feed")
    doc = json.loads(body, object_pairs_hook=_pairs)
    path, _, query = request.split(" ", 1)[1].partition("?")
    params = dict(p.split("=", 1) for p in query.split("&")) if query else {}
    if path == "/accounts":
        check_keys(doc, ["accounts", "warnings"], set(), "answer")
        items_key, keys = "accounts", ACCOUNT_KEYS
    elif path == "/regions":
        check_keys(doc, ["regions", "warnings"], set(), "answer")
        items_key, keys = "regions", REGION_KEYS
    else:
        check_keys(doc, ["resources", "warnings"], set(), "answer")
        items_key, keys = "resources", RESOURCE_KEYS
    top = dict(doc)
    items, warnings = top[items_key], top["warnings"]
    if not isinstance(items, list) or not isinstance(warnings, list):
        raise ValueError(f"{items_key} or warnings not a list: {body[:200]}")
    if not all(isinstance(w, str) and w for w in warnings):
        raise ValueError(f"a warning that is not a text: {warnings}")
    regions = params.get("regions", "").split(",")
    accounts = params.get("accounts", "").split(",")
    for item in items:
        if not isinstance(item, list):
            raise ValueError(f"an item that is not an object: {item}")
        if items_key == "resources":
            check_keys(item, keys, OPTIONAL_RESOURCE_KEYS, "resource")
            fields = dict(item)
            for detail, detail_keys in DETAIL_KEYS.items():
                if detail in fields:
                    optional = {"esVersion"} if detail == "openSearchInfo" else set()
                    check_keys(fields[detail], detail_keys, optional, detail)
            if fields["regionId"] not in regions or fields["accountId"] not in accounts:
                raise ValueError(f"resource from outside the request: {fields}")
        else:
            check_keys(item, keys, set(), items_key[:-1])
            fields = dict(item)
            if items_key == "accounts" and fields["isMonitoring"] is not False:
                raise ValueError(f"account with isMonitoring set: {fields}")
    return warnings


def check_answers(path):
    """Reads plugin-host's answer lines; returns (counts, problems, warnings
    by kind)."""
    counts = collections.Counter()
    problems = []
    kinds = collections.Counter()
    with open(path) as f:
        for n, line in enumerate(f, 1):
            a = json.loads(line)
            counts["calls"] += 1
            if a["cancelAfterMs"] is not None:
                counts["cancel asked"] += 1
            if a["cancelled"]:
                counts["cancelled"] += 1
                if a["grpcCode"] != 1:
                    problems.append(f"line {n}: cancelled with gRPC code {a['grpcCode']}")
                continue
            counts["answered"] += 1
            if a["grpcCode"] != 0 or a["code"] != 200 or \
                    a["headers"] != {"Content-Type": ["application/json"]}:
                problems.append(f"line {n}: {a['request']}: gRPC {a['grpcCode']} "
                                f"{a['grpcMessage']!r}, status {a['code']}, headers "
                                f"{a['headers']}, body {a['body'][:300]!r}")
                continue
            try:
                warnings = check_body(a["request"], a["body"])
            except (ValueError, KeyError, TypeError) as e:
                problems.append(f"line {n}: {a['request']}: {e}; body {a['body'][:300]!r}")
                continue
            if warnings:
                counts["answers with warnings"] += 1
                counts["warnings"] += len(warnings)
            for w in warnings:
                kinds[warning_kind(w)] += 1
    return counts, problems, kinds


def warning_kind(text):
    """A short label for a warning, for the summary."""
    for pattern, label in [
        (r"Throttl|TooManyRequests|Rate exceeded", "throttling"),
        (r"StatusCode: 5\d\d|InternalFailure|InternalServer|ServiceUnavailable", "5xx"),
        (r"invalid JSON|invalid XML|deserializ|not an object|no \w+ element", "malformed"),
        (r"request send failed|connection|transfer|EOF|Recv failure|received", "connection"),
        (r"AssumeRole|assume", "assume role"),
    ]:
        if re.search(pattern, text, re.IGNORECASE):
            return label
    return "other"


# --------------------------------------------------------------------------
# Watching the plugin
# --------------------------------------------------------------------------

def sample(pid):
    """(RSS in KiB, threads, open descriptors) of a process, or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    return rss, threads, fds


def sanitizer_heap(pid):
    """Bytes the plugin has allocated and not freed, as AddressSanitizer's
    allocator counts them, or None when they cannot be read."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return None
    try:
        out = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex",
                              "print (unsigned long)__sanitizer_get_current_allocated_bytes()"],
                             capture_output=True, text=True, timeout=120).stdout
    except subprocess.TimeoutExpired:
        return None
    m = re.search(r"^\$1 = (\d+)", out, re.M)
    return int(m.group(1)) if m else None


def sanitizer_heap_median(pid, readings=3, pause=2):
    values = []
    for i in range(readings):
        if i:
            time.sleep(pause)
        v = sanitizer_heap(pid)
        if v is not None:
            values.append(v)
    return statistics.median(values) if values else None


def still_running(pid, binary):
    """Whether pid is still the plugin (and not a process that took its pid)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0] == binary.encode()
    except OSError:
        return False


class Sampler(threading.Thread):
    def __init__(self, pid, interval):
        super().__init__(daemon=True)
        self.pid = pid
        self.interval = interval
        self.start_time = time.monotonic()
        self.samples = []  # (seconds since start, rss KiB, threads, fds)
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            s = sample(self.pid)
            if s is None:
                return
            self.samples.append((time.monotonic() - self.start_time, *s))
            self.stopped.wait(self.interval)

    def stop(self):
        self.stopped.set()
        self.join()


def judge(samples, duration, baseline, rss_bound_kib, thread_slack, fd_slack):
    """Returns (figures, problems) for the samples taken while the load ran.

    Threads and descriptors follow the calls in flight (idle call threads end
    after a while, pooled connections come and go), so single samples wander.
    Flat means: the median over the last stretch of the run is no higher than
    the median over the stretch before the baseline point plus a small slack,
    and no sample after the baseline point exceeds the highest one before it
    by more than four times that slack. A leak of one thread or descriptor in
    a few hundred calls breaks the first; a burst breaks the second."""
    problems = []
    samples = [s for s in samples if s[0] <= duration]
    before = [s for s in samples if s[0] <= baseline]
    after = [s for s in samples if s[0] > baseline]
    if not before or len(after) < 2:
        return {}, [f"too few samples around the baseline point ({len(before)} before, "
                    f"{len(after)} after)"]
    at_base, end = before[-1], samples[-1]
    # The first samples show the start, not the steady state.
    first = [s for s in before if s[0] >= baseline / 2] or [at_base]
    last = [s for s in after if s[0] >= end[0] - baseline / 2]
    figures = {
        "baseline": at_base, "end": end,
        "max threads": max(s[2] for s in samples), "max fds": max(s[3] for s in samples),
        "max rss": max(s[1] for s in samples),
    }
    growth = end[1] - at_base[1]
    if rss_bound_kib is not None and growth > rss_bound_kib:
        problems.append(f"resident memory grew by {growth} KiB after {at_base[0]:.0f} s "
                        f"(bound {rss_bound_kib:.0f} KiB)")
    for index, name, slack in ((2, "threads", thread_slack), (3, "descriptors", fd_slack)):
        early = statistics.median(s[index] for s in first)
        late = statistics.median(s[index] for s in last)
        figures[f"median {name}"] = (early, late)
        if late > early + slack:
            problems.append(f"{name} not flat: median {late} over the last {baseline / 2:.0f} s "
                            f"against {early} before {baseline:.0f} s (slack {slack})")
        ceiling = max(s[index] for s in first) + 4 * slack
        over = [s for s in after if s[index] > ceiling]
        if over:
            problems.append(f"{name} not flat: {len(over)} samples above {ceiling} after "
                            f"{baseline:.0f} s, the highest {max(s[index] for s in over)} at "
                            f"{over[-1][0]:.0f} s")
    return figures, problems


# --------------------------------------------------------------------------
# The run
# --------------------------------------------------------------------------

def start_fake(workdir, seed):
    path = os.path.join(workdir, "scenario.json")
    with open(path, "w") as f:
        json.dump(scenario(seed), f)
    port_file = os.path.join(workdir, "fake.port")
    log = os.path.join(workdir, "fake.jsonl")
    proc = subprocess.Popen([sys.executable, FAKEAWS, "--scenario", path, "--port-file",
                             port_file, "--log", log], stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            raise RuntimeError("the fake AWS did not start")
        time.sleep(0.05)
    with open(port_file) as f:
        return proc, f"http://127.0.0.1:{int(f.read())}", log


def fake_summary(log):
    counts = collections.Counter()
    with open(log) as f:
        for line in f:
            e = json.loads(line)
            counts["requests"] += 1
            if e.get("effect"):
                counts[e["effect"]] += 1
            if e.get("delayMs"):
                counts["stalls"] += 1
            if e.get("operation") == "AssumeRole" and e.get("status") == 200:
                counts["roles assumed"] += 1
            if e.get("status") and e["status"] >= 400 and not e.get("injected"):
                counts["refused (not injected)"] += 1
    return counts


def run(args):
    plugin = args.plugin or os.environ.get("NIMBREL_APP_BINARY") or \
        os.path.join(args.build_dir, "src", "app", "nimbrel-app")
    host = args.plugin_host or os.environ.get("NIMBREL_PLUGIN_HOST") or \
        os.path.join(args.build_dir, "tools", "plugin-host", "plugin-host")
    for binary in (plugin, host):
        if not os.access(binary, os.X_OK):
            print(f"soak: {binary} is not built", file=sys.stderr)
            return 2
    # Under /tmp, not $TMPDIR: the plugin's socket path must stay short.
    workdir = tempfile.mkdtemp(prefix="nimbrel-soak-", dir="/tmp")
    fake = None
    pid = None
    ok = False
    try:
        fake, url, fake_log = start_fake(workdir, args.seed)
        answers = os.path.join(workdir, "answers.jsonl")
        stderr_path = os.path.join(workdir, "plugin.stderr")
        cmd = [host, "--load", str(args.load), "--duration", str(args.duration),
               "--cancel-fraction", str(args.cancel_fraction), "--cancel-within",
               str(args.cancel_within), "--seed", str(args.seed), "--answers", answers,
               plugin, *REQUESTS]
        print(f"soak: {args.duration:.0f} s, {args.load} calls in flight, "
              f"{args.cancel_fraction:.0%} cancelled, seed {args.seed}, plugin {plugin}",
              flush=True)
        with open(stderr_path, "wb") as err:
            proc = subprocess.Popen(cmd, env=plugin_env(url, workdir), stdout=subprocess.PIPE,
                                    stderr=err, stdin=subprocess.DEVNULL, text=True)
        out_lines = []
        for line in proc.stdout:
            out_lines.append(line)
            m = re.match(r"plugin started, pid (\d+)", line)
            if m:
                pid = int(m.group(1))
                break
        if pid is None:
            proc.wait()
            print("soak: the plugin did not start:\n" + "".join(out_lines), file=sys.stderr)
            return 1
        sampler = Sampler(pid, args.interval)
        sampler.start()
        reader = threading.Thread(target=lambda: out_lines.extend(proc.stdout), daemon=True)
        reader.start()
        next_report = 60
        # The heap readings: at the baseline point, and far enough before the
        # end that three of them are done while the load still runs.
        heap = {}
        heap_at = {"baseline": args.baseline, "end": max(args.baseline, args.duration - 40)}
        while proc.poll() is None:
            time.sleep(1)
            if args.heap_bound_mb >= 0 and sampler.samples:
                t = sampler.samples[-1][0]
                for point, when in heap_at.items():
                    if point not in heap and t >= when:
                        heap[point] = (t, sanitizer_heap_median(pid))
            if sampler.samples and sampler.samples[-1][0] >= next_report:
                t, rss, threads, fds = sampler.samples[-1]
                print(f"soak: {t:4.0f} s  rss {rss / 1024:7.1f} MiB  threads {threads:3d}  "
                      f"fds {fds:3d}", flush=True)
                next_report += 60
        sampler.stop()
        reader.join(30)
        rc = proc.wait()
        output = "".join(out_lines)
        with open(stderr_path, "rb") as f:
            stderr = f.read()

        problems = []
        if rc != 0:
            problems.append(f"plugin-host exited with status {rc}:\n{output[-3000:]}")
        for marker in SANITIZER_REPORT_MARKERS:
            at = stderr.find(marker)
            if at >= 0:
                problems.append("sanitizer report:\n" +
                                stderr[max(0, at - 200):at + 6000].decode(errors="replace"))
                break
        counts, answer_problems, kinds = check_answers(answers)
        problems += answer_problems[:20]
        if len(answer_problems) > 20:
            problems.append(f"... {len(answer_problems) - 20} more answers were wrong")
        if counts["answers with warnings"] == 0:
            problems.append("no answer carried a warning: the faults did not show")
        if counts["cancelled"] == 0:
            problems.append("no call was cancelled mid-flight")
        rss_bound = None if args.rss_bound_mb < 0 else args.rss_bound_mb * 1024
        figures, sample_problems = judge(sampler.samples, args.duration, args.baseline,
                                         rss_bound, args.thread_slack, args.fd_slack)
        problems += sample_problems
        heap_line = None
        if args.heap_bound_mb >= 0:
            b, e = heap.get("baseline", (0, None)), heap.get("end", (0, None))
            if b[1] is None or e[1] is None:
                problems.append("the sanitizer's heap figures could not be read (gdb, and a "
                                "plugin built with AddressSanitizer, are needed)")
            else:
                heap_line = (f"soak: heap held (sanitizer's count): at {b[0]:.0f} s "
                             f"{b[1] / 1048576:.2f} MiB, at {e[0]:.0f} s {e[1] / 1048576:.2f} MiB, "
                             f"growth {(e[1] - b[1]) / 1048576:+.2f} MiB "
                             f"(bound {args.heap_bound_mb} MiB)")
                if e[1] - b[1] > args.heap_bound_mb * 1048576:
                    problems.append(f"the heap grew by {(e[1] - b[1]) / 1048576:.2f} MiB after "
                                    f"{b[0]:.0f} s (bound {args.heap_bound_mb} MiB)")
        faults = fake_summary(fake_log)

        load_line = next((l for l in output.splitlines() if l.startswith("load:")), "")
        print(f"soak: {load_line}")
        print("soak: calls: " + ", ".join(f"{k} {v}" for k, v in counts.items()))
        print("soak: warnings by kind: " + ", ".join(f"{k} {v}" for k, v in kinds.items()))
        print("soak: fake AWS: " + ", ".join(f"{k} {v}" for k, v in faults.items()))
        if figures:
            b, e = figures["baseline"], figures["end"]
            print(f"soak: at {b[0]:5.0f} s: rss {b[1] / 1024:7.1f} MiB, threads {b[2]}, "
                  f"fds {b[3]}")
            print(f"soak: at {e[0]:5.0f} s: rss {e[1] / 1024:7.1f} MiB, threads {e[2]}, "
                  f"fds {e[3]}")
            bound = "not checked" if rss_bound is None else f"bound {args.rss_bound_mb} MiB"
            print(f"soak: rss growth {(e[1] - b[1]) / 1024:+.1f} MiB ({bound}); highest: rss "
                  f"{figures['max rss'] / 1024:.1f} MiB, threads {figures['max threads']}, "
                  f"fds {figures['max fds']}; medians early/late: threads "
                  f"{figures['median threads']}, fds {figures['median descriptors']}")
        if heap_line:
            print(heap_line)
        if args.samples:
            with open(args.samples, "w") as f:
                for s in sampler.samples:
                    f.write("%.1f %d %d %d\n" % s)
        for p in problems:
            print(f"soak: FAIL: {p}")
        ok = not problems
        print("soak: " + ("OK" if ok else "FAILED"), flush=True)
        return 0 if ok else 1
    finally:
        # A plugin-host that died leaves its plugin behind.
        if pid is not None and still_running(pid, plugin):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if fake is not None:
            fake.send_signal(signal.SIGTERM)
            try:
                fake.wait(30)
            except subprocess.TimeoutExpired:
                fake.kill()
        if args.keep or not ok:
            print(f"soak: files kept in {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--plugin", help="the plugin binary (default: from the build dir)")
    parser.add_argument("--plugin-host", help="plugin-host (default: from the build dir)")
    parser.add_argument("--duration", type=float, default=600, help="seconds of load")
    parser.add_argument("--baseline", type=float, default=60,
                        help="seconds after the start where memory is first measured")
    parser.add_argument("--rss-bound-mb", type=float, default=5,
                        help="allowed growth of resident memory after the baseline, MiB "
                             "(negative: not checked)")
    parser.add_argument("--heap-bound-mb", type=float, default=-1,
                        help="with a plugin built with AddressSanitizer: the most the heap it "
                        "holds may grow after the baseline point, read with gdb (-1: not checked)")
    parser.add_argument("--thread-slack", type=int, default=8,
                        help="threads the late median may exceed the early one by")
    parser.add_argument("--fd-slack", type=int, default=16,
                        help="descriptors the late median may exceed the early one by")
    parser.add_argument("--load", type=int, default=16, help="calls in flight")
    parser.add_argument("--cancel-fraction", type=float, default=1 / 3)
    parser.add_argument("--cancel-within", type=float, default=1500,
                        help="cancelled calls are cancelled within this many ms")
    parser.add_argument("--interval", type=float, default=2, help="seconds between samples")
    parser.add_argument("--seed", type=int, default=int(time.time()) % 100000 + 1)
    parser.add_argument("--samples", help="write every sample to this file")
    parser.add_argument("--keep", action="store_true", help="keep the run's files")
    args = parser.parse_args(argv)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
