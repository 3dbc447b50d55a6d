"""A journal of a million evaluations under one key: a resuming ``run`` reads what it needs of
it, within 3 s of processor time and 200 MB, as its time and peak memory (getrusage of a child
process) show. The journal is crafted with one executemany, in about 2 s."""

import json
import sqlite3
import subprocess
import sys

import pytest

import cli_target
from test_cli import COMMAND, PACKAGE, calls
from test_cli_journal import env  # noqa: F401
from ovra.experimental.resolution_search.journal import Journal, encode_value

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

ROWS = 1000 * 1000
KEY = "big"

# Runs its arguments as a child and prints that child's processor seconds and peak memory.
MEASURED = """
import json, resource, subprocess, sys
done = subprocess.run(sys.argv[1:], capture_output=True, text=True)
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({"returncode": done.returncode, "stdout": done.stdout, "stderr": done.stderr,
                  "seconds": usage.ru_utime + usage.ru_stime, "megabytes": usage.ru_maxrss / 1024}))
"""


@pytest.fixture(scope="module")
def million(tmp_path_factory):
    """Every resolution from 1 to a million measured once under KEY, by cli_target's metric."""
    path = tmp_path_factory.mktemp("large") / "large.sqlite"
    Journal(str(path)).close()
    connection = sqlite3.connect(str(path), isolation_level=None)
    try:
        connection.execute("BEGIN")
        connection.executemany(
            "INSERT INTO evaluations (key, resolution, metric, metric_type, status, started, finished,"
            " seconds, worker, speculative) VALUES (?, ?, ?, ?, 'ok', 0, ?, 0.5, 'w', 0)",
            ((KEY, resolution) + encode_value(cli_target.metric(resolution)) + (1.0 + resolution,)
             for resolution in range(1, ROWS + 1)))
        connection.execute("COMMIT")
    finally:
        connection.close()
    return path


def measured(args, env, cwd):
    argv = [sys.executable, "-c", MEASURED, sys.executable, "-m", PACKAGE, *args]
    done = subprocess.run(argv, env=env, cwd=str(cwd), capture_output=True, text=True, timeout=300, check=True)
    return json.loads(done.stdout)


def test_a_resuming_run_on_a_million_evaluations_is_quick_and_small(tmp_path, env, million):
    result = measured(["run", "1", str(ROWS), "--key", KEY, "--workers", "3", "--json", "--journal",
                       str(million), "--", *COMMAND], env, tmp_path)
    assert result["returncode"] == 0, result["stderr"]
    assert result["stderr"].splitlines()[0].startswith(
        "resolution-search: taking %d evaluations of key %s from the journal %s, measured " % (ROWS, KEY, million))
    document = json.loads(result["stdout"])
    assert document["evaluated"] == 0 and document["reused"] == len(document["proposals"])
    assert calls(env) == {}
    assert result["seconds"] <= 3.0, result
    assert result["megabytes"] <= 200, result


def test_show_of_a_million_evaluations_writes_them_as_it_reads_them(tmp_path, env, million):
    with Journal(str(million)) as journal:
        number = journal.start_search(KEY, 1, ROWS, 1, 0.0)
        journal.update_search(number, status="done", proposals=[150], finished=1.0, best_resolution=150,
                              best_metric=cli_target.metric(150), interval=(149.5, 150.5))
    result = measured(["show", "--journal", str(million), "--key", KEY], env, tmp_path)
    assert result["returncode"] == 0, result["stderr"]
    lines = result["stdout"].splitlines()
    assert lines[0] == "key: %s" % KEY
    assert lines[1].split() == ["resolution", "metric", "seconds", "order", "marks"]
    assert lines[2 + 149].split() == ["150", repr(cli_target.metric(150)), "0.50", "150", "best"]
    assert lines[2 + ROWS - 1].split() == [str(ROWS), repr(cli_target.metric(ROWS)), "0.50", str(ROWS)]
    assert lines[-1].startswith("%d evaluations in the journal; searches: " % ROWS)
    # Each row read and written in turn: every row held at once takes gigabytes.
    assert result["megabytes"] <= 200, result["megabytes"]


def add(journal, resolution, metric, seed=None, finished=1.0, status="ok"):
    journal.add_evaluation(KEY, resolution, metric, status=status, error=None, started=0.0, finished=finished,
                           seconds=0.0, worker="w", speculative=False, seed=seed)


@pytest.mark.parametrize("repeats", [None, 2])
def test_what_a_run_takes_is_counted_as_measured_gives_it(tmp_path, repeats):
    path = str(tmp_path / "j.sqlite")
    with Journal(path) as journal:
        for seed in ([None] if repeats is None else [0, 1, 2]):
            add(journal, 1, 0.5, seed, finished=10.0)
            add(journal, 2, "a text", seed, finished=20.0)      # read and decoded to be counted
            add(journal, 3, [1, 2], seed, finished=float("inf"))  # data; its time is not finite
            add(journal, 4, 0.25, seed, finished=30.0)
            add(journal, 4, 0.75, seed, finished=40.0)           # measured again: one evaluation
            add(journal, 5, None, seed, status="failed")          # not measured
            add(journal, 6, object(), seed, finished=50.0)        # kept as its repr: not restorable
            add(journal, 7, 1.5, seed, finished=5.0)
            add(journal, 7, 2.5, seed, finished=60.0)
    # The newest of 7 cannot be restored: the one before it is taken.
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute("UPDATE evaluations SET metric = 'not a number' WHERE id = (SELECT max(id) FROM"
                       " evaluations WHERE resolution = 7)")
    connection.close()
    with Journal(path) as journal:
        if repeats is None:
            taken = list(journal.measured(KEY).values())
        else:
            taken = [record for (_, seed), record in journal.measured_repeats(KEY).items() if seed < repeats]
        assert sorted({r.resolution for r in taken}) == [1, 2, 3, 4, 7]
        times = [r.finished for r in taken if r.finished != float("inf")]
        assert journal.reusable(KEY, repeats) == (len(taken), min(times), max(times))
        assert journal.reusable("another key", repeats) == (0, None, None)
