"""Runs of a search over a journal: keys that name the objective, fresh measurements, runs that
share a journal through claims, void claims, KeyboardInterrupt and SystemExit of the objective,
what run_search waits for before it returns, interrupted evaluations and the progress count."""

import concurrent.futures
import functools
import json
import operator
import os
import re
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
import uuid

import pytest

import runner_objectives
from ovra.experimental.resolution_search import owners, run_search
from ovra.experimental.resolution_search import runner as runner_module
from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.owners import Owner
from ovra.experimental.resolution_search.results import Interrupted
from ovra.experimental.resolution_search.runner import expected_evaluations
from test_runner import TESTS, Counting, outcome, plain, rounds  # noqa: F401 (rounds: a fixture)

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

HOST = socket.gethostname()
PEAK = runner_objectives.peak_150
# The search of PEAK on 32..224 proposes 105, 151, 179, 133, 161, 144; with three workers it
# also evaluates 77, the probe after "105 scores higher", which it never needs.
PLAIN = plain(PEAK, 32, 224)
# The line a run prints when it waits for an evaluation that another run has claimed.
WAITING = re.compile(r"resolution-search: waiting for resolution (\d+)(?: seed (\d+))?, which another run is"
                     r" evaluating \(host (.*), pid (\d+|unknown)\): its claim goes void in (\d+) s"
                     r" unless that run's heartbeat goes on")


# Helpers.


def within(seconds, function, *args, **kwargs):
    """``function(*args, **kwargs)`` in a thread of its own, failing the test when it has not
    returned after ``seconds``: a run that wrongly waits for a claim would wait for ever."""
    box = {}

    def call():
        try:
            box["result"] = function(*args, **kwargs)
        except BaseException as error:
            box["error"] = error

    thread = threading.Thread(target=call, name="test deadline", daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), "still running after %s seconds" % seconds
    if "error" in box:
        raise box["error"]
    return box["result"]


def later(seconds, function):
    """A started timer that calls ``function``; its exception, if any, is kept in ``errors``."""
    errors = []

    def call():
        try:
            function()
        except BaseException as error:
            errors.append(error)

    timer = threading.Timer(seconds, call)
    timer.errors = errors
    timer.start()
    return timer


def claims_of(path):
    """The claims in the file, as a fresh connection sees them."""
    connection = sqlite3.connect(str(path))
    try:
        return connection.execute("SELECT key, resolution, owner FROM claims ORDER BY resolution").fetchall()
    finally:
        connection.close()


def plant_claim(path, key, resolution, owner, heartbeat, seed=None):
    """A claim row written as another run would have written it (of the repeat ``seed``, if given)."""
    Journal(path).close()
    connection = sqlite3.connect(str(path), isolation_level=None)
    try:
        connection.execute(
            "INSERT INTO claims (key, resolution, owner, host, pid, process_started, started, heartbeat, seed)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (key, resolution, owner.token, owner.host, owner.pid, owner.started, heartbeat, heartbeat,
             -1 if seed is None else seed))
    finally:
        connection.close()


def own_start():
    started = owners.process_started(os.getpid())
    if started is None:
        pytest.skip("the system does not tell when a process started")
    return started


def search_threads():
    return [thread.name for thread in threading.enumerate() if thread.name.startswith("resolution-search")]


@pytest.fixture(scope="module")
def exited():
    """The pid and start time of a process that has exited and been waited for."""
    child = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    started = owners.process_started(child.pid)
    child.stdin.close()
    child.wait()
    return child.pid, started


class Stopping(Counting):
    """PEAK, but a call at ``at`` raises ``error`` (an exception class or instance): every time,
    or the first ``times`` times only."""

    def __init__(self, at, error, times=None):
        super().__init__(PEAK)
        self.at = at
        self.error = error
        self.times = times

    def __call__(self, resolution):
        with self.lock:
            self.calls.append(resolution)
            stopping = resolution == self.at and self.times != 0
            if stopping and self.times is not None:
                self.times -= 1
        if stopping:
            raise self.error
        return PEAK(resolution)


