"""Whole-process discovery figures: the plugin started the way the host starts
it, one GET /services/prometheus/resources over REGIONS regions and N member
accounts through the host protocol, every AWS call answered by the stand-in
AWS server after LATENCY ms. A member account costs three dependent calls per
region (AssumeRole, ListWorkspaces, DescribeWorkspace), so the critical path
is three latencies.

Per account count, one row per way of reaching AWS, each with a fresh plugin
and stand-in and one request:
  http     plain HTTP by IP: every service at http://127.0.0.1:PORT
           (AWS_ENDPOINT_URL)
  tls      TLS by IP: https://127.0.0.1:PORT, the stand-in's CA trusted
           through AWS_CA_BUNDLE
  named    TLS with names, the real case: no endpoint override, every service
           at its own host name on port 443, each lookup answered by a DNS
           stand-in after 20 ms, the CA through AWS_CA_BUNDLE; all of it in
           network and mount namespaces of its own (bench/named-world, root
           only; the row says why when it is left out)
  gosdk    with --gosdk: AWS's SDK for Go making the same calls in the named
           world (bench/gosdk-discovery), measured from outside alike
Columns:
  wall/crit      wall time of the request over the critical path
  plugin us/call plugin CPU (user + system, /proc/PID/stat) over the request,
                 per AWS call the stand-in served (gosdk: the whole process,
                 start-up included, from wait4)
  faults/call    the plugin's minor page faults per AWS call
  switches/call  context switches of the plugin's threads per AWS call
                 (threads that ended during the request are not counted)
  threads        peak of /proc/PID/status Threads, sampled every 2 ms
  idle MiB       VmRSS before the request
  peak MiB       VmHWM after the request (gosdk: the last VmHWM sampled
                 while it ran); rss MiB: VmRSS
                 right after it; 1s MiB: VmRSS a second later
  standin us/call the stand-in's own CPU per call (with its DNS answers)
  in flight      peak of AWS calls the stand-in held at once
  conns          connections the plugin opened to it
  dns            DNS queries the stand-in answered during the request (named)
  tls full/res   TLS handshakes the stand-in saw, full and resumed; fail: those
                 the plugin gave up on or hung up during
  floor          with --floor: the same three waves of calls sent by libcurl
                 alone (bench/http_floor, a fresh process, nothing signed,
                 parsed or logged) to a fresh stand-in reached the row's way
                 (named: the same host names, their address given ahead, no
                 lookups): its wall time over the critical path and its CPU
                 per call, the transport's floor on this machine under the
                 plugin's figures
Then the targets: each compared figure as a ratio, from the same run.

usage: /usr/bin/python3 bench/discovery_process.py PLUGIN STANDIN [--accounts 5,20,100]
       [--regions 36] [--latency-ms 100] [--call-timeout 120] [--floor HTTP_FLOOR]
       [--modes http,tls,named] [--gosdk GOSDK_DISCOVERY]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import grpc  # noqa: E402
from harness import PluginProcess  # noqa: E402
import standin_aws  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def minor_faults(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    return int(stat[stat.rfind(")") + 2:].split()[7])  # minflt, all threads


def context_switches(pid):
    """Voluntary and involuntary switches summed over the live threads."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


