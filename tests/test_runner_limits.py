"""The runner at its limits: repeats and tolerances far beyond any real search, executors that
send futures back cancelled, and waits for claims that other hosts hold."""

import concurrent.futures
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

from ovra.experimental.resolution_search import cli, owners, run_search
from ovra.experimental.resolution_search import runner as runner_module
from ovra.experimental.resolution_search.aurisect import AurisectIterator
from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.owners import Owner
from ovra.experimental.resolution_search.runner import MAX_REPEATS
from test_runner import Counting, outcome, plain
from test_runs import PEAK, PLAIN, WAITING, claims_of, plant_claim, short_lives, within  # noqa: F401 (short_lives: a fixture)

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

OTHER_HOST = "another-host.invalid"


class Stop(Exception):
    """Ends a search from its objective."""


def stop_at_once(resolution, seed=None):
    raise Stop(resolution, seed)


# Repeats and tolerances.

# Run in a child process under a cap of its address space: the first evaluation reports the
# process's peak memory and ends the search.
FIRST_EVALUATION = textwrap.dedent("""\
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (2 ** 31, 2 ** 31))
    from ovra.experimental.resolution_search import cli, run_search

    def peak():
        # The peak of this process since it started: getrusage's would count the parent's
        # peak too, inherited through the fork.
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) // 1024

    class Stop(Exception):
        pass

    def objective(resolution, seed):
        print("first evaluation: resolution %d seed %d, %d MB" % (resolution, seed, peak()), flush=True)
        raise Stop

    if sys.argv[1] == "command line":
        status = cli.main(["run", "1", "3", "--repeats", "1000000000", "--journal", sys.argv[2], "--",
                           "sh", "-c", "exit 3"])
        print("status %d, %d MB" % (status, peak()))
    else:
        try:
            run_search(objective, 1, 3, repeats=10 ** 9, workers=int(sys.argv[3]), journal=sys.argv[2],
                       key="k")
        except Stop:
            print("stopped, %d MB" % peak())
""")


@pytest.mark.parametrize("how, workers, first", [
    pytest.param("command line", 1, "resolution 2 seed 0: failed: exit status 3", id="command-line"),
    pytest.param("run_search", 1, "first evaluation: resolution 2 seed 0", id="run_search"),
    pytest.param("run_search", 3, "first evaluation: resolution 2 seed 0", id="run_search-3-workers"),
])
def test_a_billion_repeats_start_at_once_in_little_memory(tmp_path, how, workers, first):
    if not os.path.exists("/proc/self/status"):
        pytest.skip("the system does not tell a process's peak memory")
    child = subprocess.run([sys.executable, "-c", FIRST_EVALUATION, how, str(tmp_path / "j.db"), str(workers)],
                           capture_output=True, text=True, timeout=60)
    assert first in child.stdout + child.stderr
    last = child.stdout.splitlines()[-1]
    assert last.startswith("status 1, " if how == "command line" else "stopped, "), child.stdout + child.stderr
    # A tuple of a billion seeds alone would be 8 GB, and could not be made under the cap.
    assert int(last.split(", ")[1].split()[0]) < 200
    with Journal(str(tmp_path / "j.db")) as journal:
        if how == "command line":
            assert [(r.resolution, r.seed, r.status) for r in journal.records()] == [(2, 0, "failed")]
        assert [s.repeats for s in journal.searches()] == [10 ** 9]


@pytest.mark.parametrize("repeats", [MAX_REPEATS + 1, 10 ** 30])
def test_repeats_beyond_a_64_bit_seed_are_refused_before_anything_runs(tmp_path, repeats):
    path = tmp_path / "j.db"
    with pytest.raises(ValueError) as error:
        run_search(stop_at_once, 1, 3, repeats=repeats, journal=str(path), key="k")
    assert str(error.value) == "repeats must be <= 9223372036854775807 (a seed is stored as a 64-bit" \
        " integer), not %d" % repeats
    assert not path.exists()


def test_the_most_repeats_are_taken(tmp_path):
    seen = []

    def first(resolution, seed):
        seen.append((resolution, seed))
        raise Stop

    with pytest.raises(Stop):
        run_search(first, 1, 3, repeats=MAX_REPEATS, journal=str(tmp_path / "j.db"), key="k")
    assert seen == [(2, 0)]
    with Journal(str(tmp_path / "j.db")) as journal:
        assert [(s.repeats, s.status) for s in journal.searches()] == [(MAX_REPEATS, "failed")]


