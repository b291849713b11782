"""The multiplexed path, plugin against the bare gRPC C++ server behind the
same relay, as ratios taken pair by pair.

plugin-host's relay carries every gRPC connection of its load generator over
one yamux stream of a single connection. For the plugin, plugin-host starts
it with multiplexing on; for the bare server, bench/e2e_mux_front runs the
plugin's side of the session in front of it (each stream becomes one
connection to the bare server). So the relay and the session cost the same
on both sides, and what differs is the server behind them. The order of
each pair alternates.

usage: /usr/bin/python3 bench/e2e_mux.py BUILD-DIR [CONNECTIONS] [SECONDS] [PAIRS]
"""

import os
import statistics
import subprocess
import sys
import tempfile

from plugin_host_load import answer_size, parse_load


def load(cmd):
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    parsed = parse_load(out)
    if not parsed:
        raise SystemExit(f"no load line from {' '.join(cmd)}: {out[-500:]}")
    return parsed


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    conns = sys.argv[2] if len(sys.argv) > 2 else "16"
    secs = sys.argv[3] if len(sys.argv) > 3 else "3"
    pairs = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    plugin_bin = os.path.join(build, "src/app/nimbrel-app")
    host = os.path.join(build, "tools/plugin-host/plugin-host")
    baseline_bin = os.path.join(build, "bench/e2e_baseline_server")
    front_bin = os.path.join(build, "bench/e2e_mux_front")

    size = answer_size(host, plugin_bin)

    with tempfile.TemporaryDirectory(prefix="nimbrel-bench-", dir="/tmp") as tmp:
        bare_sock = os.path.join(tmp, "baseline.sock")
        baseline = subprocess.Popen([baseline_bin, bare_sock, str(size)], stdout=subprocess.PIPE,
                                    text=True)
        n = 0

        def plugin_run(duration):
            return load([host, "--quiet", "--env", "DEV_MODE=1", "--multiplex", "--load", conns,
                         "--duration", duration, plugin_bin, "GET /services"])

        def baseline_run(duration):
            nonlocal n
            n += 1
            front_sock = os.path.join(tmp, f"front-{n}.sock")
            front = subprocess.Popen([front_bin, front_sock, bare_sock], stdout=subprocess.PIPE,
                                     text=True)
            try:
                front.stdout.readline()  # "ready"
                return load([host, "--attach", f"unix:{front_sock}", "--multiplex", "--load",
                             conns, "--duration", duration, "GET /services"])
            finally:
                front.kill()
                front.wait()

        try:
            baseline.stdout.readline()  # "ready"
            runs = {"plugin": [], "baseline": []}
            do = {"plugin": plugin_run, "baseline": baseline_run}
            for f in do.values():  # warm both up
                f("0.5")
            for i in range(pairs):
                order = ["plugin", "baseline"] if i % 2 == 0 else ["baseline", "plugin"]
                for name in order:
                    runs[name].append(do[name](secs))
        finally:
            baseline.kill()
            baseline.wait()

    print(f"GET /services multiplexed through plugin-host's relay, {conns} connections, "
          f"{pairs} interleaved pairs of {secs} s")
    print(f"{'':10} {'calls/s':>9} {'p50 us':>7}")
    for name, rs in runs.items():
        print(f"{name:10} {statistics.median(r[0] for r in rs):>9.0f} "
              f"{statistics.median(r[1] for r in rs):>7.0f}")
    for k, label in ((0, "throughput"), (1, "p50 latency")):
        ratios = [p[k] / b[k] for p, b in zip(runs["plugin"], runs["baseline"])]
        print(f"plugin/baseline multiplexed {label}: median {statistics.median(ratios):.2f} "
              f"(pairs {' '.join(f'{x:.2f}' for x in ratios)})")


if __name__ == "__main__":
    main()