class ThreadSampler:
    """Peak thread count of a process, sampled until stopped, and the last
    VmHWM seen (for a process that ends before it can be read after)."""

    def __init__(self, pid, interval=0.002):
        self.pid, self.interval, self.peak, self.hwm_kib = pid, interval, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        path = f"/proc/{self.pid}/status"
        while not self._stop.is_set():
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            self.hwm_kib = max(self.hwm_kib, int(line.split()[1]))
                        elif line.startswith("Threads:"):
                            self.peak = max(self.peak, int(line.split()[1]))
                            break
            except OSError:
                return
            time.sleep(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def run_case(args, accounts, mode):
    row = {"accounts": accounts, "mode": mode}
    with standin_aws.StandinAws(args.standin, accounts, args.latency_ms, mode=mode) as aws, \
            PluginProcess(binary=aws.launcher(args.plugin), env=aws.plugin_env()) as plugin:
        plugin.fields()
        listed = [r["id"] for r in
                  plugin.call_resource("regions", "service=prometheus").json()["regions"]]
        regions = standin_aws.pick_regions(listed, args.regions)
        row["regions"] = regions
        members = aws.accounts
        query = f"regions={','.join(regions)}&accounts={','.join(members)}"
        pid = plugin.proc.pid
        time.sleep(0.2)  # let start-up settle before the counters are read
        row["idle_rss"] = status_kib(pid, "VmRSS:") / 1024

        served0, aws_cpu0 = aws.stats(), cpu_seconds(aws.pid)
        sampler = ThreadSampler(pid)
        cpu0, faults0, switches0 = cpu_seconds(pid), minor_faults(pid), context_switches(pid)
        t0 = time.perf_counter()
        try:
            answer = plugin.call_resource("services/prometheus/resources", query,
                                          timeout=args.call_timeout)
            error = None
        except grpc.RpcError as e:
            answer, error = None, f"gRPC {e.code().name}: {e.details()}"
        wall = time.perf_counter() - t0
        cpu = cpu_seconds(pid) - cpu0
        faults = minor_faults(pid) - faults0
        switches = context_switches(pid) - switches0
        row["threads"] = sampler.stop()
        aws_cpu = cpu_seconds(aws.pid) - aws_cpu0
        served = aws.stats()
        row["rss"] = status_kib(pid, "VmRSS:") / 1024
        row["peak_rss"] = status_kib(pid, "VmHWM:") / 1024
        time.sleep(1.0)  # what stays once the request's tasks and buffers are gone
        row["rss_1s"] = status_kib(pid, "VmRSS:") / 1024

        calls = served["calls"] - served0["calls"]
        row.update(wall=wall, ratio=wall / (3 * args.latency_ms / 1000), calls=calls,
                   plugin_us=cpu / calls * 1e6 if calls else float("nan"),
                   faults=faults / calls if calls else float("nan"),
                   switches=switches / calls if calls else float("nan"),
                   standin_us=aws_cpu / calls * 1e6 if calls else float("nan"),
                   inflight=served["peakInFlight"],
                   conns=served["connections"] - served0["connections"],
                   **standin_deltas(served0, served))
        problems = []
        if error:
            problems.append(error)
        elif answer.code != 200:
            problems.append(f"status {answer.code}: {answer.body[:200]!r}")
        else:
            doc = answer.json()
            row["resources"] = len(doc.get("resources") or [])
            problems += standin_aws.answer_problems(doc, regions, members)
        problems += call_problems(served0, served, regions, members)
        row["problems"] = problems
    return row


def standin_deltas(before, after):
    """DNS queries and TLS handshakes the stand-in saw between two reads."""
    def dns(stats):
        return (stats.get("dnsQueries") or {}).get("total", 0)
    return {"dns": dns(after) - dns(before),
            "tls_full": after.get("tlsFull", 0) - before.get("tlsFull", 0),
            "tls_resumed": after.get("tlsResumed", 0) - before.get("tlsResumed", 0),
            "tls_failed": after.get("tlsFailed", 0) - before.get("tlsFailed", 0)}


def call_problems(before, after, regions, members):
    """Why the calls the stand-in served between two reads are not those of
    one full request (empty list: they are)."""
    problems = []
    want = standin_aws.expected_calls(regions, members)
    got = {op: after["operations"][op] - before["operations"][op] for op in want}
    if got != want:
        problems.append(f"AWS calls {got}, want {want}")
    if after["errors"] != before["errors"]:
        problems.append(f"{after['errors'] - before['errors']} calls answered with an error")
    return problems


def run_floor(args, accounts, mode, regions):
    """Wall over critical path and CPU us per call of libcurl alone sending
    the request's three waves (AssumeRole, ListWorkspaces, DescribeWorkspace
    per account and region) to a fresh stand-in reached the row's way."""
    per_wave = len(regions) * accounts
    waves = f"{per_wave},{per_wave},{per_wave * standin_aws.WORKSPACES}"
    with standin_aws.StandinAws(args.standin, accounts, args.latency_ms, mode=mode) as aws:
        cmd = [args.floor]
        if aws.ca_file:
            cmd += ["--cacert", aws.ca_file]
        if mode == "named":
            # The calls go where the plugin's go: STS, then Prometheus, in
            # each region; the addresses are given ahead.
            cmd += ["--regions", ",".join(regions), "--resolve-all", "127.0.0.1",
                    "https://sts.{region}.amazonaws.com,https://aps.{region}.amazonaws.com"]
        else:
            cmd.append(aws.url)
        try:
            run = subprocess.run(aws.inside(cmd + [waves, "1"]), capture_output=True, text=True,
                                 timeout=args.call_timeout)
        except subprocess.TimeoutExpired:
            return float("nan"), float("nan"), [f"floor: no answer in {args.call_timeout:.0f} s"]
    out = run.stdout.split()
    fields = dict(zip(out[::2], out[1::2]))
    if run.returncode != 0 or "wall_ms" not in fields:
        return float("nan"), float("nan"), [f"floor: status {run.returncode}: "
                                            f"{run.stderr.strip()[-200:]!r}"]
    problems = []
    if fields["answered"] != fields["calls"]:
        problems.append(f"floor: {fields['answered']} of {fields['calls']} calls answered")
    wall_s = float(fields["wall_ms"]) / 1000
    return wall_s / (3 * args.latency_ms / 1000), float(fields["cpu_us_per_call"]), problems


def run_gosdk(args, accounts, regions):
    """AWS's SDK for Go making the request's calls in the named world,
    measured from outside: wall (its own), CPU of the whole process (wait4),
    peak threads and RSS (sampled)."""
    row = {"accounts": accounts, "mode": "gosdk"}
    with standin_aws.StandinAws(args.standin, accounts, args.latency_ms, mode="named") as aws:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent",
               "AWS_CONFIG_FILE": "/dev/null", "AWS_SHARED_CREDENTIALS_FILE": "/dev/null",
               "AWS_EC2_METADATA_DISABLED": "true"}
        env.update(aws.credentials_env())
        cmd = aws.inside([args.gosdk, "-regions", ",".join(regions),
                          "-accounts", ",".join(aws.accounts), "-role", standin_aws.ROLE])
        served0, aws_cpu0 = aws.stats(), cpu_seconds(aws.pid)
        proc = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        sampler = ThreadSampler(proc.pid)
        timer = threading.Timer(args.call_timeout, proc.kill)
        timer.start()
        out = proc.stdout.read()
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        row["threads"] = sampler.stop()
        aws_cpu = cpu_seconds(aws.pid) - aws_cpu0
        served = aws.stats()
    calls = served["calls"] - served0["calls"]
    problems = []
    try:
        result = json.loads(out.decode().strip().splitlines()[-1])
    except (ValueError, IndexError):
        result = {}
        problems.append(f"status {proc.returncode}, no result line: {err.decode()[-300:]!r}")
    if result:
        want = len(regions) * accounts * standin_aws.WORKSPACES
        if result.get("workspaces") != want or result.get("warnings"):
            problems.append(f"{result.get('workspaces')} workspaces (want {want}), "
                            f"{result.get('warnings')} warnings")
        # Its calls are its own business (it may share a role's credentials
        # across regions); only errors count against it.
        if served["errors"] != served0["errors"]:
            problems.append(f"{served['errors'] - served0['errors']} calls answered with an error")
    wall = result.get("wall_ms", float("nan")) / 1000
    row.update(wall=wall, ratio=wall / (3 * args.latency_ms / 1000), calls=calls,
               plugin_us=(usage.ru_utime + usage.ru_stime) / calls * 1e6 if calls else float("nan"),
               # wait4's figure would count the forked copy of this Python
               # before the exec; the sampled high-water mark is the program's.
               peak_rss=(sampler.hwm_kib or usage.ru_maxrss) / 1024,
               standin_us=aws_cpu / calls * 1e6 if calls else float("nan"),
               inflight=served["peakInFlight"],
               conns=served["connections"] - served0["connections"],
               problems=problems, **standin_deltas(served0, served))
    return row