class Concurrent(Counting):
    """PEAK after 20 ms; counts the calls running at this moment. The call at ``held`` waits for
    the event ``release`` instead."""

    def __init__(self, held=None, release=None):
        super().__init__(PEAK)
        self.held = held
        self.release = release
        self.active = 0
        self.most = 0
        # Set once the call at ``held`` has started (it is claimed by then).
        self.entered = threading.Event()

    def __call__(self, resolution):
        with self.lock:
            self.calls.append(resolution)
            self.active += 1
            self.most = max(self.most, self.active)
        try:
            if resolution == self.held:
                self.entered.set()
                assert self.release.wait(30), "never released"
            else:
                time.sleep(0.02)
            return PEAK(resolution)
        finally:
            with self.lock:
                self.active -= 1


# Keys: an objective without a name that tells what it measures needs key=.


CALLS = []


def recorded(resolution):
    CALLS.append(resolution)
    return PEAK(resolution)


def scaled(factor, resolution):
    return factor * recorded(resolution)


def make_nested():
    def inner(resolution):
        return recorded(resolution)
    return inner


class Model:
    def score(self, resolution):
        return recorded(resolution)

    @staticmethod
    def static_score(resolution):
        return recorded(resolution)


class Scorer:
    def __call__(self, resolution):
        return recorded(resolution)


MESSAGE = ("run_search with a journal needs key= for this objective: %s has no name that tells"
           " what it measures (only a function defined at the top of a module or class has one)")

NAMELESS = [
    pytest.param(lambda r: recorded(r), "a lambda", id="lambda"),
    pytest.param(make_nested(), "the nested function make_nested.<locals>.inner", id="nested-function"),
    pytest.param(functools.partial(scaled, 2), "a functools.partial", id="partial"),
    pytest.param(Model().score, "a bound method", id="bound-method"),
    pytest.param(Scorer(), "a callable Scorer object", id="callable-object"),
    pytest.param(operator.neg, "a callable builtin_function_or_method object", id="builtin"),
]


@pytest.fixture
def calls():
    del CALLS[:]
    yield CALLS
    del CALLS[:]


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("objective, described", NAMELESS)
def test_a_journal_refuses_an_objective_without_a_name_before_anything_runs(tmp_path, calls, objective,
                                                                            described, workers):
    with pytest.raises(ValueError) as caught:
        run_search(objective, 32, 224, workers=workers, journal=tmp_path / "j.db")
    assert str(caught.value) == MESSAGE % described
    assert calls == []
    assert os.listdir(str(tmp_path)) == []


@pytest.mark.parametrize("objective, described", NAMELESS)
def test_an_objective_without_a_name_runs_with_a_key_or_without_a_journal(tmp_path, calls, objective,
                                                                         described):
    path = str(tmp_path / "j.db")
    expected = plain(objective, 32, 224)
    result = run_search(objective, 32, 224, journal=path, key="named")
    assert outcome(result) == expected
    assert result.key == "named"
    with Journal(path) as journal:
        assert journal.keys() == ["named"]
        assert sorted(r.resolution for r in journal.records("named")) == sorted(expected[0])
    assert outcome(run_search(objective, 32, 224)) == expected
    assert outcome(run_search(objective, 32, 224, workers=3)) == expected


@pytest.mark.parametrize("objective, key", [
    pytest.param(runner_objectives.peak_150, "runner_objectives.peak_150", id="function-of-another-module"),
    pytest.param(recorded, "test_runs.recorded", id="function-of-this-module"),
    pytest.param(Model.static_score, "test_runs.Model.static_score", id="function-of-a-class"),
])
def test_a_function_at_the_top_of_a_module_or_class_keeps_its_name_as_key(tmp_path, calls, objective, key):
    path = str(tmp_path / "j.db")
    result = run_search(objective, 32, 224, journal=path)
    assert result.key == key
    with Journal(path) as journal:
        assert journal.keys() == [key]
        assert [s.key for s in journal.searches()] == [key]
    # The same function finds its measurements under that key.
    again = run_search(objective, 32, 224, journal=path)
    assert again.reused == len(again.proposals) and again.evaluated == 0


# Fresh measurements.


def peak_170(resolution):
    return -((resolution - 170) ** 2)


