"""``run --dask`` across hosts: network namespaces on one bridge, each with an address of its own
and a host name of its own (a UTS namespace), hold a dask scheduler, two workers and the run.

The commands are tests/cli_target.py, named by a path relative to the run's directory (so a
command that runs elsewhere fails); what they do is set in each worker's environment, as on a
cluster. The namespaces' names are unique to each test, so that two pytest workers can build
theirs side by side; each is taken down with all it holds when its test ends.

Namespaces need privilege (root, or CAP_SYS_ADMIN and CAP_NET_ADMIN): without it these tests
skip, but where NETNS_ENVIRONMENT is "required" (CI sets it) they fail.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

from test_cli import HIGH, LOW, PACKAGE, TARGET, TOL, comparable, pid_gone, sequential, wait_gone  # noqa: F401
from test_command import written_pids

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

pytest.importorskip("distributed", reason="dask.distributed is part of the test extras")

NETNS_ENVIRONMENT = "RESOLUTION_SEARCH_NETNS_TESTS"

# Every namespace's address on the bridge; the run's reaches the scheduler's.
ADDRESSES = {"scheduler": "10.77.0.1", "alpha": "10.77.0.2", "beta": "10.77.0.3", "run": "10.77.0.4"}
SCHEDULER = "tcp://%s:8786" % ADDRESSES["scheduler"]
WORKERS = ("alpha", "beta")
# On the bridge, but no host answers there.
SILENT = "tcp://10.77.0.99:8786"

COMMAND = [sys.executable, "cli_target.py", "size={}"]
# A heartbeat short enough for a test of a killed run.
HEARTBEAT = 2.0

# Left out of the workers' environment: cli_target reads them.
_TARGET_VARIABLES = ("CALLS", "FAIL_AT", "HANG_PIDS", "HANG_AFTER", "SCORE_LINE", "SLEEP", "RAW_BYTES",
                     "METRIC_OFFSET")


def _ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=20)


def _unavailable(reason):
    if os.environ.get(NETNS_ENVIRONMENT) == "required":
        pytest.fail("network namespaces are required here: %s" % reason)
    pytest.skip("no network namespaces: %s" % reason)


class Network:
    """Namespaces ``PREFIX-NAME`` for the given hosts, their veths on a bridge in a namespace of
    its own."""

    def __init__(self, folder, hosts):
        self.prefix = "rs%s" % uuid.uuid4().hex[:8]
        self.folder = folder
        self.made = []
        self.processes = []
        if shutil.which("ip") is None or shutil.which("unshare") is None:
            _unavailable("ip (iproute2) or unshare (util-linux) is missing")
        switch = self._add("switch")
        if switch is None:
            return
        self._must("-n", switch, "link", "add", "br0", "type", "bridge")
        self._must("-n", switch, "link", "set", "br0", "up")
        for number, host in enumerate(hosts, 1):
            name = self._add(host)
            self._must("-n", switch, "link", "add", "p%d" % number, "type", "veth", "peer", "name", "eth0",
                       "netns", name)
            self._must("-n", switch, "link", "set", "p%d" % number, "master", "br0", "up")
            self._must("-n", name, "addr", "add", ADDRESSES[host] + "/24", "dev", "eth0")
            self._must("-n", name, "link", "set", "eth0", "up")
            self._must("-n", name, "link", "set", "lo", "up")

    def _add(self, host):
        name = "%s-%s" % (self.prefix, host)
        made = _ip("netns", "add", name)
        if made.returncode != 0:
            self.close()
            _unavailable(made.stderr.strip())
        self.made.append(name)
        return name

    def _must(self, *args):
        done = _ip(*args)
        if done.returncode != 0:
            self.close()
            raise RuntimeError("ip %s: %s" % (" ".join(args), done.stderr.strip()))

    def namespace(self, host):
        return "%s-%s" % (self.prefix, host)

    def start(self, host, arguments, env, **options):
        """Starts ``arguments`` on ``host``: in its namespace, under its host name."""
        wrapped = ["ip", "netns", "exec", self.namespace(host), "unshare", "--uts",
                   "sh", "-c", 'hostname "$0" && exec "$@"', host, *arguments]
        process = subprocess.Popen(wrapped, env=env, **options)
        self.processes.append(process)
        return process

    def pids(self, host):
        listed = _ip("netns", "pids", self.namespace(host))
        return [int(word) for word in listed.stdout.split()]

    def commands(self, host):
        """The pids of the commands (tests/cli_target.py) running on ``host``."""
        found = []
        for pid in self.pids(host):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                    if b"cli_target.py" in cmdline.read():
                        found.append(pid)
            except OSError:
                pass  # gone meanwhile
        return found

    def kill_host(self, host):
        """SIGKILLs every process on ``host``, as a power cut would end them."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pids = self.pids(host)
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        raise AssertionError("processes left on %s: %s" % (host, self.pids(host)))

    def close(self):
        for name in self.made:
            host = name[len(self.prefix) + 1:]
            try:
                self.kill_host(host)
            except AssertionError:
                pass
        for process in self.processes:
            process.kill()
            process.wait()
        for name in reversed(self.made):
            _ip("netns", "del", name)
        self.made = []