def fmt(value, spec, width):
    if value is None or (isinstance(value, float) and value != value):
        return f"{'-':>{width}}"
    return f"{value:>{width}{spec}}"


COLUMNS = [  # title, key, format
    ("accounts", "accounts", "d"), ("  row", "mode", "s"), ("calls", "calls", "d"),
    ("wall s", "wall", ".2f"), ("wall/crit", "ratio", ".2f"),
    ("plugin us/call", "plugin_us", ".0f"), ("faults/call", "faults", ".1f"),
    ("switches/call", "switches", ".1f"), ("threads", "threads", "d"),
    ("idle MiB", "idle_rss", ".1f"), ("peak MiB", "peak_rss", ".1f"), ("rss MiB", "rss", ".1f"),
    ("1s MiB", "rss_1s", ".1f"), ("standin us/call", "standin_us", ".0f"),
    ("in flight", "inflight", "d"), ("conns", "conns", "d"), ("dns", "dns", "d"),
    ("tls full", "tls_full", "d"), ("tls res", "tls_resumed", "d"),
    ("tls fail", "tls_failed", "d"),
]
FLOOR_COLUMNS = [("floor wall/crit", "floor_ratio", ".2f"), ("floor us/call", "floor_us", ".0f")]


def print_row(r, columns):
    cells = [fmt(r.get(key), spec, len(title)) for title, key, spec in columns]
    verdict = "full" if not r["problems"] else "; ".join(r["problems"])
    if r.get("floor_problems"):
        verdict += " (" + "; ".join(r["floor_problems"]) + ")"
    print(" ".join(cells) + "  " + verdict, flush=True)


