"""A resources request that fans out over 36 regions and 100 member accounts
(3600 fetcher tasks, 14400 AWS calls) while the plugin may hold at most 256
tasks (threads) at once: the fan-out must not cost a thread per task, so the
full answer has to come back, and no thread the plugin starts may be refused.

Two ways of reaching AWS: every service at one plain HTTP address, and the
real case, TLS under the services' own host names, each looked up through a
DNS server (bench/named-world with the stand-in's DNS; it needs root, and the
case is skipped saying why without it). Names add a lookup per host and a
connection per host, and both must fit within the limit.

The limit is a pids cgroup (v2, else v1) when the machine lets us make one,
else RLIMIT_NPROC for an unprivileged user (root is exempt from it). Where
neither works the test is skipped and says why. AWS is the stand-in server
(bench/standin-aws), NIMBREL_STANDIN_AWS, answering after 20 ms.
"""

import os
import shutil
import sys
import tempfile
import time
import unittest

import grpc

from harness import PluginTestCase, REPO

sys.path.insert(0, os.path.join(REPO, "bench"))
import standin_aws  # noqa: E402

TASK_LIMIT = 256
REGIONS = 36
ACCOUNTS = 100
LATENCY_MS = 20
STANDIN = os.environ.get("NIMBREL_STANDIN_AWS", "")
NOBODY = 65534


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


class TaskLimit:
    """How the plugin is confined: the lines of a start script that applies
    the limit and execs the plugin ($NIMBREL_LIMITED_BINARY), environment to
    add, and a check that the limit holds for the started process."""

    def __init__(self, name, lines, env=None, verify=None, cleanup=None):
        self.name, self.lines, self.env = name, lines, env or {}
        self.verify, self.cleanup = verify, cleanup


def _pids_cgroup(parent, version):
    """A fresh pids cgroup below `parent` limited to TASK_LIMIT, or None."""
    path = os.path.join(parent, f"nimbrel-fanout-{os.getpid()}")
    try:
        os.mkdir(path)
    except OSError:
        return None
    if not os.path.exists(os.path.join(path, "pids.max")) and version == 2:
        # The controller has to be handed down by the parent first.
        try:
            _write(os.path.join(parent, "cgroup.subtree_control"), "+pids")
        except OSError:
            pass
    try:
        _write(os.path.join(path, "pids.max"), str(TASK_LIMIT))
    except OSError:
        os.rmdir(path)
        return None

    def verify(pid):
        with open(os.path.join(path, "cgroup.procs")) as f:
            return str(pid) in f.read().split()

    def cleanup():
        # The killed plugin leaves the group a moment after its exit.
        for _ in range(100):
            try:
                os.rmdir(path)
                return
            except OSError:
                time.sleep(0.05)

    return TaskLimit(f"pids cgroup v{version} {path}, pids.max {TASK_LIMIT}",
                     [f'echo $$ > "{path}/cgroup.procs"', 'exec "$NIMBREL_LIMITED_BINARY"'],
                     verify=verify, cleanup=cleanup)


def _cgroup_limit():
    v2 = "/sys/fs/cgroup"
    try:
        with open(os.path.join(v2, "cgroup.controllers")) as f:
            if "pids" in f.read().split() and os.access(v2, os.W_OK):
                limit = _pids_cgroup(v2, 2)
                if limit:
                    return limit
    except OSError:
        pass
    v1 = "/sys/fs/cgroup/pids"
    if os.path.exists(os.path.join(v1, "tasks")) and os.access(v1, os.W_OK):
        return _pids_cgroup(v1, 1)
    return None


