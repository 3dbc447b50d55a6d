"""The search runner: the sequential search whatever the executor, speculation rounds, journal
reuse and resume, failures, interruption, arguments, results and progress."""

import concurrent.futures
import io
import json
import math
import multiprocessing
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from dataclasses import fields
from decimal import Decimal
from fractions import Fraction

import pytest

import runner_objectives
from ovra.experimental.resolution_search import Evaluation, SearchResult, run_search
from ovra.experimental.resolution_search import runner as runner_module
from ovra.experimental.resolution_search.aurisect import AurisectIterator
from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.runner import expected_evaluations
from support import RoundExecutor, same_value as same

pytestmark = [pytest.mark.python_layer]

TESTS = os.path.dirname(os.path.abspath(__file__))


def plain(objective, low, high, tol=None):
    """The sequential loop: proposals, best resolution, final interval."""
    iterator = AurisectIterator(low, high, tol)
    proposals = []
    for resolution, report in iterator:
        proposals.append(resolution)
        report(objective(resolution))
    return proposals, iterator.best_resolution, (iterator._a, iterator._b)


def outcome(result):
    return result.proposals, result.best_resolution, result.interval


class Counting:
    """An objective that records every call (from any thread)."""

    def __init__(self, function):
        self.function = function
        self.calls = []
        self.lock = threading.Lock()
        self.__qualname__ = getattr(function, "__qualname__", "counting")
        self.__module__ = getattr(function, "__module__", __name__)

    def __call__(self, resolution):
        with self.lock:
            self.calls.append(resolution)
        return self.function(resolution)


def constant(resolution):
    return 0.5


def far_peak(resolution):
    return -abs(resolution - 987654321)


# The same search whatever the workers and the executor.

SEARCHES = [
    pytest.param(runner_objectives.peak_150, 32, 224, None, id="32-224"),
    pytest.param(runner_objectives.peak_150, 1, 3, 1, id="1-3"),
    pytest.param(runner_objectives.peak_12345, 1, 10 ** 6, 1, id="1-1e6"),
]


@pytest.fixture(scope="module")
def process_pool():
    pool = concurrent.futures.ProcessPoolExecutor(
        max_workers=3, mp_context=multiprocessing.get_context("spawn"))
    yield pool
    pool.shutdown(wait=True)


@pytest.mark.parametrize("workers", [1, 2, 3, 7])
@pytest.mark.parametrize("executor_kind", ["own", "thread", "process"])
@pytest.mark.parametrize("objective, low, high, tol", SEARCHES)
def test_the_sequential_search_whatever_the_executor(objective, low, high, tol, workers,
                                                     executor_kind, request):
    if executor_kind == "own":
        result = run_search(objective, low, high, tol, workers=workers)
    elif executor_kind == "thread":
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            result = run_search(objective, low, high, tol, workers=workers, executor=pool)
    else:
        pool = request.getfixturevalue("process_pool")
        result = run_search(objective, low, high, tol, workers=workers, executor=pool)
    assert outcome(result) == plain(objective, low, high, tol)
    assert result.best_metric == objective(result.best_resolution)
    needed = [e.resolution for e in result.evaluations if e.resolution in result.proposals]
    assert sorted(needed) == sorted(result.proposals)
    resolutions = [e.resolution for e in result.evaluations]
    assert len(resolutions) == len(set(resolutions)) == result.evaluated
    assert result.wasted == len(set(resolutions) - set(result.proposals))
    assert result.reused == 0
    if workers == 1:
        assert result.wasted == 0 and not any(e.speculative for e in result.evaluations)


@pytest.mark.parametrize("objective, low, high, tol", [
    pytest.param(constant, 32, 224, None, id="equal-metrics"),
    pytest.param(far_peak, 1, 10 ** 15, 1, id="1-1e15"),
    pytest.param(lambda r: float("nan") if r % 3 == 0 else -abs(r - 400), 1, 1000, 1, id="nan"),
    pytest.param(lambda r: (r % 7, -r), 10, 5000, 3, id="tuples"),
])
@pytest.mark.parametrize("workers", [2, 7])
def test_the_sequential_search_for_unusual_metrics(objective, low, high, tol, workers):
    assert outcome(run_search(objective, low, high, tol, workers=workers)) == plain(objective, low, high, tol)


class StrictMetric:
    """Compares only with its own kind, as some library types do."""

    def __init__(self, value):
        self.value = value

    def __gt__(self, other):
        if not isinstance(other, StrictMetric):
            raise TypeError("not comparable")
        return self.value > other.value


def test_metrics_that_refuse_stand_ins_still_give_the_sequential_search():
    objective = lambda r: StrictMetric(-abs(r - 150))  # noqa: E731
    result = run_search(objective, 32, 224, workers=3)
    assert (result.proposals, result.best_resolution) == plain(objective, 32, 224)[:2]


