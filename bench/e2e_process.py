"""Process figures of the plugin binary: time from exec to the announcement
line (median of repeated starts) and resident memory of an idle plugin after
a run of resource calls.

usage: /usr/bin/python3 bench/e2e_process.py PLUGIN-BINARY [STARTS] [CALLS]
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import PluginProcess  # noqa: E402


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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

    aws_env = {"AWS_REGION": "us-east-1", "AWS_ACCESS_KEY_ID": "AKIDEXAMPLE",
               "AWS_SECRET_ACCESS_KEY": "example", "AWS_ENDPOINT_URL": "http://127.0.0.1:9"}
    for name, kwargs in (("development mode", {"dev_mode": True}),
                         ("AWS clients", {"env": aws_env})):
        t = sorted(startup(binary, starts, **kwargs))
        print(f"start-up to announcement ({name}, {starts} starts): "
              f"median {statistics.median(t) * 1000:.1f} ms, "
              f"min {t[0] * 1000:.1f} ms, max {t[-1] * 1000:.1f} ms")

    with PluginProcess(binary=binary, dev_mode=True) as p:
        p.fields()
        time.sleep(0.5)
        before = rss_kib(p.proc.pid)
        for _ in range(calls):
            assert p.call_resource("services").code == 200
        time.sleep(1.0)
        after = rss_kib(p.proc.pid)
        print(f"resident memory: {before / 1024:.1f} MiB idle after start, "
              f"{after / 1024:.1f} MiB idle after {calls} calls of GET /services")
        assert p.shutdown() == 0


if __name__ == "__main__":
    main()
