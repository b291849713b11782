"""The release executable against the ordinary build, side by side in one
run: start-up to the announcement (the two alternating, development mode
and with the AWS clients set up), resident memory of the two idle after a
run of calls (both alive at the same time), and the discovery fan-out's CPU
per AWS call (bench/discovery_process.py, the two alternating per mode).
Every figure is given for both and as the ratio release / ordinary.

usage: /usr/bin/python3 bench/release_process.py ORDINARY RELEASE STANDIN
           [--starts N] [--calls N] [--accounts N] [--modes http,named] [--rounds N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import PluginProcess  # noqa: E402
from e2e_process import rollup_kib  # noqa: E402

AWS_ENV = {"AWS_REGION": "us-east-1", "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
           "AWS_SECRET_ACCESS_KEY": "example", "AWS_ENDPOINT_URL": "http://127.0.0.1:9"}


def start_time(binary, **kwargs):
    t0 = time.perf_counter()
    p = PluginProcess(binary=binary, **kwargs)
    try:
        p.fields()
        return time.perf_counter() - t0
    finally:
        p.close()


def line(what, a, b, unit, fmt="{:.1f}"):
    print(f"{what}: ordinary {fmt.format(a)} {unit}, release {fmt.format(b)} {unit}, "
          f"ratio {b / a:.3f}")


def startups(binaries, starts):
    for name, kwargs in (("development mode", {"dev_mode": True}),
                         ("AWS clients", {"env": AWS_ENV})):
        times = {b: [] for b in binaries}
        for i in range(starts + 1):  # the first round fills the page cache
            order = binaries if i % 2 == 0 else binaries[::-1]
            for b in order:
                t = start_time(b, **kwargs)
                if i > 0:
                    times[b].append(t)
        a, b = (statistics.median(times[x]) * 1000 for x in binaries)
        line(f"start-up to announcement, {name}, median of {starts}", a, b, "ms")


def idle_memory(binaries, calls):
    procs = [PluginProcess(binary=b, dev_mode=True) for b in binaries]
    try:
        for p in procs:
            p.fields()
        for _ in range(calls):
            for p in procs:
                assert p.call_resource("services").code == 200
        time.sleep(1.0)
        got = [rollup_kib(p.proc.pid) for p in procs]
        for key in ("Rss", "Pss", "Anonymous"):
            line(f"idle memory after {calls} calls, {key}", got[0][key] / 1024,
                 got[1][key] / 1024, "MiB", "{:.2f}")
        for p in procs:
            p.shutdown()
    finally:
        for p in procs:
            p.close()


def plugin_row(text, mode):
    """(wall s, plugin us per call) of the plugin's row in
    discovery_process.py's table, or None."""
    for row in text.splitlines():
        cells = row.split()
        if len(cells) > 6 and cells[0].isdigit() and cells[1] == mode and row.endswith("full"):
            return float(cells[3]), float(cells[5])
    return None


def discovery(binaries, standin, accounts, modes, rounds):
    for mode in modes:
        per_call = {b: [] for b in binaries}
        walls = {b: [] for b in binaries}
        for i in range(rounds):
            order = binaries if i % 2 == 0 else binaries[::-1]
            for b in order:
                r = subprocess.run(
                    ["/usr/bin/python3", os.path.join(HERE, "discovery_process.py"), b, standin,
                     "--accounts", str(accounts), "--modes", mode, "--latency-ms", "100",
                     "--call-timeout", "120"],
                    capture_output=True, text=True, env=dict(os.environ,
                                                             PYTHONDONTWRITEBYTECODE="1"))
                text = r.stdout + r.stderr
                found = plugin_row(text, mode)
                if r.returncode != 0 or found is None:
                    print(f"discovery {mode} with {b} gave no full answer:\n{text[-2000:]}")
                    return
                walls[b].append(found[0])
                per_call[b].append(found[1])
        a, b = (statistics.median(per_call[x]) for x in binaries)
        line(f"discovery CPU per AWS call, {mode}, 36 regions x {accounts} accounts, "
             f"median of {rounds}", a, b, "us", "{:.0f}")
        a, b = (statistics.median(walls[x]) for x in binaries)
        line(f"discovery wall time, {mode}, median of {rounds}", a, b, "s", "{:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ordinary")
    ap.add_argument("release")
    ap.add_argument("standin")
    ap.add_argument("--starts", type=int, default=20)
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--accounts", type=int, default=20)
    ap.add_argument("--modes", default="http,named")
    ap.add_argument("--rounds", type=int, default=4)
    args = ap.parse_args()
    binaries = [args.ordinary, args.release]
    startups(binaries, args.starts)
    idle_memory(binaries, args.calls)
    discovery(binaries, args.standin, args.accounts, args.modes.split(","), args.rounds)


if __name__ == "__main__":
    main()