def test_default_thread_pool_has_at_most_workers_threads_busy():
    busy = []
    running = [0]
    lock = threading.Lock()

    def objective(resolution):
        with lock:
            running[0] += 1
            busy.append(running[0])
        time.sleep(0.002)
        with lock:
            running[0] -= 1
        return -abs(resolution - 12345)

    result = run_search(objective, 1, 10 ** 6, 1, workers=3)
    assert outcome(result) == plain(objective, 1, 10 ** 6, 1)
    assert max(busy) <= 3
    assert max(busy) > 1


class PendingWhileRunning(concurrent.futures.Executor):
    """Like dask's executor: a future stays pending while its call runs, so cancel() succeeds on
    a running call, which still runs to its end; its result is dropped."""

    def __init__(self, threads):
        self.pool = concurrent.futures.ThreadPoolExecutor(threads)
        self.calls = []
        self.lock = threading.Lock()

    def submit(self, fn, *args):
        outer = concurrent.futures.Future()

        def call():
            with self.lock:
                self.calls.append(args[1])
            result = fn(*args)
            if outer.set_running_or_notify_cancel():
                outer.set_result(result)

        self.pool.submit(call)
        return outer

    def shutdown(self, wait=True, **ignored):
        self.pool.shutdown(wait)


@pytest.mark.parametrize("workers, peak", [(2, 779021), (3, 653160), (3, 386892), (7, 268682)])
def test_an_executor_that_cancels_running_calls_never_evaluates_twice(workers, peak):
    # Durations that vary make the runner meet evaluations still running
    # after the search has moved on.
    durations = iter([0.0005 + 0.0035 * ((n * 7919) % 13) / 12 for n in range(1000)])

    def objective(resolution):
        time.sleep(next(durations))
        return -abs(resolution - peak)

    executor = PendingWhileRunning(workers)
    try:
        result = run_search(objective, 1, 10 ** 6, 1, workers=workers, executor=executor)
    finally:
        executor.shutdown()
    assert (result.proposals, result.best_resolution) == plain(lambda r: -abs(r - peak), 1, 10 ** 6, 1)[:2]
    assert len(executor.calls) == len(set(executor.calls))


# Rounds with a deterministic executor.


class OneAtATime(RoundExecutor):
    """Runs one call a round, the oldest first; the others wait in its queue, where cancel()
    succeeds, as in a pool with fewer threads than the runner has workers."""

    def reset(self):
        super().reset()
        self.ran = []

    def advance(self):
        self.settle_cancelled()
        if self.pending:
            self.clock += 1
            _, future, fn, args = self.pending.pop(0)
            future.set_running_or_notify_cancel()
            self.ran.append(args[1])
            future.set_result(fn(*args))


@pytest.fixture
def rounds(monkeypatch):
    return wait_in_rounds(monkeypatch, RoundExecutor())


@pytest.fixture
def one_at_a_time(monkeypatch):
    return wait_in_rounds(monkeypatch, OneAtATime())


def wait_in_rounds(monkeypatch, executor):
    """Makes the runner's waiting move the executor's virtual clock."""
    real_wait = concurrent.futures.wait

    def wait(futures, timeout=None, return_when=concurrent.futures.ALL_COMPLETED):
        futures = list(futures)
        executor.settle_cancelled()
        if return_when == concurrent.futures.ALL_COMPLETED:
            while not all(f.done() for f in futures):
                executor.advance()
        elif not any(f.done() for f in futures):
            executor.advance()
        return real_wait(futures, timeout=0, return_when=return_when)

    monkeypatch.setattr(runner_module, "wait", wait)
    return executor


# Rounds derived by hand from the search's structure. After both first probes
# are measured every narrowing needs one new evaluation, chosen by one
# comparison. Round 1 holds the two first probes and then, nearest first, the
# evaluations after each outcome of their comparison ("left metric greater"
# first); every later round holds the evaluation needed now and, with 3
# workers, both that may follow it (two steps a round); with 7 also the four
# after those (three steps a round).
# - Peak at 150 on 32..224 proposes 105, 151, 179, 133, 161, 144; the outcomes
#   are "right greater", "left", "right", "left". With 3 workers round 1 has
#   105, 151 and 77 (after "left"), round 2 has 179 and both after it (133
#   among them), round 3 has 161 and 144: 3 rounds. With 7 workers round 1
#   reaches 133 (two outcomes deep on the "right" side), round 2 the rest.
# - Equal metrics always take the "right" side: 105, 151, 179, 196, 207, 213;
#   3 workers: {105, 151, 77}, {179, 196, ...}, {207, 213, ...}; 7 workers:
#   round 1 reaches 179 and the first after it, round 2 the rest.
# - Peak at 12345 on 1..10**6 (tolerance 1), 28 evaluations, first outcome
#   "left": round 1 covers three with 3 workers, then two per round:
#   1 + ceil(25 / 2) = 14; with 7 workers four, then three per round:
#   1 + ceil(24 / 3) = 9.
ROUNDS = [
    pytest.param(runner_objectives.peak_150, 32, 224, None, {1: 6, 2: 3, 3: 3, 7: 2}, id="peak-150"),
    pytest.param(constant, 32, 224, None, {1: 6, 2: 5, 3: 3, 7: 2}, id="equal-metrics"),
    pytest.param(runner_objectives.peak_12345, 1, 10 ** 6, 1, {1: 28, 3: 14, 7: 9}, id="1-1e6"),
]