def worker_env(**variables):
    env = {name: value for name, value in os.environ.items()
           if name not in _TARGET_VARIABLES and name != "RESOLUTION_SEARCH_DASK_HEARTBEAT_SECONDS"}
    env.update(variables)
    return env


@pytest.fixture
def network(tmp_path):
    built = Network(tmp_path, ADDRESSES)
    yield built
    built.close()


@pytest.fixture
def cluster(network, tmp_path):
    """Starts the scheduler and the workers, each with the environment given for it (by default
    that of a command answering at once), and waits until both have joined."""

    def start(**environments):
        log = open(str(tmp_path / "cluster.log"), "ab")
        network.start("scheduler", [sys.executable, "-m", "distributed.cli.dask_scheduler",
                                    "--host", ADDRESSES["scheduler"], "--port", "8786", "--no-dashboard"],
                      worker_env(), stdout=log, stderr=log)
        for host in WORKERS:
            network.start(host, [sys.executable, "-m", "distributed.cli.dask_worker", SCHEDULER,
                                 "--host", ADDRESSES[host], "--nthreads", "1", "--no-nanny",
                                 "--no-dashboard", "--name", host],
                          environments.get(host) or worker_env(), stdout=log, stderr=log)
        wait = ("import distributed, sys\n"
                "with distributed.Client(sys.argv[1], timeout=30) as client:\n"
                "    client.wait_for_workers(%d, timeout=30)\n" % len(WORKERS))
        ready = network.start("run", [sys.executable, "-c", wait, SCHEDULER], worker_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        _, stderr = ready.communicate(timeout=60)
        assert ready.returncode == 0, stderr.decode("utf-8", "replace")
        log.close()

    shutil.copy(TARGET, str(tmp_path / "cli_target.py"))
    return start


def start_run(network, tmp_path, *args, heartbeat=None):
    env = worker_env()
    if heartbeat is not None:
        env["RESOLUTION_SEARCH_DASK_HEARTBEAT_SECONDS"] = str(heartbeat)
    return network.start("run", [sys.executable, "-m", PACKAGE, "run", str(LOW), str(HIGH), "--tol", str(TOL),
                                 *args, "--", *COMMAND],
                         env, cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def shown(tmp_path, *args):
    result = subprocess.run([sys.executable, "-m", PACKAGE, "show", *args], cwd=str(tmp_path),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def hosts_in_table(stdout):
    """Each row's resolution, host and marks, from the table of ``show``."""
    lines = stdout.splitlines()
    assert lines[1].split() == ["resolution", "metric", "seconds", "order", "host", "marks"]
    rows = []
    for line in lines[2:]:
        if not line.strip():
            break
        fields = line.split()
        rows.append((int(fields[0]), fields[4], set(fields[5:])))
    return rows


def host_of_worker(worker):
    return worker.split(" pid ")[0]


def test_the_cluster_gives_the_sequential_search_and_names_the_hosts(cluster, network, tmp_path, sequential):
    cluster(**{host: worker_env(SLEEP="0.05", CALLS=str(tmp_path / "calls")) for host in WORKERS})
    run = start_run(network, tmp_path, "--workers", "2", "--json", "--dask", SCHEDULER)
    stdout, stderr = run.communicate(timeout=120)
    assert run.returncode == 0, stderr
    document = json.loads(stdout)
    expected = comparable(sequential.to_dict())
    found = comparable(document)
    assert {name: found[name] for name in ("best_resolution", "best_metric", "proposals", "interval")} \
        == {name: expected[name] for name in ("best_resolution", "best_metric", "proposals", "interval")}
    measured = {e["resolution"]: e["metric"] for e in document["evaluations"] if e["metric"] is not None}
    assert set(sequential.proposals) <= set(measured)
    assert all(measured[r] == m for r, m in zip(sequential.resolutions, sequential.metrics))
    # Each ran once, on one of the workers, and the table says which.
    with open(str(tmp_path / "calls")) as log:
        calls = [int(line) for line in log]
    assert len(calls) == len(set(calls)) and set(measured) <= set(calls)
    rows = hosts_in_table(shown(tmp_path))
    assert {host for _, host, _ in rows} <= set(WORKERS) and len(rows) == len(document["evaluations"])
    assert all(host_of_worker(e["worker"]) in WORKERS and "(dask worker tcp://10.77.0." in e["worker"]
               for e in json.loads(shown(tmp_path, "--json"))["evaluations"])
    # Speculative commands still running at the end were killed.
    assert [network.commands(host) for host in WORKERS] == [[], []]


def test_a_worker_host_killed_mid_search_costs_only_its_evaluation(cluster, network, tmp_path, sequential):
    hang = tmp_path / "hang"
    hang.mkdir()
    # On alpha the commands hang until alpha goes down; beta answers.
    cluster(alpha=worker_env(HANG_PIDS=str(hang)), beta=worker_env(SLEEP="0.05"))
    run = start_run(network, tmp_path, "--workers", "2", "--json", "--dask", SCHEDULER)
    try:
        deadline = time.monotonic() + 60
        while not written_pids(hang) and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        (lost, _), = written_pids(hang)
        network.kill_host("alpha")
        stdout, stderr = run.communicate(timeout=120)
    finally:
        run.kill()
    assert run.returncode == 0, stderr
    document = json.loads(stdout)
    assert document["best_resolution"] == sequential.best_resolution
    assert document["proposals"] == sequential.proposals
    assert document["interval"] == list(sequential.interval)
    # No resolution measured twice; the one lost with alpha was measured on beta.
    journal = json.loads(shown(tmp_path, "--json"))["evaluations"]
    measured = [e["resolution"] for e in journal if e["status"] == "ok"]
    assert len(measured) == len(set(measured))
    assert {host_of_worker(e["worker"]) for e in journal if e["status"] == "ok"} == {"beta"}
    assert pid_gone(lost)


@pytest.mark.parametrize("signal_number, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_stopped_run_kills_its_commands_on_every_host(cluster, network, tmp_path, signal_number, status):
    hang = tmp_path / "hang"
    hang.mkdir()
    cluster(**{host: worker_env(HANG_PIDS=str(hang)) for host in WORKERS})
    run = start_run(network, tmp_path, "--workers", "2", "--dask", SCHEDULER)
    deadline = time.monotonic() + 60
    while len(written_pids(hang)) < 2 and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    pids = written_pids(hang)
    assert len(pids) == 2
    run.send_signal(signal_number)
    stopped = time.monotonic()
    # Both commands and the grandchildren they started, on both hosts, within 5 s.
    assert wait_gone([pid for pair in pids for pid in pair], 5.0) == []
    assert time.monotonic() - stopped < 5.0
    assert [network.commands(host) for host in WORKERS] == [[], []]
    _, stderr = run.communicate(timeout=30)
    assert run.returncode == status, stderr
    assert "interrupted; the journal resolution-search.sqlite keeps the 0 finished evaluations" in stderr
    rows = hosts_in_table(shown(tmp_path))
    assert len(rows) == 2 and all("interrupted" in marks for _, _, marks in rows)
    assert sorted(host for _, host, _ in rows) == sorted(WORKERS)


def test_a_killed_run_leaves_nothing_running_past_the_heartbeat(cluster, network, tmp_path):
    hang = tmp_path / "hang"
    hang.mkdir()
    cluster(**{host: worker_env(HANG_PIDS=str(hang)) for host in WORKERS})
    run = start_run(network, tmp_path, "--workers", "2", "--dask", SCHEDULER, heartbeat=HEARTBEAT)
    deadline = time.monotonic() + 60
    while len(written_pids(hang)) < 2 and run.poll() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    pids = [pid for pair in written_pids(hang) for pid in pair]
    assert len(pids) == 4
    run.kill()
    run.communicate()
    # Alive for the heartbeat's span; gone, command and grandchild, soon after.
    assert wait_gone(pids, HEARTBEAT / 2) == pids
    assert wait_gone(pids, HEARTBEAT + 5.0) == []
    assert [network.commands(host) for host in WORKERS] == [[], []]


def test_an_address_that_does_not_answer_is_an_error_before_anything_runs(network, tmp_path):
    shutil.copy(TARGET, str(tmp_path / "cli_target.py"))
    began = time.monotonic()
    run = start_run(network, tmp_path, "--dask", SILENT, "--dask-timeout", "1.5")
    _, stderr = run.communicate(timeout=60)
    assert run.returncode == 1, stderr
    assert time.monotonic() - began >= 1.5
    assert "resolution-search: error: the dask scheduler at %s did not answer within 1.5 s" % SILENT in stderr
    # No search was started.
    show = subprocess.run([sys.executable, "-m", PACKAGE, "show"], cwd=str(tmp_path), capture_output=True,
                          text=True, timeout=60)
    assert show.returncode == 2 and "holds no search" in show.stderr