def _nproc_limit(binary_dir):
    """RLIMIT_NPROC counts every process and thread of the real user, and the
    kernel does not enforce it for root: as root the plugin runs as nobody."""
    prlimit, setpriv = shutil.which("prlimit"), shutil.which("setpriv")
    if not prlimit:
        return None
    cmd = f'exec {prlimit} --nproc={TASK_LIMIT}:{TASK_LIMIT} '
    env = {}
    if os.getuid() == 0:
        if not setpriv:
            return None
        cmd += f"{setpriv} --reuid={NOBODY} --regid={NOBODY} --clear-groups "
        # Its socket and its (absent) AWS files must be reachable as nobody.
        os.chmod(binary_dir, 0o755)
        open_dir = os.path.join(binary_dir, "open")
        os.mkdir(open_dir)
        os.chmod(open_dir, 0o1777)
        env = {"TMPDIR": open_dir, "HOME": open_dir,
               "AWS_CONFIG_FILE": os.path.join(open_dir, "aws-config"),
               "AWS_SHARED_CREDENTIALS_FILE": os.path.join(open_dir, "aws-credentials")}

    def verify(pid):
        with open(f"/proc/{pid}/limits") as f:
            for line in f:
                if line.startswith("Max processes"):
                    return line.split()[2] == str(TASK_LIMIT)
        return False

    return TaskLimit(f"RLIMIT_NPROC {TASK_LIMIT}" + (" as nobody" if os.getuid() == 0 else ""),
                     [cmd + '"$NIMBREL_LIMITED_BINARY"'], env=env, verify=verify)


class FanoutLimitTest(PluginTestCase):

    def setUp(self):
        if not os.access(STANDIN, os.X_OK):
            self.skipTest("the stand-in AWS server is not built (NIMBREL_STANDIN_AWS)")
        self.dir = tempfile.mkdtemp(prefix="nimbrel-fanout-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def confine(self):
        limit = _cgroup_limit() or _nproc_limit(self.dir)
        if limit is None:
            self.skipTest(f"cannot limit the plugin to {TASK_LIMIT} tasks here: no writable pids "
                          "cgroup (v2 or v1), and no prlimit/setpriv for RLIMIT_NPROC")
        if limit.cleanup:
            self.addCleanup(limit.cleanup)
        return limit

    def test_full_answer_within_task_limit(self):
        self.full_answer_within_task_limit("http")

    def test_full_answer_within_task_limit_tls_with_names(self):
        unavailable = standin_aws.named_world_unavailable()
        if unavailable:
            self.skipTest(f"no world with names here: {unavailable}")
        self.full_answer_within_task_limit("named")

    def full_answer_within_task_limit(self, mode):
        limit = self.confine()
        binary = os.environ.get("NIMBREL_APP_BINARY", os.path.join(REPO, "build", "src", "app",
                                                                   "nimbrel-app"))
        wrapper = os.path.join(self.dir, "start-limited")
        _write(wrapper, "#!/bin/sh\nset -e\n" + "".join(line + "\n" for line in limit.lines))
        os.chmod(wrapper, 0o755)

        aws = standin_aws.StandinAws(STANDIN, ACCOUNTS, LATENCY_MS, mode=mode)
        self.addCleanup(aws.close)
        env = aws.plugin_env()
        env.update(limit.env)
        env["NIMBREL_LIMITED_BINARY"] = binary
        # The limit applies inside the stand-in's world (the same process all
        # along), so the stand-in's own threads do not count against it.
        p = self.start(env=env, binary=aws.launcher(wrapper))
        p.fields()
        self.assertTrue(limit.verify(p.proc.pid), f"the limit ({limit.name}) is not in force")

        regions = p.call_resource("regions", "service=prometheus").json()["regions"]
        regions = standin_aws.pick_regions([r["id"] for r in regions], REGIONS)
        query = f"regions={','.join(regions)}&accounts={','.join(aws.accounts)}"
        try:
            r, failure = p.call_resource("services/prometheus/resources", query, timeout=120), None
        except grpc.RpcError as e:
            r, failure = None, f"gRPC code {e.code().value[0]} ({e.code().name}): {e.details()}"
        self.assertIsNone(failure, f"under {limit.name}")
        self.assertEqual(r.code, 200, f"under {limit.name}: {r.body[:300]!r}")
        problems = standin_aws.answer_problems(r.json(), regions, aws.accounts)
        self.assertEqual(problems, [], f"under {limit.name}, the answer is not the full one")
        # A refused thread may also cost nothing visible in the answer (a
        # retry that then got through): the plugin says so in its log.
        refused = [line for line in p.stderr_lines()
                   if b"cannot start a thread" in line or b"thread failed to start" in line]
        self.assertEqual(refused, [], f"under {limit.name}, thread starts were refused")


if __name__ == "__main__":
    unittest.main()