def print_targets(rows):
    """The issue's comparisons, each from rows of this run."""
    def get(accounts, mode):
        return next((r for r in rows if r["accounts"] == accounts and r["mode"] == mode), None)

    def ratio(a, b):
        return a / b if a and b and a == a and b == b else float("nan")

    lines = []
    top = max((r["accounts"] for r in rows), default=0)
    named, tls, gosdk = get(top, "named"), get(top, "tls"), get(top, "gosdk")
    if named and tls:
        lines.append(f"{top} accounts, TLS with names over TLS by IP: wall "
                     f"{ratio(named['wall'], tls['wall']):.2f}, CPU/call "
                     f"{ratio(named['plugin_us'], tls['plugin_us']):.2f}")
    if named and gosdk:
        lines.append(f"{top} accounts, TLS with names over AWS's SDK for Go: wall "
                     f"{ratio(named['wall'], gosdk['wall']):.2f}, CPU/call "
                     f"{ratio(named['plugin_us'], gosdk['plugin_us']):.2f}, peak threads "
                     f"{named['threads']} vs {gosdk['threads']}, peak MiB "
                     f"{named['peak_rss']:.1f} vs {gosdk['peak_rss']:.1f}")
    named20 = get(20, "named")
    if named20 and named20.get("floor_ratio"):
        lines.append(f"20 accounts, TLS with names over its floor (names resolved ahead): "
                     f"wall/crit {ratio(named20['ratio'], named20['floor_ratio']):.2f}, CPU/call "
                     f"{ratio(named20['plugin_us'], named20['floor_us']):.2f}")
    if lines:
        print("targets (ratios within this run):")
        for line in lines:
            print("  " + line, flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("plugin")
    ap.add_argument("standin")
    ap.add_argument("--accounts", default="5,20,100")
    ap.add_argument("--regions", type=int, default=36)
    ap.add_argument("--latency-ms", type=int, default=100)
    ap.add_argument("--call-timeout", type=float, default=120)
    ap.add_argument("--floor", help="bench/http_floor: also measure libcurl alone")
    ap.add_argument("--modes", default="http,tls,named",
                    help="ways of reaching the stand-in, of http, tls and named")
    ap.add_argument("--gosdk", help="bench/gosdk-discovery: also AWS's SDK for Go, named world")
    args = ap.parse_args()
    # A SIGTERM (from timeout(1) or the caller) unwinds through the context
    # managers, which kill the plugin and the stand-in.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    modes = [m for m in args.modes.split(",") if m]
    for m in modes:
        if m not in standin_aws.MODES:
            ap.error(f"unknown mode {m!r}")
    no_world = standin_aws.named_world_unavailable() if "named" in modes or args.gosdk else None

    print(f"GET /services/prometheus/resources, {args.regions} regions, "
          f"{args.latency_ms} ms per AWS call, critical path {3 * args.latency_ms} ms"
          + (f", DNS answers after {standin_aws.DNS_DELAY_MS} ms" if "named" in modes else ""))
    if no_world:
        print(f"no named rows: {no_world}")
    columns = COLUMNS + (FLOOR_COLUMNS if args.floor else [])
    print(" ".join(f"{title:>{len(title)}}" for title, _, _ in columns) + "  answer", flush=True)
    failed = False
    rows = []
    for n in (int(x) for x in args.accounts.split(",")):
        regions = None
        for mode in modes + (["gosdk"] if args.gosdk else []):
            if mode in ("named", "gosdk") and no_world:
                continue
            if mode == "gosdk":
                r = run_gosdk(args, n, regions or standin_aws.pick_regions([], args.regions))
            else:
                r = run_case(args, n, mode)
                regions = r["regions"]
                if args.floor:
                    r["floor_ratio"], r["floor_us"], floor_problems = run_floor(args, n, mode,
                                                                                regions)
                    # The floor's own trouble is shown, not held against the
                    # plugin.
                    r["floor_problems"] = floor_problems
            failed |= bool(r["problems"])
            rows.append(r)
            print_row(r, columns)
    print_targets(rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