@pytest.mark.parametrize("args, message", [
    (["--repeats", str(10 ** 30)], "argument --repeats: at most 9223372036854775807 repeats (a seed is"
                                   " stored as a 64-bit integer), not %d" % 10 ** 30),
    (["--repeats", str(MAX_REPEATS + 1)], "argument --repeats: at most 9223372036854775807 repeats (a seed"
                                          " is stored as a 64-bit integer), not %d" % (MAX_REPEATS + 1)),
    (["--tol", str(10 ** 400)], "nothing to search: the range 1..3 is within the tolerance %d" % 10 ** 400),
])
def test_absurd_arguments_are_usage_errors_before_the_journal_is_made(tmp_path, monkeypatch, capsys, args,
                                                                      message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(SystemExit) as exit:
        cli.main(["run", "1", "3", *args, "--", "echo", "1"])
    assert exit.value.code == 2
    err = capsys.readouterr().err
    assert err.splitlines()[-1] == "resolution-search run: error: " + message
    assert "Traceback" not in err
    assert os.listdir(str(tmp_path)) == []


def constant(resolution):
    return 1.0


# Tolerances the float arithmetic of the bounds cannot hold, and a large one that still leaves
# a search.
@pytest.mark.parametrize("low, high, tol", [(1, 3, 10 ** 400), (1, 10 ** 6, 10 ** 400), (1, 10 ** 305, 10 ** 300)])
def test_a_tolerance_of_any_size_gives_the_iterators_loop(tmp_path, low, high, tol):
    if next(AurisectIterator(low, high, tol), None) is None:
        with pytest.raises(ValueError) as error:
            run_search(constant, low, high, tol, journal=str(tmp_path / "j.db"), key="k")
        assert str(error.value) == "nothing to search: the range %d..%d is within the tolerance %d" % (
            low, high, tol)
        assert not (tmp_path / "j.db").exists()
        return
    proposals, best, interval = plain(constant, low, high, tol)
    result = run_search(constant, low, high, tol, journal=str(tmp_path / "j.db"), key="k", progress=False)
    assert (result.proposals, result.best_resolution) == (proposals, best)
    # The interval as the result gives it, in floats.
    assert result.interval == tuple(float(end) for end in interval)


def test_the_command_line_searches_with_a_tolerance_of_any_size(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    status = cli.main(["run", "1", str(10 ** 305), "--tol", str(10 ** 300), "--json", "--", "echo", "1"])
    assert status == 0, capsys.readouterr().err
    document = json.loads(capsys.readouterr().out)
    assert document["proposals"] == plain(constant, 1, 10 ** 305, 10 ** 300)[0]


# Executors whose futures come back cancelled.


class Cancelling(concurrent.futures.Executor):
    """Runs each call in the calling thread, but the future of each of the first ``times`` calls
    of each (resolution, seed) comes back cancelled: ``how`` says when and how."""

    def __init__(self, how, times):
        self.how = how
        self.times = times
        self.submits = {}
        self.calls = []
        self.timers = []

    def submit(self, fn, *args, **kwargs):
        unit = args[1:]
        self.submits[unit] = self.submits.get(unit, 0) + 1
        future = concurrent.futures.Future()
        if self.submits[unit] > self.times:
            future.set_running_or_notify_cancel()
            future.set_result(fn(*args, **kwargs))
            self.calls.append(unit)
        elif self.how == "before running":
            future.cancel()
        elif self.how == "after running":
            # The call ran, but its result is lost: the future reads as never run.
            fn(*args, **kwargs)
            self.calls.append(unit)
            future.cancel()
        elif self.how == "raising CancelledError":
            future.set_running_or_notify_cancel()
            fn(*args, **kwargs)
            self.calls.append(unit)
            future.set_exception(concurrent.futures.CancelledError())
        else:
            # Cancelled from another thread while the search waits for it.
            timer = threading.Timer(0.02, future.cancel)
            self.timers.append(timer)
            timer.start()
        return future


HOW = ["before running", "after running", "raising CancelledError", "while waited for"]


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("how", HOW)
def test_a_future_cancelled_once_is_submitted_again(tmp_path, how, workers):
    executor = Cancelling(how, times=1)
    path = str(tmp_path / "j.db")
    result = within(20, run_search, PEAK, 32, 224, executor=executor, workers=workers, journal=path, key="k")
    assert outcome(result) == PLAIN
    assert all(executor.submits[(resolution,)] == 2 for resolution in PLAIN[0])
    assert claims_of(path) == []
    with Journal(path) as journal:
        assert [s.status for s in journal.searches("k")] == ["done"]
        # What came back cancelled is no evaluation: each is journaled once, when it ran.
        journaled = [r.resolution for r in journal.records("k")]
    assert sorted(journaled) == sorted(set(journaled)) == sorted(e.resolution for e in result.evaluations if not e.from_journal)


@pytest.mark.parametrize("repeats", [None, 2])
@pytest.mark.parametrize("how", HOW)
def test_a_future_cancelled_every_time_fails_the_search(tmp_path, how, repeats):
    executor = Cancelling(how, times=10 ** 6)
    path = str(tmp_path / "j.db")
    objective = stop_at_once if repeats else PEAK
    with pytest.raises(RuntimeError) as error:
        within(20, run_search, objective, 32, 224, executor=executor, journal=path, key="k",
               repeats=repeats)
    unit = "resolution 105" if repeats is None else "resolution 105 seed 0"
    assert str(error.value) == "the executor cancelled the evaluation of %s 4 times (it is submitted" \
        " again at most 3 times): the search cannot go on without it" % unit
    assert executor.submits == {((105,) if repeats is None else (105, 0)): 4}
    assert claims_of(path) == []
    with Journal(path) as journal:
        assert [s.status for s in journal.searches("k")] == ["failed"]
        assert journal.records("k") == []


def test_the_number_of_submits_after_a_cancel_is_the_module_constant(monkeypatch):
    monkeypatch.setattr(runner_module, "_RESUBMITS_AFTER_CANCEL", 0)
    executor = Cancelling("before running", times=1)
    with pytest.raises(RuntimeError, match=r"resolution 105 1 times \(it is submitted again at most 0 times\)"):
        run_search(PEAK, 32, 224, executor=executor)
    monkeypatch.setattr(runner_module, "_RESUBMITS_AFTER_CANCEL", 1)
    assert outcome(run_search(PEAK, 32, 224, executor=Cancelling("before running", times=1))) == PLAIN


# Waits for the claims of runs on other hosts.


class Timed(Counting):
    """Counting, with the time of each call."""

    def __init__(self, function):
        super().__init__(function)
        self.times = {}

    def __call__(self, resolution, seed=None):
        self.times.setdefault((resolution, seed), time.monotonic())
        return super().__call__(resolution) if seed is None else self.function(resolution)


@pytest.fixture
def two_second_lives(monkeypatch):
    monkeypatch.setattr(owners, "DEAD_AFTER_SECONDS", 2.0)
    monkeypatch.setattr(runner_module, "HEARTBEAT_SECONDS", 0.05)
    monkeypatch.setattr(runner_module, "_POLL_SECONDS", 0.05)


@pytest.mark.parametrize("ahead", [0.0, 1.9], ids=["heartbeat-now", "heartbeat-ahead-of-the-clock"])
@pytest.mark.parametrize("repeats, seed", [(None, None), (3, 1)])
def test_a_wait_for_another_hosts_claim_says_whose_and_until_when(tmp_path, capsys, two_second_lives, ahead,
                                                                   repeats, seed):
    path = str(tmp_path / "j.db")
    other = Owner(uuid.uuid4().hex, OTHER_HOST, 4242, None)
    plant_claim(path, "k", 105, other, heartbeat=time.time() + ahead, seed=seed)
    objective = Timed(PEAK)
    started = time.monotonic()
    result = within(20, run_search, objective, 32, 224, journal=path, key="k", repeats=repeats)
    waited = objective.times[(105, seed)] - started
    assert outcome(result) == PLAIN
    # Void two seconds after it was first seen, even when its heartbeat lies ahead of the clock
    # (two seconds after that heartbeat would be 3.9 s).
    assert 1.5 < waited < 3.5
    lines = [line for line in capsys.readouterr().err.splitlines() if line]
    assert len(lines) == 1
    told = WAITING.fullmatch(lines[0])
    assert told is not None, lines
    assert told.groups() == ("105", None if seed is None else "1", repr(OTHER_HOST), "4242", "2")
    assert claims_of(path) == []


def test_a_live_run_that_beats_is_waited_for_with_one_line(tmp_path, capsys, short_lives):
    path = str(tmp_path / "j.db")
    other = Owner(uuid.uuid4().hex, OTHER_HOST, 4242, None)
    plant_claim(path, "k", 105, other, heartbeat=time.time() + 0.5)
    stop = threading.Event()

    def beat_then_commit():
        # A clock half a second ahead, beating for two seconds (twice the claims' life), then the result.
        with Journal(path) as journal:
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline and not stop.wait(0.05):
                journal.beat(other, None)
                connection = sqlite3.connect(path, isolation_level=None)
                connection.execute("UPDATE claims SET heartbeat = heartbeat + 0.5 WHERE owner = ?", (other.token,))
                connection.close()
            now = time.time()
            journal.add_evaluation("k", 105, -2025.0, status="ok", error=None, started=now - 1,
                                   finished=now, seconds=1.0, worker="the other run", speculative=False,
                                   claimed_by=other)

    thread = threading.Thread(target=beat_then_commit, daemon=True)
    thread.start()
    try:
        objective = Counting(PEAK)
        result = within(20, run_search, objective, 32, 224, journal=path, key="k")
    finally:
        stop.set()
        thread.join(10)
    assert 105 not in objective.calls
    assert [(e.metric, e.from_journal) for e in result.evaluations if e.resolution == 105] == [(-2025.0, True)]
    lines = [line for line in capsys.readouterr().err.splitlines() if line]
    assert len(lines) == 1 and WAITING.fullmatch(lines[0]), lines