@pytest.mark.parametrize("workers", [1, 3])
def test_fresh_measures_again_and_later_searches_take_the_newest(tmp_path, workers):
    path = str(tmp_path / "j.db")
    first = run_search(PEAK, 32, 224, workers=workers, journal=path, key="k")
    assert outcome(first) == PLAIN

    # The objective changed (a new model, say): the same key measured afresh.
    changed = Counting(peak_170)
    second = run_search(changed, 32, 224, workers=workers, journal=path, key="k", fresh=True)
    assert outcome(second) == plain(peak_170, 32, 224)
    assert second.best_metric == peak_170(second.best_resolution)
    assert second.reused == 0 and not any(e.from_journal for e in second.evaluations)
    assert set(second.proposals) <= set(changed.calls)
    # 105, 151 and 179 were measured by the first search and measured again.
    assert {105, 151, 179} <= set(first.proposals) & set(changed.calls)

    # Not fresh: every answer is the second's; the old objective would be caught if it ran.
    old = Counting(PEAK)
    third = run_search(old, 32, 224, workers=workers, journal=path, key="k")
    assert old.calls == []
    assert outcome(third) == outcome(second)
    assert third.reused == len(third.proposals) and third.evaluated == 0
    assert [(e.resolution, e.metric) for e in third.evaluations] == [(r, peak_170(r)) for r in third.proposals]

    with Journal(path) as journal:
        records = journal.records("k")
        assert [s.status for s in journal.searches("k")] == ["done"] * 3
    made = [(e.resolution, e.metric) for e in first.evaluations + second.evaluations]
    assert [(r.resolution, r.metric) for r in records] == made
    assert all(r.status == "ok" for r in records)


# Runs that share a journal: each resolution evaluated once in all.


TOGETHER = textwrap.dedent("""
    import json, os, sys, time
    sys.path.insert(0, sys.argv[1])
    import runner_objectives
    from ovra.experimental.resolution_search import runner
    journal, barrier, name, workers = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    open(os.path.join(barrier, name), "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(barrier, "go")):
        if time.monotonic() > deadline:
            sys.exit("never told to go")
        time.sleep(0.002)
    result = runner.run_search(runner_objectives.logged_peak_150, 1, 10 ** 4, 1, journal=journal,
                               workers=workers)
    print(json.dumps({
        "proposals": result.proposals, "best": result.best_resolution,
        "interval": list(result.interval), "key": result.key,
        "evaluated": result.evaluated, "reused": result.reused, "running": result.running,
        "made": [e.resolution for e in result.evaluations if not e.from_journal],
        "taken": [e.resolution for e in result.evaluations if e.from_journal]}))
""")


