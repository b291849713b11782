"""Whole-process discovery figures: the plugin started the way the host starts
it, one GET /services/prometheus/resources over REGIONS regions and N member
accounts through the host protocol, every AWS call answered by the stand-in
AWS server after LATENCY ms. A member account costs three dependent calls per
region (AssumeRole, ListWorkspaces, DescribeWorkspace), so the critical path
is three latencies.

Per account count, a fresh plugin and stand-in, one request:
  wall/crit      wall time of the request over the critical path
  plugin us/call plugin CPU (user + system, /proc/PID/stat) over the request,
                 per AWS call the stand-in served
  faults/call    the plugin's minor page faults per AWS call
  switches/call  context switches of the plugin's threads per AWS call
                 (threads that ended during the request are not counted)
  threads        peak of /proc/PID/status Threads, sampled every 2 ms
  idle MiB       VmRSS before the request
  peak MiB       VmHWM after the request; rss MiB: VmRSS right after it;
                 1s MiB: VmRSS a second later
  standin us/call the stand-in's own CPU per call
  in flight      peak of AWS calls the stand-in held at once
  conns          connections the plugin opened to it
  floor          with --floor: the same three waves of calls sent by libcurl
                 alone (bench/http_floor, a fresh process, nothing signed,
                 parsed or logged) to a fresh stand-in: its wall time over the
                 critical path and its CPU per call, the transport's floor on
                 this machine under the plugin's figures

usage: /usr/bin/python3 bench/discovery_process.py PLUGIN STANDIN [--accounts 5,20,100]
       [--regions 36] [--latency-ms 100] [--call-timeout 120] [--floor HTTP_FLOOR]
"""

import argparse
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
    """Peak thread count of a process, sampled until stopped."""

    def __init__(self, pid, interval=0.002):
        self.pid, self.interval, self.peak = pid, interval, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        path = f"/proc/{self.pid}/status"
        while not self._stop.is_set():
            try:
                with open(path) as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            self.peak = max(self.peak, int(line.split()[1]))
                            break
            except OSError:
                return
            time.sleep(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def run_case(args, accounts):
    row = {"accounts": accounts}
    with standin_aws.StandinAws(args.standin, accounts, args.latency_ms) as aws, \
            PluginProcess(binary=args.plugin, env=aws.plugin_env()) as plugin:
        plugin.fields()
        listed = [r["id"] for r in
                  plugin.call_resource("regions", "service=prometheus").json()["regions"]]
        regions = standin_aws.pick_regions(listed, args.regions)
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
                   conns=served["connections"] - served0["connections"])
        problems = []
        if error:
            problems.append(error)
        elif answer.code != 200:
            problems.append(f"status {answer.code}: {answer.body[:200]!r}")
        else:
            doc = answer.json()
            row["resources"] = len(doc.get("resources") or [])
            problems += standin_aws.answer_problems(doc, regions, members)
        want = standin_aws.expected_calls(regions, members)
        got = {op: served["operations"][op] - served0["operations"][op] for op in want}
        if not problems and got != want:
            problems.append(f"AWS calls {got}, want {want}")
        if served["errors"] != served0["errors"]:
            problems.append(f"{served['errors'] - served0['errors']} calls answered with an error")
        row["problems"] = problems
    return row


def run_floor(args, accounts):
    """Wall over critical path and CPU us per call of libcurl alone sending
    the request's three waves (AssumeRole, ListWorkspaces, DescribeWorkspace
    per account and region) to a fresh stand-in."""
    per_wave = args.regions * accounts
    waves = f"{per_wave},{per_wave},{per_wave * standin_aws.WORKSPACES}"
    with standin_aws.StandinAws(args.standin, accounts, args.latency_ms) as aws:
        out = subprocess.run([args.floor, aws.url, waves, "1"], capture_output=True, text=True,
                             timeout=args.call_timeout, check=True).stdout.split()
    fields = dict(zip(out[::2], out[1::2]))
    wall_s = float(fields["wall_ms"]) / 1000
    return wall_s / (3 * args.latency_ms / 1000), float(fields["cpu_us_per_call"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("plugin")
    ap.add_argument("standin")
    ap.add_argument("--accounts", default="5,20,100")
    ap.add_argument("--regions", type=int, default=36)
    ap.add_argument("--latency-ms", type=int, default=100)
    ap.add_argument("--call-timeout", type=float, default=120)
    ap.add_argument("--floor", help="bench/http_floor: also measure libcurl alone")
    args = ap.parse_args()
    # A SIGTERM (from timeout(1) or the caller) unwinds through the context
    # managers, which kill the plugin and the stand-in.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    print(f"GET /services/prometheus/resources, {args.regions} regions, "
          f"{args.latency_ms} ms per AWS call, critical path {3 * args.latency_ms} ms")
    header = (f"{'accounts':>8} {'calls':>6} {'wall s':>7} {'wall/crit':>9} {'plugin us/call':>14} "
              f"{'faults/call':>11} {'switches/call':>13} {'threads':>7} {'idle MiB':>8} {'peak MiB':>8} {'rss MiB':>7} {'1s MiB':>6} "
              f"{'standin us/call':>15} "
              f"{'in flight':>9} {'conns':>6} "
              + (f"{'floor wall/crit':>15} {'floor us/call':>13} " if args.floor else "")
              + " answer")
    print(header, flush=True)
    failed = False
    for n in (int(x) for x in args.accounts.split(",")):
        r = run_case(args, n)
        floor = ""
        if args.floor:
            f_ratio, f_us = run_floor(args, n)
            floor = f"{f_ratio:>15.2f} {f_us:>13.0f} "
        verdict = "full" if not r["problems"] else "; ".join(r["problems"])
        failed |= bool(r["problems"])
        print(f"{n:>8} {r['calls']:>6} {r['wall']:>7.2f} {r['ratio']:>9.2f} "
              f"{r['plugin_us']:>14.0f} {r['faults']:>11.1f} {r['switches']:>13.1f} {r['threads']:>7} {r['idle_rss']:>8.1f} "
              f"{r['peak_rss']:>8.1f} {r['rss']:>7.1f} {r['rss_1s']:>6.1f} {r['standin_us']:>15.0f} {r['inflight']:>9} {r['conns']:>6} "
              f"{floor} {verdict}",
              flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
