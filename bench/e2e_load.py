"""Round trips under load, plugin against a bare gRPC C++ server, as ratios
taken pair by pair.

All servers run for the whole measurement: the plugin in development mode
(started the way the host starts it) and bench/e2e_baseline_server answering
a message of the same size on a Unix socket, twice: with gRPC's synchronous
API ("baseline", the cheapest way gRPC C++ answers a call) and with the
callback API the plugin serves with ("callback baseline", so the ratio counts
only what the plugin adds on top of the same API). plugin-host drives each in
turn with --attach, the order rotating, so the machine's drift falls on every
side of a round. For every run it reads the CPU time of the server and of the
load generator (plugin-host) from /proc and from wait4, so each process's CPU
per call is known even though they share the cores.

usage: /usr/bin/python3 bench/e2e_load.py BUILD-DIR [CONNECTIONS] [SECONDS] [PAIRS]
"""

import os
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import PluginProcess  # noqa: E402
from plugin_host_load import answer_size, parse_load  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        stat = f.read()
    fields = stat[stat.rfind(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def drive(host, socket, conns, secs):
    """One load run against `socket`: calls/s, p50 us, calls, load-generator CPU s."""
    proc = subprocess.Popen([host, "--attach", f"unix:{socket}", "--load", str(conns),
                             "--duration", str(secs), "GET /services"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    parsed = parse_load(out)
    if proc.returncode != 0 or not parsed:
        raise SystemExit(f"plugin-host failed ({proc.returncode}): {out[-500:]}")
    rate, p50 = parsed
    return rate, p50, rate * secs, usage.ru_utime + usage.ru_stime


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    conns = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    secs = float(sys.argv[3]) if len(sys.argv) > 3 else 3
    pairs = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    plugin_bin = os.path.join(build, "src/app/nimbrel-app")
    host = os.path.join(build, "tools/plugin-host/plugin-host")
    baseline_bin = os.path.join(build, "bench/e2e_baseline_server")

    size = answer_size(host, plugin_bin)

    with tempfile.TemporaryDirectory(prefix="nimbrel-bench-", dir="/tmp") as tmp, \
            PluginProcess(binary=plugin_bin, dev_mode=True) as plugin:
        plugin.fields()
        sock = os.path.join(tmp, "baseline.sock")
        callback_sock = os.path.join(tmp, "callback.sock")
        baseline = subprocess.Popen([baseline_bin, sock, str(size)], stdout=subprocess.PIPE,
                                    text=True)
        callback = subprocess.Popen([baseline_bin, callback_sock, str(size), "callback"],
                                    stdout=subprocess.PIPE, text=True)
        try:
            baseline.stdout.readline()  # "ready"
            callback.stdout.readline()
            servers = {"plugin": (plugin.proc.pid, plugin.socket_path),
                       "baseline": (baseline.pid, sock),
                       "callback": (callback.pid, callback_sock)}
            for name, (pid, path) in servers.items():  # warm them up
                drive(host, path, conns, 0.5)
            runs = {name: [] for name in servers}
            names = list(servers)
            for i in range(pairs):
                order = names[i % 3:] + names[:i % 3]
                if i % 2:
                    order.reverse()
                for name in order:
                    pid, path = servers[name]
                    cpu0 = cpu_seconds(pid)
                    rate, p50, calls, gen_cpu = drive(host, path, conns, secs)
                    cpu = cpu_seconds(pid) - cpu0
                    runs[name].append({"rate": rate, "p50": p50,
                                       "server_us": cpu / calls * 1e6,
                                       "gen_us": gen_cpu / calls * 1e6})
        finally:
            for proc in (baseline, callback):
                proc.kill()
                proc.wait()

    print(f"GET /services, {conns} connections, {pairs} interleaved rounds of {secs:g} s "
          f"(body {size} bytes)")
    print(f"{'':10} {'calls/s':>9} {'p50 us':>7} {'server CPU us/call':>19} "
          f"{'load generator CPU us/call':>27}")
    for name, rs in runs.items():
        med = {k: statistics.median(r[k] for r in rs) for k in rs[0]}
        print(f"{name:10} {med['rate']:>9.0f} {med['p50']:>7.0f} {med['server_us']:>19.1f} "
              f"{med['gen_us']:>27.1f}")
    for against in ("baseline", "callback"):
        ratio = {k: [p[k] / b[k] for p, b in zip(runs["plugin"], runs[against])]
                 for k in ("rate", "p50", "server_us")}
        # Both processes share the cores: what a call costs the machine.
        ratio["both_us"] = [(p["server_us"] + p["gen_us"]) / (b["server_us"] + b["gen_us"])
                            for p, b in zip(runs["plugin"], runs[against])]
        for k, label in (("rate", "throughput"), ("p50", "p50 latency"),
                         ("server_us", "server CPU per call"),
                         ("both_us", "server + load generator CPU per call")):
            print(f"plugin/{against} {label}: median {statistics.median(ratio[k]):.2f} "
                  f"(rounds {' '.join(f'{x:.2f}' for x in ratio[k])})")


if __name__ == "__main__":
    main()
