"""Worker slots and thread variables of the command line: each command running at the same time
as others has a slot of its own ({worker} and WORKER), and with several workers, or with
--threads-per-worker, the thread counts of the numeric libraries are set for each command.

The commands log what they were given to a file, one JSON line per run.
"""

import json
import os
import sys

import pytest

from test_cli import env, run_cli  # noqa: F401
from ovra.experimental.resolution_search.command import THREAD_VARIABLES, CommandObjective, available_cores

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

# Logs its slot (argument and WORKER), its thread variables and when it ran, then prints a
# metric that peaks at 60. LOG names the log file; SLEEP how long it runs.
LOGGING = """
import json, os, sys, time
started = time.time()
time.sleep(float(os.environ.get("SLEEP", "0")))
resolution = int(sys.argv[2])
entry = {"slot": sys.argv[1], "WORKER": os.environ["WORKER"], "resolution": resolution,
         "threads": {name: os.environ[name] for name in sys.argv[3:] if name in os.environ},
         "started": started, "finished": time.time()}
with open(os.environ["LOG"], "a") as log:
    log.write(json.dumps(entry) + "\\n")
print(1.0 - ((resolution - 60) / 100.0) ** 2)
"""

COMMAND = [sys.executable, "-c", LOGGING, "{worker}", "{}", *THREAD_VARIABLES]


@pytest.fixture
def logged(tmp_path, env):  # noqa: F811
    """The environment of a run whose commands log to a file, with no thread variable set."""
    environment = {name: value for name, value in env.items() if name not in THREAD_VARIABLES}
    environment["LOG"] = str(tmp_path / "log")
    return environment


def entries(environment):
    with open(environment["LOG"]) as log:
        return [json.loads(line) for line in log]


def search(environment, cwd, *options):
    return run_cli(["run", "1", "120", "--tol", "1", *options], environment, cwd, command=COMMAND)


def test_running_commands_never_share_a_slot(tmp_path, logged):
    logged["SLEEP"] = "0.05"
    finished = search(logged, tmp_path, "--workers", "3")
    assert finished.returncode == 0, finished.stderr
    runs = entries(logged)
    assert all(run["slot"] == run["WORKER"] for run in runs)
    slots = {run["slot"] for run in runs}
    # Three at a time: more than one slot in use, none beyond the workers.
    assert len(slots) > 1 and slots <= {"0", "1", "2"}
    for slot in slots:
        held = sorted((run["started"], run["finished"]) for run in runs if run["slot"] == slot)
        for (_, end), (start, _) in zip(held, held[1:]):
            assert start >= end, "slot %s held by two commands at once" % slot
    # Evaluations that overlap in time are in different slots.
    overlapping = [(one, other) for one in runs for other in runs
                   if one is not other and one["started"] < other["finished"] and other["started"] < one["finished"]]
    assert overlapping and all(one["slot"] != other["slot"] for one, other in overlapping)


def test_one_worker_runs_in_slot_0(tmp_path, logged):
    finished = search(logged, tmp_path)
    assert finished.returncode == 0, finished.stderr
    assert {(run["slot"], run["WORKER"]) for run in entries(logged)} == {("0", "0")}


@pytest.mark.parametrize("argument, seed, worker, expected", [
    ("--gpu={worker}", None, 2, "--gpu=2"),
    ("{}-{seed}-{worker}", 1, 0, "7-1-0"),
    ("{worker}", None, None, "{worker}"),
])
def test_arguments_replace_the_worker(argument, seed, worker, expected):
    assert CommandObjective(["train", argument]).arguments(7, seed, worker) == ["train", expected]


def notice(value, variables, why):
    return "resolution-search: each command runs with %s set to %s (%s)\n" % (", ".join(variables), value, why)


SHARED = max(1, available_cores() // 3)
SHARING = "3 workers on %d cores; --threads-per-worker N to change" % available_cores()
OTHERS = [name for name in THREAD_VARIABLES if name != "OMP_NUM_THREADS"]


@pytest.mark.parametrize("options, user, expected, line", [
    # One worker: nothing set, nothing said.
    ([], {}, {}, None),
    # Three: the cores shared out, each variable.
    (["--workers", "3"], {}, dict.fromkeys(THREAD_VARIABLES, str(SHARED)),
     notice(SHARED, THREAD_VARIABLES, SHARING)),
    # The user's own setting stays, and the line names only what is set.
    (["--workers", "3"], {"OMP_NUM_THREADS": "7"}, dict(dict.fromkeys(OTHERS, str(SHARED)), OMP_NUM_THREADS="7"),
     notice(SHARED, OTHERS, SHARING)),
    # The option sets every one, with one worker too and over the user's setting.
    (["--threads-per-worker", "2"], {"OMP_NUM_THREADS": "7"}, dict.fromkeys(THREAD_VARIABLES, "2"),
     notice(2, THREAD_VARIABLES, "--threads-per-worker")),
    (["--workers", "3", "--threads-per-worker", "5"], {}, dict.fromkeys(THREAD_VARIABLES, "5"),
     notice(5, THREAD_VARIABLES, "--threads-per-worker")),
], ids=["one worker", "three workers", "the user's own kept", "the option over the user's", "the option, three workers"])
def test_thread_variables_of_the_commands(tmp_path, logged, options, user, expected, line):
    logged.update(user)
    finished = search(logged, tmp_path, *options)
    assert finished.returncode == 0, finished.stderr
    assert all(run["threads"] == expected for run in entries(logged))
    said = [text for text in finished.stderr.splitlines(True) if "each command runs with" in text]
    assert said == ([] if line is None else [line])


def test_threads_per_worker_must_be_a_positive_count(tmp_path, logged):
    finished = search(logged, tmp_path, "--threads-per-worker", "0")
    assert finished.returncode == 2
    assert "argument --threads-per-worker: at least 1 thread is needed, not 0" in finished.stderr
    assert not os.path.exists(logged["LOG"])
