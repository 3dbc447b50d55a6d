"""``run --dask`` on this host alone: the heartbeat's bounds, what the command is given on a
worker, and a scheduler that cannot be reached (tests/test_cluster_hosts.py runs it across
hosts)."""

import json
import subprocess
import sys
import time

import pytest

from test_cli import PACKAGE, calls, env, run_cli  # noqa: F401
from ovra.experimental.resolution_search import cluster

pytestmark = [pytest.mark.python_layer]

# Prints its metric, and writes what it was given (its environment's RESOLUTION, SEED and WORKER,
# and its directory) into a file named after the first two in its directory.
SEEN = ("import os; where = 'seen-%s-%s' % (os.environ['RESOLUTION'], os.environ['SEED']);"
        " open(where, 'w').write(os.environ['WORKER'] + ' ' + os.getcwd());"
        " print(-abs(int(os.environ['RESOLUTION']) - 40))")


@pytest.mark.parametrize("value, seconds", [
    (None, cluster.DEFAULT_HEARTBEAT_SECONDS),
    ("2.5", 2.5),
    ("0", cluster.DEFAULT_HEARTBEAT_SECONDS),
    ("-3", cluster.DEFAULT_HEARTBEAT_SECONDS),
    ("inf", cluster.DEFAULT_HEARTBEAT_SECONDS),
    ("soon", cluster.DEFAULT_HEARTBEAT_SECONDS),
])
def test_the_heartbeat_timeout_and_its_variable(monkeypatch, value, seconds):
    if value is None:
        monkeypatch.delenv(cluster.HEARTBEAT_ENVIRONMENT, raising=False)
    else:
        monkeypatch.setenv(cluster.HEARTBEAT_ENVIRONMENT, value)
    assert cluster.heartbeat_seconds() == seconds


def test_a_killed_runs_commands_die_within_a_minute_by_default():
    # The heartbeat's timeout, and the longest a task goes without reading it.
    assert cluster.DEFAULT_HEARTBEAT_SECONDS + cluster.CONTROL_POLL_SECONDS + 1.0 <= 60
    assert cluster.BEAT_SECONDS * 4 <= cluster.DEFAULT_HEARTBEAT_SECONDS


@pytest.mark.parametrize("worker, host, remote", [
    ("node7 pid 4242 (dask worker tcp://10.0.0.7:40123)", "node7", True),
    ("laptop pid 17 resolution-search_0", "laptop", False),
    ("laptop pid 17 MainThread (dask worker tcp://x:1)", "laptop", False),
    ("", None, False),
    (None, None, False),
])
def test_the_host_of_a_worker(worker, host, remote):
    assert cluster.host_of(worker) == host
    assert cluster.ran_on_cluster(worker) is remote


@pytest.fixture
def scheduler(tmp_path):
    """A scheduler and one worker on this host, as child processes; the scheduler's address."""
    pytest.importorskip("distributed", reason="dask.distributed is part of the test extras")
    where = str(tmp_path / "scheduler.json")
    log = open(str(tmp_path / "cluster.log"), "ab")
    children = [subprocess.Popen(arguments, stdout=log, stderr=log) for arguments in (
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
         "--no-dashboard", "--scheduler-file", where],
        [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", where, "--nthreads", "2",
         "--no-nanny", "--no-dashboard"])]
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                with open(where) as file:
                    address = json.load(file)["address"]
                break
            except (OSError, ValueError, KeyError):
                time.sleep(0.05)
        yield address
    finally:
        for child in children:
            child.kill()
            child.wait()
        log.close()


@pytest.mark.end_to_end
def test_a_command_on_a_worker_gets_the_runs_variables_and_directory(tmp_path, scheduler):
    run = tmp_path / "run"
    run.mkdir()
    result = subprocess.run(
        [sys.executable, "-m", PACKAGE, "run", "1", "100", "--repeats", "2",
         "--workers", "2", "--json", "--dask", scheduler, "--", sys.executable, "-c", SEEN],
        cwd=str(run), capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    measured = [evaluation for evaluation in document["evaluations"] if evaluation["metric"] is not None]
    assert document["best_metric"] == max(evaluation["metric"] for evaluation in measured) > -40
    slots = set()
    for evaluation in measured:
        assert evaluation["metric"] == -abs(evaluation["resolution"] - 40)
        seen = run / ("seen-%d-%d" % (evaluation["resolution"], evaluation["seed"]))
        slot, directory = seen.read_text().split(" ", 1)
        assert directory == str(run)
        slots.add(slot)
        assert "(dask worker tcp://127.0.0.1:" in evaluation["worker"]
    assert {evaluation["seed"] for evaluation in measured} == {0, 1}
    assert slots <= {"0", "1"} and "0" in slots


@pytest.mark.end_to_end
def test_a_refused_address_is_an_error_before_anything_runs(tmp_path, env):
    pytest.importorskip("distributed", reason="dask.distributed is part of the test extras")
    result = run_cli(["run", "1", "100", "--dask", "tcp://127.0.0.1:9", "--dask-timeout", "1"], env, tmp_path)
    assert result.returncode == 1, result.stderr
    assert "resolution-search: error: the dask scheduler at tcp://127.0.0.1:9 did not answer within 1 s" \
        in result.stderr
    assert not calls(env)