@pytest.mark.parametrize("objective, low, high, tol, expected", ROUNDS)
def test_rounds_of_evaluation_time(rounds, objective, low, high, tol, expected):
    for workers, count in sorted(expected.items()):
        rounds.reset()
        result = run_search(objective, low, high, tol, workers=workers, executor=rounds)
        assert outcome(result) == plain(objective, low, high, tol)
        assert (workers, rounds.clock) == (workers, count)
        assert rounds.most_in_flight <= workers
        assert len(rounds.submitted) == len(set(rounds.submitted))
        if workers == 1:
            assert rounds.submitted == result.proposals


def test_evaluations_no_longer_needed_are_cancelled_before_they_run(one_at_a_time):
    # 105 and 151 are the first probes; 77 is the next one if 105 scores
    # higher. The peak at 150 favours 151, so 77, still queued, is cancelled.
    objective = Counting(runner_objectives.peak_150)
    result = run_search(objective, 32, 224, workers=3, executor=one_at_a_time)
    assert outcome(result) == plain(runner_objectives.peak_150, 32, 224)
    assert one_at_a_time.submitted[:3] == [105, 151, 77]
    assert 77 not in objective.calls
    assert objective.calls == one_at_a_time.ran
    assert len(objective.calls) == len(set(objective.calls))
    assert result.evaluated == len(objective.calls)
    assert result.wasted == len(set(objective.calls) - set(result.proposals))
    assert set(result.proposals) <= set(objective.calls)


# Journal: reuse across runs and bounds, and resume after SIGKILL.


def test_journal_answers_every_resolution_it_holds_across_runs_and_bounds(tmp_path):
    path = str(tmp_path / "journal.db")
    first = Counting(runner_objectives.peak_150)
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        one = run_search(first, 32, 224, workers=3, executor=pool, journal=path, key="k")
    assert outcome(one) == plain(runner_objectives.peak_150, 32, 224)
    assert sorted(first.calls) == sorted(e.resolution for e in one.evaluations)

    second = Counting(runner_objectives.peak_150)
    two = run_search(second, 57, 256, journal=path, key="k")
    assert outcome(two) == plain(runner_objectives.peak_150, 57, 256)
    assert not set(second.calls) & set(first.calls)
    reused = [r for r in two.proposals if r in first.calls]
    assert reused and two.reused == len(reused)
    assert two.evaluated == len(second.calls) == len(two.proposals) - len(reused)
    assert [e.resolution for e in two.evaluations if e.from_journal] == reused

    third = Counting(runner_objectives.peak_150)
    three = run_search(third, 32, 224, journal=path, key="k")
    assert third.calls == []
    assert outcome(three) == outcome(one)
    assert three.reused == len(three.proposals) and three.evaluated == 0

    other = Counting(runner_objectives.peak_150)
    run_search(other, 32, 224, journal=path, key="other key")
    assert other.calls == one.proposals

    with Journal(path) as journal:
        records = journal.records("k")
        assert sorted(r.resolution for r in records) == sorted(first.calls + second.calls)
        assert len({r.resolution for r in records}) == len(records)
        assert [r.resolution for r in records[len(first.calls):]] == second.calls
        searches = journal.searches("k")
        assert [s.status for s in searches] == ["done", "done", "done"]
        assert [(s.min_resolution, s.max_resolution) for s in searches] == [(32, 224), (57, 256), (32, 224)]
        assert searches[1].proposals == two.proposals
        assert searches[1].best_resolution == two.best_resolution
        assert searches[1].interval == two.interval
        assert journal.keys() == ["k", "other key"]


def committed_resolutions(path, key):
    """What a fresh connection sees in the journal file: only committed evaluations."""
    connection = sqlite3.connect(path)
    try:
        rows = connection.execute("SELECT resolution FROM evaluations WHERE key = ? AND status = 'ok'",
                                  (key,)).fetchall()
    finally:
        connection.close()
    return {int(row[0]) for row in rows}


@pytest.mark.parametrize("workers", [1, 3])
def test_every_metric_is_committed_before_the_iterator_receives_it(tmp_path, monkeypatch, workers):
    path = str(tmp_path / "j.db")
    received = []

    class Watched(AurisectIterator):
        """Looks into the journal file whenever a metric is reported to it."""

        def _create_resolution_metric_cb_pair(self, resolution):
            resolution, report = super()._create_resolution_metric_cb_pair(resolution)

            def watched(metric):
                # Real metrics are floats here; look-ahead copies also get
                # stand-ins, and the progress total's search zeros.
                if type(metric) is float:
                    received.append((resolution, resolution in committed_resolutions(path, "k")))
                report(metric)
            return resolution, watched

    monkeypatch.setattr(runner_module, "AurisectIterator", Watched)
    objective = lambda r: runner_objectives.peak_150(r) - 0.5  # noqa: E731
    first = run_search(objective, 32, 224, workers=workers, journal=path, key="k")
    second = run_search(objective, 57, 256, workers=workers, journal=path, key="k")
    assert second.reused > 0 and second.evaluated > 0
    assert set(first.proposals) | set(second.proposals) <= {r for r, _ in received}
    assert [r for r, committed in received if not committed] == []