@pytest.mark.parametrize("children, workers", [(3, 1), (8, 1), (3, 3), (8, 3)])
def test_runs_started_together_evaluate_each_resolution_once_in_all(tmp_path, children, workers):
    path = str(tmp_path / "journal.db")
    log = tmp_path / "evaluations.log"
    barrier = tmp_path / "barrier"
    barrier.mkdir()
    environment = dict(os.environ, OBJECTIVE_SLEEP_MS="20", OBJECTIVE_LOG=str(log))
    environment.pop("OBJECTIVE_STALL_AT", None)
    processes = []
    try:
        for number in range(children):
            processes.append(subprocess.Popen(
                [sys.executable, "-c", TOGETHER, TESTS, path, str(barrier), "ready-%d" % number, str(workers)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment, text=True))
        # All of them imported and waiting, then all of them go at once: the journal is
        # made by whichever opens it first.
        deadline = time.monotonic() + 60
        while len(os.listdir(str(barrier))) < children and time.monotonic() < deadline \
                and all(process.poll() is None for process in processes):
            time.sleep(0.005)
        (barrier / "go").touch()
        outputs = [process.communicate(timeout=60) for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    results = []
    for process, (out, err) in zip(processes, outputs):
        assert process.returncode == 0, err
        # Nothing on stderr but what a wait for another run's evaluation tells.
        assert all(WAITING.fullmatch(line) for line in err.splitlines()), err
        results.append(json.loads(out))

    expected = plain(PEAK, 1, 10 ** 4, 1)
    proposals = expected[0]
    for result in results:
        assert (result["proposals"], result["best"], tuple(result["interval"])) == expected
        assert result["key"] == "runner_objectives.logged_peak_150"
        assert result["running"] == []
        assert len(result["made"]) == result["evaluated"] and len(result["taken"]) == result["reused"]
        # Each proposal answered once: evaluated here or taken from another run.
        assert sorted(r for r in result["made"] + result["taken"] if r in proposals) == sorted(proposals)
        assert set(result["taken"]) <= set(proposals)

    evaluated = [int(line) for line in log.read_text().split()]
    assert len(evaluated) == len(set(evaluated)), sorted(evaluated)
    assert sorted(evaluated) == sorted(r for result in results for r in result["made"])
    if workers == 1:
        assert sorted(evaluated) == sorted(proposals)
    else:
        assert set(proposals) <= set(evaluated)
    with Journal(path) as journal:
        records = journal.records("runner_objectives.logged_peak_150")
        searches = journal.searches()
    assert sorted(r.resolution for r in records) == sorted(evaluated)
    assert all(r.status == "ok" and r.metric == PEAK(r.resolution) for r in records)
    assert [s.status for s in searches] == ["done"] * children
    assert claims_of(path) == []


# Claims of other runs: void when their run is dead, waited for while it lives.


# Who holds a claim or runs a search: host, pid, start time of the process, and the age of the
# heartbeat in seconds; ``exited`` is the pid and start time of a process that has exited.
DEAD = [
    pytest.param(lambda exited: (HOST, exited[0], exited[1], 0.0), id="process-exited"),
    pytest.param(lambda exited: (HOST, os.getpid(), own_start() + 1, 0.0), id="pid-of-another-process"),
    pytest.param(lambda exited: ("another-host.invalid", 4242, None, 120.0), id="another-host-silent"),
    pytest.param(lambda exited: (HOST, os.getpid(), own_start(), 120.0), id="this-process-silent"),
]
LIVE = [
    pytest.param(lambda exited: (HOST, os.getpid(), own_start(), 0.0), id="this-process"),
    pytest.param(lambda exited: (HOST, os.getpid(), None, 0.0), id="this-pid-start-unknown"),
    pytest.param(lambda exited: ("another-host.invalid", 4242, None, 0.0), id="another-host"),
]


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("who", DEAD)
def test_a_claim_of_a_dead_run_is_void(tmp_path, exited, who, workers):
    host, pid, started, age = who(exited)
    path = str(tmp_path / "j.db")
    plant_claim(path, "k", 105, Owner("dead run", host, pid, started), heartbeat=time.time() - age)
    objective = Counting(PEAK)
    result = within(20, run_search, objective, 32, 224, workers=workers, journal=path, key="k")
    assert outcome(result) == PLAIN
    assert objective.calls.count(105) == 1
    assert [e.from_journal for e in result.evaluations if e.resolution == 105] == [False]
    assert claims_of(path) == []
    with Journal(path) as journal:
        assert [(r.resolution, r.status) for r in journal.records("k") if r.resolution == 105] == [(105, "ok")]


@pytest.mark.parametrize("who, commits, workers", [
    pytest.param(LIVE[0].values[0], True, 3, id="this-process-commits-3-workers"),
    pytest.param(LIVE[0].values[0], True, 1, id="this-process-commits-1-worker"),
    pytest.param(LIVE[2].values[0], True, 1, id="another-host-commits"),
    pytest.param(LIVE[0].values[0], False, 3, id="this-process-gives-up"),
])
def test_a_claim_of_a_live_run_is_waited_for(tmp_path, exited, who, commits, workers):
    host, pid, started, _ = who(exited)
    path = str(tmp_path / "j.db")
    other = Owner(uuid.uuid4().hex, host, pid, started)
    plant_claim(path, "k", 105, other, heartbeat=time.time())
    objective = Counting(PEAK)
    seen = {}

    def other_run_ends():
        seen["calls"] = list(objective.calls)
        with Journal(path) as journal:
            if commits:
                now = time.time()
                journal.add_evaluation("k", 105, -2025.5, status="ok", error=None, started=now - 1,
                                       finished=now, seconds=1.0, worker="the other run",
                                       speculative=False, claimed_by=other)
            else:
                journal.release("k", 105, other)

    timer = later(1.0, other_run_ends)
    try:
        result = within(30, run_search, objective, 32, 224, workers=workers, journal=path, key="k")
    finally:
        timer.join()
    assert timer.errors == []
    assert outcome(result) == PLAIN
    # Nothing of 105 before the other run ended; meanwhile what else it may need.
    assert 105 not in seen["calls"]
    if workers > 1:
        assert 151 in seen["calls"]
    answers = [(e.metric, e.from_journal, e.worker) for e in result.evaluations if e.resolution == 105]
    if commits:
        assert 105 not in objective.calls
        assert answers == [(-2025.5, True, "the other run")]
        assert result.reused == 1
    else:
        assert objective.calls.count(105) == 1
        assert answers[0][:2] == (PEAK(105), False) and len(answers) == 1
    assert sorted(objective.calls) == sorted(set(objective.calls))
    assert claims_of(path) == []


@pytest.mark.parametrize("who, status", [pytest.param(p.values[0], "interrupted", id=p.id) for p in DEAD]
                         + [pytest.param(p.values[0], "running", id=p.id) for p in LIVE])
def test_a_running_search_of_a_dead_run_reads_as_interrupted(tmp_path, exited, who, status):
    host, pid, started, age = who(exited)
    path = str(tmp_path / "j.db")
    with Journal(path) as journal:
        search = journal.start_search("k", 32, 224, 1, time.time(), Owner("a run", host, pid, started))
    connection = sqlite3.connect(path, isolation_level=None)
    try:
        connection.execute("UPDATE searches SET heartbeat = ? WHERE id = ?", (time.time() - age, search))
    finally:
        connection.close()
    with Journal(path, read_only=True) as journal:
        assert [s.status for s in journal.searches("k")] == [status]


@pytest.fixture
def short_lives(monkeypatch):
    """A claim without a heartbeat for a second is void, and runs beat every 50 ms: the minute
    and the ten seconds, scaled down."""
    monkeypatch.setattr(owners, "DEAD_AFTER_SECONDS", 1.0)
    monkeypatch.setattr(runner_module, "HEARTBEAT_SECONDS", 0.05)


def test_the_heartbeat_keeps_the_claim_of_a_long_evaluation_alive(tmp_path, short_lives):
    path = str(tmp_path / "j.db")
    release = threading.Event()
    first = Concurrent(held=105, release=release)
    box = {}
    thread = threading.Thread(target=lambda: box.update(result=run_search(first, 32, 224, journal=path, key="k")),
                              daemon=True)
    thread.start()
    try:
        assert first.entered.wait(20)
        assert [row[1] for row in claims_of(path)] == [105]
        # Twice as long as a claim lives without a heartbeat.
        time.sleep(2.0)
        second = Counting(PEAK)
        timer = later(0.5, release.set)
        result = within(30, run_search, second, 32, 224, journal=path, key="k")
        timer.join()
    finally:
        release.set()
        thread.join(30)
    assert outcome(result) == outcome(box["result"]) == PLAIN
    assert 105 not in second.calls
    everything = first.calls + second.calls
    assert sorted(everything) == sorted(set(everything)) == sorted(PLAIN[0])


def test_the_claim_of_an_evaluation_still_running_after_its_search_stays_alive(tmp_path, short_lives):
    # A search with a caller's executor returns while 77 still runs; the claim on 77 is kept
    # until it is journaled, and must stay alive for as long as 77 runs.
    path = str(tmp_path / "j.db")
    release = threading.Event()
    first = Concurrent(held=77, release=release)
    executor = concurrent.futures.ThreadPoolExecutor(max_workers=3)
    try:
        result = run_search(first, 32, 224, workers=3, executor=executor, journal=path, key="k")
        assert 77 in result.running
        time.sleep(2.0)
        # 1..200 needs 77 first.
        second = Counting(PEAK)
        timer = later(0.5, release.set)
        again = within(30, run_search, second, 1, 200, journal=path, key="k")
        timer.join()
    finally:
        release.set()
        executor.shutdown(wait=True)
    assert outcome(again) == plain(PEAK, 1, 200)
    assert first.calls.count(77) == 1 and 77 not in second.calls
    assert claims_of(path) == []


# KeyboardInterrupt and SystemExit of the objective.


@pytest.mark.parametrize("on_failure, failures", [
    pytest.param("raise", (Exception,), id="raise"),
    pytest.param("worst", (Exception,), id="worst"),
    pytest.param("worst", (BaseException,), id="worst-of-every-exception"),
])
@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("error, status", [
    pytest.param(KeyboardInterrupt, "interrupted", id="KeyboardInterrupt"),
    pytest.param(SystemExit, "failed", id="SystemExit"),
])
def test_keyboard_interrupt_and_system_exit_of_the_objective_end_the_search_cleanly(
        tmp_path, error, status, workers, on_failure, failures):
    path = str(tmp_path / "j.db")
    objective = Stopping(133, error)
    with pytest.raises(error):
        run_search(objective, 32, 224, workers=workers, journal=path, key="k", on_failure=on_failure,
                   failures=failures)
    # The pool and the heartbeat are gone, nothing claimed is left.
    assert search_threads() == []
    assert claims_of(path) == []
    with Journal(path) as journal:
        records = journal.records("k")
        searches = journal.searches("k")
    assert [s.status for s in searches] == [status]
    # Every evaluation that ended is journaled; the one that raised is no failure (a Ctrl-C in
    # the calling thread may leave it journaled as interrupted).
    assert 133 in objective.calls
    ended = [r for r in records if r.resolution != 133]
    assert sorted(r.resolution for r in ended) == sorted(r for r in objective.calls if r != 133)
    assert all(r.status == "ok" for r in ended)
    assert [r.status for r in records if r.resolution == 133] in ([], ["interrupted"])

    again = Counting(PEAK)
    result = run_search(again, 32, 224, journal=path, key="k")
    assert outcome(result) == PLAIN
    journaled = {r.resolution for r in ended}
    assert again.calls == [r for r in PLAIN[0] if r not in journaled]
    assert 133 in again.calls


# What run_search waits for before it returns.


@pytest.mark.parametrize("measured_before", [False, True])
def test_its_own_pool_has_ended_every_evaluation_when_it_returns(tmp_path, measured_before):
    path = str(tmp_path / "j.db")
    if measured_before:
        run_search(PEAK, 57, 256, journal=path, key="k")
    with Journal(path) as journal:
        before = len(journal.records("k"))
    release = threading.Event()
    objective = Concurrent(held=77, release=release)
    stopped = []

    def stop():
        # The search ends while 77 (speculative, never needed) still runs.
        stopped.append(objective.active)
        release.set()

    result = run_search(objective, 32, 224, workers=3, journal=path, key="k", stop=stop)
    assert objective.active == 0
    assert len(stopped) == 1 and stopped[0] >= 1
    assert 1 < objective.most <= 3
    assert outcome(result) == PLAIN
    assert result.running == []
    assert len(result.evaluations) == result.evaluated + result.reused
    assert (result.reused > 0) == measured_before
    made = [e.resolution for e in result.evaluations if not e.from_journal]
    assert sorted(made) == sorted(objective.calls) and len(made) == result.evaluated
    assert [(e.speculative, e.metric) for e in result.evaluations if e.resolution == 77] == [(True, PEAK(77))]
    assert result.wasted == len(set(made) - set(result.proposals)) >= 1
    with Journal(path) as journal:
        records = journal.records("k")[before:]
        assert [s.status for s in journal.searches("k")][-1] == "done"
    assert [r.resolution for r in records] == made
    assert [r.speculative for r in records] == [e.speculative for e in result.evaluations if not e.from_journal]
    assert claims_of(path) == []


def test_with_a_callers_executor_what_still_runs_is_listed_and_journaled_when_it_ends(tmp_path):
    path = str(tmp_path / "j.db")
    release = threading.Event()
    objective = Concurrent(held=77, release=release)
    executor = concurrent.futures.ThreadPoolExecutor(max_workers=3)
    try:
        result = run_search(objective, 32, 224, workers=3, executor=executor, journal=path, key="k")
        # 77 surely; another speculative evaluation may have been running too.
        assert 77 in result.running and objective.active >= 1
        assert set(result.running) <= set(objective.calls)
        assert outcome(result) == PLAIN
        assert not set(result.running) & {e.resolution for e in result.evaluations}
        assert len(result.evaluations) == result.evaluated
        # Claimed until it is journaled: another search that needs it waits for it.
        assert ("k", 77) in [(key, resolution) for key, resolution, _ in claims_of(path)]
        assert {resolution for _, resolution, _ in claims_of(path)} <= set(result.running)
        second = Counting(PEAK)
        timer = later(0.5, release.set)
        again = within(30, run_search, second, 1, 200, journal=path, key="k")
        timer.join()
    finally:
        release.set()
        executor.shutdown(wait=True)
    assert outcome(again) == plain(PEAK, 1, 200)
    assert 77 not in second.calls and objective.calls.count(77) == 1
    assert [e.from_journal for e in again.evaluations if e.resolution == 77] == [True]
    with Journal(path) as journal:
        records = journal.records("k")
    # Every evaluation of either search journaled once, those that ran late too.
    assert sorted(r.resolution for r in records) == sorted(objective.calls + second.calls)
    assert len({r.resolution for r in records}) == len(records)
    assert all(r.status == "ok" for r in records)
    assert [(r.metric, r.speculative) for r in records if r.resolution == 77] == [(PEAK(77), True)]
    assert claims_of(path) == []


# Interrupted evaluations.


@pytest.mark.parametrize("workers, on_failure", [(1, "raise"), (3, "raise"), (1, "worst"), (3, "worst")])
def test_an_interrupted_evaluation_is_journaled_so_and_evaluated_again_later(tmp_path, workers, on_failure):
    assert runner_module.Interrupted is Interrupted
    path = str(tmp_path / "j.db")
    error = Interrupted("the command was stopped")
    objective = Stopping(151, error, times=1)
    reported = []
    with pytest.raises(Interrupted) as caught:
        run_search(objective, 32, 224, workers=workers, journal=path, key="k", on_failure=on_failure,
                   on_evaluation=reported.append)
    assert caught.value is error
    stopped = [e for e in reported if e.resolution == 151]
    assert [(e.interrupted, e.failed, e.from_journal, e.metric, e.error) for e in stopped] == [
        (True, False, False, None,
         "ovra.experimental.resolution_search.results.Interrupted: the command was stopped")]
    assert not any(e.interrupted or e.failed for e in reported if e.resolution != 151)
    assert search_threads() == [] and claims_of(path) == []
    with Journal(path) as journal:
        records = journal.records("k")
        status = [s.status for s in journal.searches("k")]
    assert sorted(r.resolution for r in records) == sorted(objective.calls)
    assert [(r.status, r.metric) for r in records if r.resolution == 151] == [("interrupted", None)]
    assert all(r.status == "ok" for r in records if r.resolution != 151)

    again = Counting(PEAK)
    result = run_search(again, 32, 224, journal=path, key="k")
    assert outcome(result) == PLAIN
    measured = {r.resolution for r in records if r.status == "ok"}
    assert again.calls == [r for r in PLAIN[0] if r not in measured]
    assert 151 in again.calls
    # Stopped from outside, as by a Ctrl-C: the search was interrupted, it did not fail.
    assert status == ["interrupted"]


# Progress: the bar counts evaluations.


@pytest.fixture
def bars(monkeypatch):
    """Every tqdm bar the search makes, as a stub that records its count and totals."""
    tqdm = pytest.importorskip("tqdm")
    made = []

    class RecordingBar:
        def __init__(self, total=None, **options):
            self.options = options
            self.n = 0
            self.totals = [total]
            # (count, total) after every update.
            self.steps = []
            self.closed = False
            made.append(self)

        @property
        def total(self):
            return self.totals[-1]

        @total.setter
        def total(self, value):
            self.totals.append(value)

        def update(self, count=1):
            self.n += count
            self.steps.append((self.n, self.total))

        def set_description_str(self, text, refresh=True):
            self.description = text

        def refresh(self):
            pass

        def close(self):
            self.closed = True

    monkeypatch.setattr(tqdm, "tqdm", RecordingBar)
    return made


@pytest.mark.parametrize("executor, workers, measured_before", [
    pytest.param("rounds", 3, False, id="speculation"),
    pytest.param("rounds", 3, True, id="speculation-and-journal"),
    pytest.param("own", 3, True, id="own-pool-and-journal"),
    pytest.param("own", 1, True, id="one-worker-and-journal"),
])
def test_the_progress_bar_counts_every_evaluation(tmp_path, request, bars, executor, workers, measured_before):
    path = str(tmp_path / "j.db")
    if measured_before:
        run_search(PEAK, 57, 256, journal=path, key="k", progress=False)
    pool = request.getfixturevalue("rounds") if executor == "rounds" else None
    result = run_search(PEAK, 32, 224, workers=workers, executor=pool, journal=path, key="k", progress=True)
    assert outcome(result) == PLAIN
    [bar] = [bar for bar in bars if bar.options.get("unit") == "run"]
    expected = expected_evaluations(32, 224)
    count = len(result.evaluations)
    assert bar.closed
    assert bar.n == count == result.evaluated + result.reused
    assert (result.reused > 0) == measured_before
    assert bar.totals[0] == expected
    # Never more done than the total shows; the total grows with the work, and a finished
    # search's bar ends full.
    assert all(n <= total for n, total in bar.steps)
    assert max(bar.totals) == max(expected, count)
    assert bar.totals[-1] == count
    if executor == "rounds" and not measured_before:
        # 77 at least, beyond the six the search needs.
        assert result.wasted > 0 and count > expected
