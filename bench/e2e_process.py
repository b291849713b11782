"""Process figures of the plugin binary: time from exec to the announcement
line (median of repeated starts), and resident memory of an idle plugin after
a run of resource calls. With BASELINE-SERVER (bench/e2e_baseline_server),
its start-up to listening is timed in the same run, the starts alternating,
and both idle processes' memory is read from /proc/PID/smaps_rollup: RSS, PSS
(shared pages divided among the processes that map them) and anonymous
memory.

usage: /usr/bin/python3 bench/e2e_process.py PLUGIN-BINARY [STARTS] [CALLS] [BASELINE-SERVER]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import PluginProcess  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def rollup_kib(pid):
    """RSS, PSS and anonymous KiB of a process."""
    values = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in ("Rss:", "Pss:", "Anonymous:"):
                values[parts[0][:-1]] = int(parts[1])
    return values


def start_baseline(baseline, tmp, i):
    sock = os.path.join(tmp, f"b{i}.sock")
    proc = subprocess.Popen([baseline, sock, "852"], stdout=subprocess.PIPE, text=True)
    proc.stdout.readline()  # "ready" once it listens
    return proc


def paired_startup(binary, baseline, starts):
    """Start-up times of the plugin (development mode) and the bare server, alternating."""
    plugin_t, base_t = [], []
    with tempfile.TemporaryDirectory(prefix="nimbrel-bench-", dir="/tmp") as tmp:
        for i in range(starts + 1):  # the first pair warms the page cache
            t0 = time.perf_counter()
            p = PluginProcess(binary=binary, dev_mode=True)
            try:
                p.fields()
                t_plugin = time.perf_counter() - t0
            finally:
                p.close()
            t0 = time.perf_counter()
            b = start_baseline(baseline, tmp, i)
            t_base = time.perf_counter() - t0
            b.kill()
            b.wait()
            if i > 0:
                plugin_t.append(t_plugin)
                base_t.append(t_base)
    return plugin_t, base_t


def startup(binary, starts, **kwargs):
    times = []
    # The first start also pays for reading the binary into the page cache.
    for i in range(starts + 1):
        t0 = time.perf_counter()
        p = PluginProcess(binary=binary, **kwargs)
        try:
            p.fields()
            if i > 0:
                times.append(time.perf_counter() - t0)
        finally:
            p.close()
    return times


def main():
    binary = sys.argv[1]
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    baseline = sys.argv[4] if len(sys.argv) > 4 else None

    aws_env = {"AWS_REGION": "us-east-1", "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
               "AWS_SECRET_ACCESS_KEY": "example", "AWS_ENDPOINT_URL": "http://127.0.0.1:9"}
    for name, kwargs in (("development mode", {"dev_mode": True}),
                         ("AWS clients", {"env": aws_env})):
        t = sorted(startup(binary, starts, **kwargs))
        print(f"start-up to announcement ({name}, {starts} starts): "
              f"median {statistics.median(t) * 1000:.1f} ms, "
              f"min {t[0] * 1000:.1f} ms, max {t[-1] * 1000:.1f} ms")

    if baseline:
        plugin_t, base_t = paired_startup(binary, baseline, starts)
        mp, mb = statistics.median(plugin_t), statistics.median(base_t)
        print(f"start-up, alternating with the bare server ({starts} each): plugin to "
              f"announcement {mp * 1000:.1f} ms, bare server to listening {mb * 1000:.1f} ms, "
              f"ratio {mp / mb:.2f}")

    with PluginProcess(binary=binary, dev_mode=True) as p:
        p.fields()
        time.sleep(0.5)
        before = rss_kib(p.proc.pid)
        if baseline:
            with tempfile.TemporaryDirectory(prefix="nimbrel-bench-", dir="/tmp") as tmp:
                b = start_baseline(baseline, tmp, 0)
                time.sleep(0.5)
                try:
                    for name, pid in (("plugin", p.proc.pid), ("bare server", b.pid)):
                        m = rollup_kib(pid)
                        print(f"idle memory, {name}: RSS {m['Rss'] / 1024:.1f} MiB, "
                              f"PSS {m['Pss'] / 1024:.1f} MiB, "
                              f"anonymous {m['Anonymous'] / 1024:.1f} MiB")
                finally:
                    b.kill()
                    b.wait()
        for _ in range(calls):
            assert p.call_resource("services").code == 200
        time.sleep(1.0)
        after = rss_kib(p.proc.pid)
        print(f"resident memory: {before / 1024:.1f} MiB idle after start, "
              f"{after / 1024:.1f} MiB idle after {calls} calls of GET /services")
        assert p.shutdown() == 0


if __name__ == "__main__":
    main()
