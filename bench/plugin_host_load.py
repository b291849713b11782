"""What the e2e benches share about driving a server with plugin-host."""

import re
import subprocess

# plugin-host --load prints one summary line: "load: ... N calls/s ... p50 M us ...".
LOAD_LINE = re.compile(r"^load: .*?(\d+) calls/s.*p50 (\d+) us", re.M)


def parse_load(out):
    """(calls/s, p50 us) from plugin-host's output, or None without a load line."""
    m = LOAD_LINE.search(out)
    return (int(m.group(1)), int(m.group(2))) if m else None


def answer_size(host, plugin_bin):
    """The size of the plugin's GET /services answer in development mode: what
    the bare server answers with, so both send the same bytes."""
    out = subprocess.run([host, "--quiet", "--env", "DEV_MODE=1", plugin_bin, "GET /services"],
                         capture_output=True, text=True, check=True).stdout
    return sum(len(line) for line in out.splitlines() if line.startswith("[{"))