def test_the_default_key_names_the_objective(tmp_path):
    result = run_search(runner_objectives.peak_150, 32, 224, journal=str(tmp_path / "j.db"))
    assert result.key == "runner_objectives.peak_150"
    with Journal(tmp_path / "j.db") as journal:
        assert journal.keys() == ["runner_objectives.peak_150"]


CHILD = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[2])
    import runner_objectives
    from ovra.experimental.resolution_search import run_search
    run_search(runner_objectives.slow_peak_150, 1, 10 ** 4, 1, journal=sys.argv[1], key="resume",
               workers=int(sys.argv[3]))
""")


@pytest.mark.parametrize("child_workers", [1, 3])
def test_a_search_killed_with_sigkill_resumes_where_it_stopped(tmp_path, child_workers):
    path = str(tmp_path / "journal.db")
    # The child evaluates, then stalls from its eighth call on; it is killed
    # once five evaluations are committed.
    environment = dict(os.environ, OBJECTIVE_SLEEP_MS="20", OBJECTIVE_STALL_AT="8")
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, TESTS, str(child_workers)],
                             env=environment)
    try:
        deadline = time.monotonic() + 30
        committed = []
        while time.monotonic() < deadline and child.poll() is None:
            if os.path.exists(path):
                with Journal(path) as journal:
                    committed = journal.records("resume")
                if len(committed) >= 5:
                    break
            time.sleep(0.005)
        child.send_signal(signal.SIGKILL)
    finally:
        child.wait()
    assert child.returncode == -signal.SIGKILL
    expected = plain(runner_objectives.peak_150, 1, 10 ** 4, 1)
    with Journal(path) as journal:
        committed = journal.records("resume")
        assert [s.status for s in journal.searches("resume")] == ["interrupted"]
    done = {record.resolution for record in committed}
    assert 5 <= len(done) < len(expected[0])
    assert all(record.status == "ok" for record in committed)
    assert len(done) == len(committed)

    again = Counting(runner_objectives.peak_150)
    result = run_search(again, 1, 10 ** 4, 1, journal=path, key="resume")
    assert outcome(result) == expected
    assert again.calls == [r for r in expected[0] if r not in done]
    assert result.reused == len([r for r in expected[0] if r in done])
    with Journal(path) as journal:
        assert [s.status for s in journal.searches("resume")] == ["interrupted", "done"]
        resolutions = [record.resolution for record in journal.records("resume")]
        assert len(resolutions) == len(set(resolutions))


# Failures and interruption.


class CommandFailed(Exception):
    def __init__(self, resolution, status):
        super().__init__("command failed with status %d" % status)
        self.resolution = resolution
        self.status = status


def failing_at(bad, error=None):
    def objective(resolution):
        if resolution in bad:
            raise error if error is not None else ValueError("boom")
        return runner_objectives.peak_150(resolution)
    return objective


@pytest.mark.parametrize("workers", [1, 3])
def test_raise_reraises_the_objectives_exception_with_the_resolution(tmp_path, workers):
    path = str(tmp_path / "j.db")
    error = CommandFailed(151, 2)
    objective = Counting(failing_at({151}, error))
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        with pytest.raises(CommandFailed) as caught:
            run_search(objective, 32, 224, workers=workers, executor=pool, journal=path, key="k")
        # Everything that was in flight was waited for and journaled.
        with Journal(path) as journal:
            records = journal.records("k")
    assert caught.value is error
    assert (caught.value.resolution, caught.value.status) == (151, 2)
    if sys.version_info >= (3, 11):
        assert caught.value.__notes__ == ["while evaluating resolution 151"]
    else:
        assert str(caught.value) == "command failed with status 2 (while evaluating resolution 151)"
    assert sorted(r.resolution for r in records) == sorted(objective.calls)
    failed = [r for r in records if r.status == "failed"]
    assert [(r.resolution, r.error, r.metric) for r in failed] == [
        (151, "test_runner.CommandFailed: command failed with status 2", None)]
    with Journal(path) as journal:
        assert [s.status for s in journal.searches("k")] == ["failed"]


def test_raise_names_the_resolution_in_a_note_or_the_message():
    with pytest.raises(ValueError) as caught:
        run_search(failing_at({179}), 32, 224)
    if sys.version_info >= (3, 11):
        assert str(caught.value) == "boom"
        assert caught.value.__notes__ == ["while evaluating resolution 179"]
    else:
        assert caught.value.args == ("boom (while evaluating resolution 179)",)


def test_worst_reports_a_failure_as_minus_infinity_and_goes_on(tmp_path):
    path = str(tmp_path / "j.db")
    result = run_search(failing_at({179}), 32, 224, journal=path, key="k", on_failure="worst")
    worst = lambda r: float("-inf") if r == 179 else runner_objectives.peak_150(r)  # noqa: E731
    assert outcome(result) == plain(worst, 32, 224)
    failed = [e for e in result.evaluations if e.failed]
    assert [(e.resolution, e.metric, e.error) for e in failed] == [(179, None, "ValueError: boom")]
    with Journal(path) as journal:
        assert [(r.resolution, r.status) for r in journal.records("k") if r.status == "failed"] == [
            (179, "failed")]
        assert journal.searches("k")[0].status == "done"
    # A later search retries what failed, and only that.
    again = Counting(runner_objectives.peak_150)
    result = run_search(again, 32, 224, journal=path, key="k")
    assert again.calls == [179]
    assert outcome(result) == plain(runner_objectives.peak_150, 32, 224)


@pytest.mark.parametrize("on_failure", ["raise", "worst"])
def test_a_failed_speculative_evaluation_never_needed_changes_nothing(rounds, tmp_path, on_failure):
    # With 3 workers round 1 evaluates 77, the probe after "left metric
    # greater", which the peak at 150 never needs.
    path = str(tmp_path / "j.db")
    result = run_search(failing_at({77}), 32, 224, workers=3, executor=rounds, journal=path,
                        key="k", on_failure=on_failure)
    assert outcome(result) == plain(runner_objectives.peak_150, 32, 224)
    assert 77 in rounds.submitted and 77 not in result.proposals
    assert [(e.resolution, e.speculative, e.failed) for e in result.evaluations if e.failed] == [
        (77, True, True)]
    assert result.wasted == len(set(rounds.submitted) - set(result.proposals))
    with Journal(path) as journal:
        assert [(r.resolution, r.status, r.speculative) for r in journal.records("k")
                if r.status == "failed"] == [(77, "failed", True)]
        assert journal.searches("k")[0].status == "done"


def test_keyboard_interrupt_in_the_objective_leaves_the_journal_consistent(tmp_path):
    path = str(tmp_path / "j.db")
    calls = []

    def objective(resolution):
        calls.append(resolution)
        if len(calls) == 4:
            raise KeyboardInterrupt
        return runner_objectives.peak_150(resolution)

    with pytest.raises(KeyboardInterrupt):
        run_search(objective, 32, 224, journal=path, key="k")
    with Journal(path) as journal:
        # The evaluation that the Ctrl-C stopped is journaled as interrupted, not failed.
        assert [(r.resolution, r.status) for r in journal.records("k")] == [
            (resolution, "ok") for resolution in calls[:3]] + [(calls[3], "interrupted")]
        assert journal.searches("k")[0].status == "interrupted"
    again = Counting(runner_objectives.peak_150)
    result = run_search(again, 32, 224, journal=path, key="k")
    assert outcome(result) == plain(runner_objectives.peak_150, 32, 224)
    assert again.calls == result.proposals[3:]


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt, also where the run started with it
    ignored (the background of a script)."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


def test_ctrl_c_while_waiting_cancels_what_is_queued_and_journals_what_ends(tmp_path, ctrl_c_raises):
    path = str(tmp_path / "j.db")
    started = []

    def objective(resolution):
        started.append(resolution)
        if len(started) == 5:
            os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.02)
        return runner_objectives.peak_150(resolution)

    # One thread for three workers: two of every three evaluations wait in
    # the queue, and the interruption cancels them.
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        with pytest.raises(KeyboardInterrupt):
            run_search(objective, 1, 10 ** 4, 1, workers=3, executor=pool, journal=path, key="k")
        count = len(started)
    # Nothing queued ran afterwards (one submission may have been on its way
    # when the interruption came).
    assert len(started) in (count, count + 1)
    with Journal(path) as journal:
        records = journal.records("k")
        assert journal.searches("k")[0].status == "interrupted"
    # Every record is whole; the evaluation that was running when Ctrl-C came
    # is journaled when it ends.
    journaled = [r.resolution for r in records]
    assert len(journaled) == len(set(journaled)) and set(journaled) <= set(started)
    assert len(journaled) >= 4 and started[4] in journaled
    assert all(r.status == "ok" and r.metric == runner_objectives.peak_150(r.resolution) for r in records)
    again = Counting(runner_objectives.peak_150)
    result = run_search(again, 1, 10 ** 4, 1, journal=path, key="k")
    assert outcome(result) == plain(runner_objectives.peak_150, 1, 10 ** 4, 1)
    assert not set(again.calls) & set(journaled)


# Arguments.


class NotAnExecutor:
    def submit(self, fn, *args):
        raise AssertionError("must not be used")


@pytest.mark.parametrize("change, error, message", [
    ({"workers": 0}, ValueError, "workers must be >= 1, not 0"),
    ({"workers": -3}, ValueError, "workers must be >= 1, not -3"),
    ({"workers": 2.0}, TypeError, "workers must be an int, not float"),
    ({"workers": True}, TypeError, "workers must be an int, not bool"),
    ({"executor": NotAnExecutor()}, TypeError,
     "executor must be a concurrent.futures.Executor, not NotAnExecutor"),
    ({"on_failure": "ignore"}, ValueError, "on_failure must be 'raise' or 'worst', not 'ignore'"),
    ({"progress": 1}, TypeError, "progress must be None, True or False, not int"),
    ({"key": 5}, TypeError, "key must be a str, not int"),
    ({"on_evaluation": "print"}, TypeError, "on_evaluation must be callable, not str"),
    ({"min_resolution": 300}, ValueError, "min_resolution must be < max_resolution"),
    ({"min_resolution": 1, "max_resolution": 2, "tol": 1}, ValueError,
     "nothing to search: the range 1..2 is within the tolerance 1"),
    ({"tol": 1000}, ValueError, "nothing to search: the range 32..224 is within the tolerance 1000"),
])
def test_bad_arguments_fail_before_anything_runs(tmp_path, change, error, message):
    objective = Counting(runner_objectives.peak_150)
    arguments = dict(min_resolution=32, max_resolution=224, journal=str(tmp_path / "j.db"))
    arguments.update(change)
    with pytest.raises(error) as caught:
        run_search(objective, **arguments)
    assert str(caught.value) == message
    assert objective.calls == []
    assert os.listdir(str(tmp_path)) == []


def test_a_journal_in_a_missing_directory_fails_before_anything_runs(tmp_path):
    objective = Counting(runner_objectives.peak_150)
    missing = tmp_path / "missing"
    with pytest.raises(ValueError) as caught:
        run_search(objective, 32, 224, journal=missing / "j.db")
    assert str(caught.value) == "journal directory does not exist: %s" % missing
    with pytest.raises(ValueError) as caught:
        run_search(objective, 32, 224, journal=tmp_path)
    assert str(caught.value) == "journal path is a directory: %s" % tmp_path
    assert objective.calls == [] and not missing.exists()


def test_a_non_callable_objective_is_refused():
    with pytest.raises(TypeError) as caught:
        run_search(150, 32, 224)
    assert str(caught.value) == "objective must be callable, not int"


# Exact metrics through the journal.


def numpy_metric(resolution):
    numpy = pytest.importorskip("numpy")
    return numpy.float64(runner_objectives.peak_150(resolution)) / 3


METRICS = [
    pytest.param(lambda r: Fraction(runner_objectives.peak_150(r), 7), id="fraction"),
    pytest.param(lambda r: Decimal(runner_objectives.peak_150(r)) / Decimal(3), id="decimal"),
    pytest.param(lambda r: Decimal(runner_objectives.peak_150(r)).quantize(Decimal("0.000")),
                 id="decimal-exponent"),
    pytest.param(lambda r: runner_objectives.peak_150(r) * 10 ** 40 + 1, id="big-int"),
    pytest.param(lambda r: runner_objectives.peak_150(r) - 2 ** 63, id="int-just-beyond-64-bits"),
    pytest.param(lambda r: runner_objectives.peak_150(r) / 3, id="float"),
    pytest.param(lambda r: -0.0 if r == 151 else float("nan") if r == 179 else -float(r), id="float-special"),
    pytest.param(lambda r: r < 140, id="bool"),
    pytest.param(lambda r: "%08d" % (1000 - abs(r - 150)), id="str"),
    pytest.param(lambda r: (runner_objectives.peak_150(r), "x"), id="tuple"),
    pytest.param(numpy_metric, id="numpy-float64"),
]


@pytest.mark.parametrize("metric", METRICS)
def test_metrics_come_back_from_the_journal_equal_and_of_the_same_type(tmp_path, metric):
    path = str(tmp_path / "j.db")
    first = run_search(metric, 32, 224, journal=path, key="k")
    again = Counting(metric)
    second = run_search(again, 32, 224, journal=path, key="k")
    assert again.calls == []
    assert second.proposals == first.proposals and second.best_resolution == first.best_resolution
    measured = {e.resolution: e.metric for e in first.evaluations}
    for evaluation in second.evaluations:
        assert same(evaluation.metric, measured[evaluation.resolution]), evaluation
    with Journal(path) as journal:
        for record in journal.records("k"):
            assert same(record.metric, measured[record.resolution])


# The result.


def test_search_result_repr_and_to_dict():
    result = run_search(lambda r: Fraction(runner_objectives.peak_150(r), 3), 32, 224, key="k")
    assert repr(result) == (
        "SearchResult(best_resolution=151, best_metric=Fraction(-1, 3), interval=(%r, %r),"
        " proposals=[105, 151, 179, 133, 161, 144], evaluated=6, reused=0, wasted=0, key='k',"
        " evaluations=<6>)" % result.interval)
    data = result.to_dict()
    assert list(data) == [f.name for f in fields(SearchResult)]
    assert [list(e) for e in data["evaluations"]] == [[f.name for f in fields(Evaluation)]] * 6
    assert data["best_metric"] == "Fraction(-1, 3)"
    assert data["interval"] == list(result.interval)
    assert data["proposals"] == result.proposals
    assert json.loads(json.dumps(data, allow_nan=False)) == data


@pytest.mark.parametrize("metric, converted", [
    (Fraction(1, 2), 0.5),
    (Fraction(1, 3), "Fraction(1, 3)"),
    (Decimal("0.5"), 0.5),
    (Decimal("0.1"), "Decimal('0.1')"),
    (10 ** 30, 10 ** 30),
    # Strict JSON has neither.
    (float("-inf"), None),
    (float("nan"), None),
    (True, True),
    ((1, 2), "(1, 2)"),
    (None, None),
])
def test_to_dict_keeps_json_numbers_exact(metric, converted):
    result = SearchResult(7, metric, [7], [Evaluation(7, metric, 0.5, False, False, False, None, "w")],
                          (1.0, 2.0), 1, 0, 0, None)
    data = result.to_dict()
    assert data["best_metric"] == converted and data["evaluations"][0]["metric"] == converted
    json.dumps(data, allow_nan=False)


def test_evaluations_are_reported_in_the_calling_thread_once_journaled(tmp_path):
    path = str(tmp_path / "j.db")
    with pytest.raises(ValueError):
        run_search(failing_at({161}), 32, 224, journal=path, key="k")
    seen = []

    def on_evaluation(evaluation):
        with Journal(path) as journal:
            journaled = {r.resolution for r in journal.records("k")}
        seen.append((evaluation, threading.get_ident(), evaluation.resolution in journaled))

    result = run_search(runner_objectives.peak_150, 32, 224, workers=3, journal=path, key="k",
                        on_evaluation=on_evaluation)
    assert [e for e, _, _ in seen] == result.evaluations
    assert {ident for _, ident, _ in seen} == {threading.get_ident()}
    assert all(journaled for _, _, journaled in seen)
    assert any(e.from_journal for e in result.evaluations)
    assert any(not e.from_journal for e in result.evaluations)


@pytest.mark.parametrize("low, high, tol", [(32, 224, None), (1, 3, 1), (1, 10 ** 6, 1), (10, 20, 1)])
def test_expected_evaluations_is_the_count_of_a_search_with_equal_metrics(low, high, tol):
    assert expected_evaluations(low, high, tol) == len(plain(constant, low, high, tol)[0])
    assert abs(expected_evaluations(low, high, tol) - len(plain(runner_objectives.peak_150, low, high, tol)[0])) <= 2


# Progress.


def test_progress_bar_on_stderr_when_forced(capfd):
    run_search(runner_objectives.peak_150, 32, 224, progress=True)
    out, err = capfd.readouterr()
    assert out == ""
    assert "resolution search" in err and "6/6" in err and "best 151 (-1)" in err


def test_progress_bar_of_an_interrupted_search_keeps_its_expected_total(capfd):
    calls = []

    def objective(resolution):
        calls.append(resolution)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return runner_objectives.peak_150(resolution)

    with pytest.raises(KeyboardInterrupt):
        run_search(objective, 32, 224, progress=True)
    err = capfd.readouterr().err
    # Two of the six steps expected, not two of two: a finished search's bar.
    assert "| 2/6 runs (2/6 resolutions) [" in err and "/2 runs" not in err


@pytest.mark.parametrize("progress", [None, False])
def test_no_output_at_all_when_progress_is_off(capfd, progress):
    # Under pytest stderr is no terminal, so the default is off as well.
    run_search(runner_objectives.peak_150, 32, 224, workers=3, progress=progress)
    assert capfd.readouterr() == ("", "")


class Terminal(io.StringIO):
    """A stderr that says it is a terminal."""

    def isatty(self):
        return True


@pytest.mark.parametrize("progress, shown", [(None, True), (True, True), (False, False)])
def test_progress_on_a_terminal(monkeypatch, capfd, progress, shown):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    run_search(runner_objectives.peak_150, 32, 224, workers=3, progress=progress)
    monkeypatch.undo()
    bar = terminal.getvalue()
    # The last narrowing happens at the next step, after the bar's last update.
    assert (bar != "", "resolution search: 100%" in bar, "| 6/6 runs (6/6 resolutions) [" in bar,
            "interval 133.35..161.362, best 151 (-1)" in bar) == (shown,) * 4
    assert capfd.readouterr() == ("", "")


# Import cost and a real distributed executor.


def test_importing_the_iterator_loads_no_runner():
    code = ("import sys\n"
            "import ovra.experimental.resolution_search.aurisect\n"
            "import ovra.experimental.resolution_search as package\n"
            "loaded = [name for name in ('ovra.experimental.resolution_search.runner',"
            " 'ovra.experimental.resolution_search.journal', 'sqlite3', 'tqdm',"
            " 'concurrent.futures', 'pickle') if name in sys.modules]\n"
            "assert 'run_search' in dir(package)\n"
            "package.run_search\n"
            "print(loaded, 'ovra.experimental.resolution_search.runner' in sys.modules)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            cwd=os.path.dirname(TESTS))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0] == "[] True"


LOADED_BY = textwrap.dedent("""
    import importlib.util, json, sys, types
    PACKAGE = "ovra.experimental.resolution_search"
    before = set(sys.modules)
    if sys.argv[1] == "package":
        import ovra.experimental.resolution_search.aurisect as module
    else:
        # The extension alone: its parents are bare modules, whose own
        # initialisation does not run.
        for name in ("ovra", "ovra.experimental", PACKAGE):
            sys.modules[name] = types.ModuleType(name)
        found = importlib.util.spec_from_file_location(PACKAGE + ".aurisect", sys.argv[2])
        module = importlib.util.module_from_spec(found)
        sys.modules[found.name] = module
        found.loader.exec_module(module)
    print(json.dumps([module.__file__, sorted(set(sys.modules) - before)]))
""")


def test_importing_the_iterator_loads_only_what_the_extension_itself_loads(tmp_path):
    def loaded(*arguments):
        result = subprocess.run([sys.executable, "-c", LOADED_BY, *arguments], capture_output=True,
                                text=True, cwd=str(tmp_path))
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    library, through_package = loaded("package")
    assert loaded("alone", library) == [library, through_package]
    assert "ovra.experimental.resolution_search.aurisect" in through_package


@pytest.mark.distributed
@pytest.mark.skipif("vgpreload" in os.environ.get("LD_PRELOAD", ""),
                    reason="a local cluster under valgrind takes minutes and runs no more of the extension")
def test_a_dask_distributed_executor_gives_the_sequential_search(tmp_path):
    distributed = pytest.importorskip("distributed")
    # The dashboard (where bokeh is installed) on a port of the system's choosing: the usual one may
    # be taken, and the warning that says so fails the suite.
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, protocol="tcp",
                                       host="127.0.0.1", dashboard_address=":0")
    try:
        with distributed.Client(cluster) as client:
            executor = client.get_executor()
            objective = runner_objectives.peak_12345
            result = run_search(objective, 1, 10 ** 6, 1, workers=3, executor=executor,
                                journal=str(tmp_path / "j.db"))
            assert outcome(result) == plain(objective, 1, 10 ** 6, 1)
            workers = {e.worker for e in result.evaluations}
            assert not any("MainThread" in worker for worker in workers), workers
    finally:
        cluster.close()


def test_a_search_leaves_the_class_and_the_module_as_they_were():
    # In a fresh process: copying an iterator through the copy protocol (as
    # other tests do) caches __slotnames__ on the class for good.
    code = (
        "from ovra.experimental.resolution_search import run_search\n"
        "from ovra.experimental.resolution_search.aurisect import AurisectIterator\n"
        "from ovra.experimental.resolution_search import aurisect\n"
        "before = dict(vars(AurisectIterator))\n"
        "module_before = dict(vars(aurisect))\n"
        "run_search(lambda r: -abs(r - 150), 32, 224, workers=3)\n"
        "run_search(lambda r: -abs(r - 150), 32, 224, workers=1)\n"
        "print(sorted(set(vars(AurisectIterator)) ^ set(before)))\n"
        "print([name for name, value in vars(AurisectIterator).items() if before.get(name) is not value])\n"
        "print([name for name, value in vars(aurisect).items() if module_before.get(name) is not value],"
        " len(vars(aurisect)) == len(module_before))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[]\n[]\n[] True\n"


def test_what_an_objective_notes_belongs_to_its_own_evaluation_only():
    # A worker named by a failed evaluation, and a metric line, are journaled with the
    # evaluation that noted them and never with the next one of the same thread.
    from ovra.experimental.resolution_search.executors import note_metric_line, note_worker

    calls = []

    def objective(resolution):
        calls.append(resolution)
        if len(calls) == 1:
            note_worker("gpu-host slot 3")
            raise ValueError("out of memory")
        if len(calls) == 2:
            note_metric_line("val_acc=%d" % -abs(resolution - 6))
        return -abs(resolution - 6)

    result = run_search(objective, 1, 10, 1, on_failure="worst")
    first, second = result.evaluations[:2]
    assert [first.resolution, second.resolution] == calls[:2]
    assert first.failed and first.worker == "gpu-host slot 3" and first.metric_line is None
    assert second.metric_line == "val_acc=%d" % -abs(second.resolution - 6)
    assert "pid %d" % os.getpid() in second.worker
    others = result.evaluations[2:]
    assert others and all(evaluation.metric_line is None and "pid %d" % os.getpid() in evaluation.worker
                          for evaluation in others)


def test_a_copy_to_look_ahead_on_shares_no_mutable_field():
    from ovra.experimental.resolution_search.lookahead import clone

    class Carrying(AurisectIterator):
        pass

    iterator = Carrying(1, 100, 1)
    shared = [1.0]
    iterator.history = iterator.twin = shared

    class Notes(dict):
        pass

    iterator.notes = Notes(seen=[1])
    for resolution, report in iterator:
        report([resolution])
        if len(iterator._resolution2metric) == 3:
            break
    copied = clone(iterator)
    assert type(copied) is Carrying and vars(copied) == vars(iterator)
    for name, value in vars(iterator).items():
        assert (getattr(copied, name) is value) == (type(value) in (int, float, str, bool, type(None))), name
    # Fields that are one object stay one object in the copy.
    assert copied.history is copied.twin
    assert type(copied.notes) is Notes and copied.notes["seen"] is not iterator.notes["seen"]
    next(iter(copied._resolution2metric.values())).append("changed")
    assert all(len(metric) == 1 for metric in iterator._resolution2metric.values())
