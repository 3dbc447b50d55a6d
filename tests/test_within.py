"""Plateaus and noise in the runner: the margin's choice with every worker count, with the journal
and on resume; repeated evaluations by seed, their mean, failures and partial resume; the journal
layout that keeps the seeds, upgraded from the layout before it."""

import sqlite3
import threading

import pytest

from ovra.experimental.resolution_search import run_search
from ovra.experimental.resolution_search.database import _LAYOUT, SCHEMA_VERSION
from ovra.experimental.resolution_search.journal import Journal

pytestmark = [pytest.mark.python_layer]

LOW, HIGH = 2, 40


def noise(resolution, seed=0):
    """A fixed pseudo-random number in [-1, 1] for each resolution and seed."""
    return ((resolution * 7919 + seed * 104729) % 211) / 105.0 - 1.0


def plateau(resolution):
    """Rises to 0.945 at 8, then a plateau from 0.935 to 0.942 (as digits accuracy does)."""
    if resolution < 8:
        return 0.5 + 0.445 * (resolution - 2) / 6
    if resolution == 8:
        return 0.945
    return 0.9385 + 0.0035 * noise(resolution)


def noisy(resolution, seed):
    return plateau(resolution) + 0.003 * noise(resolution, seed + 1)


def rule(pairs, within):
    """The choice written out: the smallest resolution whose metric is at most ``within`` below
    the highest."""
    top = max(metric for _, metric in pairs)
    return min(resolution for resolution, metric in pairs if top - metric <= within)


class Calls:
    """An objective that counts its calls, from any thread."""

    def __init__(self, function):
        self.function = function
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, *arguments):
        with self.lock:
            self.calls.append(arguments)
        return self.function(*arguments)


def metrics_of(result):
    """Each proposal's metric as the search used it: the mean of its repeats, or its metric."""
    if result.repeats is not None:
        means = {stats.resolution: stats.mean for stats in result.repeat_stats}
        return [(resolution, means[resolution]) for resolution in result.proposals]
    measured = {evaluation.resolution: evaluation.metric for evaluation in result.evaluations}
    return [(resolution, measured[resolution]) for resolution in result.proposals]


def test_a_plateau_moves_the_plain_search_right_and_the_margin_keeps_its_start():
    plain = run_search(plateau, LOW, HIGH, 1, key="k")
    assert plain.best_resolution >= 20 and plain.interval[0] >= 20
    assert plain.highest_resolution == plain.best_resolution
    result = run_search(plateau, LOW, HIGH, 1, key="k", within=0.01)
    assert result.best_resolution == 8 and result.best_metric == 0.945
    assert result.interval[1] < 10
    assert result.best_resolution == rule(metrics_of(result), 0.01)


@pytest.mark.parametrize("workers", [1, 3, 7])
@pytest.mark.parametrize("within", [0.0, 0.002, 0.01])
def test_the_margin_gives_the_same_search_with_any_number_of_workers(workers, within):
    alone = run_search(plateau, LOW, HIGH, 1, key="k", within=within)
    objective = Calls(plateau)
    result = run_search(objective, LOW, HIGH, 1, key="k", within=within, workers=workers)
    assert (result.proposals, result.best_resolution, result.interval) == \
        (alone.proposals, alone.best_resolution, alone.interval)
    assert result.best_resolution == rule(metrics_of(result), within)
    assert len(objective.calls) == len(set(objective.calls))


@pytest.mark.parametrize("metrics, within, chosen, highest", [
    # Exactly the margin apart (binary fractions, so exactly): a tie, the smaller wins.
    ({10: 0.5, 20: 0.75}, 0.25, 10, 20),
    # A hair more than the margin: the higher wins.
    ({10: 0.5, 20: 0.75 + 2 ** -20}, 0.25, 20, 20),
    # Equal metrics everywhere: the smallest evaluated.
    ({}, 0.0, None, None),
])
def test_differences_of_exactly_the_margin(metrics, within, chosen, highest):
    def objective(resolution):
        if not metrics:
            return 1.0
        # Steps: every resolution takes the metric of the nearest one named.
        nearest = min(metrics, key=lambda named: (abs(named - resolution), named))
        return metrics[nearest]

    result = run_search(objective, 1, 30, 1, key="k", within=within)
    pairs = metrics_of(result)
    assert result.best_resolution == rule(pairs, within)
    if chosen is None:
        assert result.best_resolution == min(result.proposals)
    else:
        assert objective(result.best_resolution) == metrics[chosen]
        assert objective(result.highest_resolution) == metrics[highest]


def test_a_failure_counted_worst_is_never_within_the_margin():
    def objective(resolution):
        if resolution < 12:
            raise ValueError("too small")
        return 0.9

    result = run_search(objective, LOW, HIGH, 1, key="k", within=10.0, on_failure="worst")
    assert result.best_resolution >= 12 and result.best_metric == 0.9


def test_another_margin_takes_the_raw_metrics_from_the_journal(tmp_path):
    path = str(tmp_path / "j.db")
    plain = run_search(plateau, LOW, HIGH, 1, journal=path, key="k")
    objective = Calls(plateau)
    result = run_search(objective, LOW, HIGH, 1, journal=path, key="k", within=0.01, workers=3)
    # Only what the plain search never measured is measured now.
    assert not set(call[0] for call in objective.calls) & set(plain.proposals)
    assert result.best_resolution == 8
    with Journal(path) as journal:
        stored = [(record.resolution, record.metric) for record in journal.records("k")]
        searches = journal.searches("k")
    # The journal holds the raw metrics, and each search its margin and choice.
    assert all(metric == plateau(resolution) for resolution, metric in stored)
    assert [(search.within, search.best_resolution) for search in searches] == \
        [(None, plain.best_resolution), (0.01, 8)]


class Stop(Exception):
    pass


def stopping_after(count, function):
    """An objective that fails with Stop from its ``count``-th call on."""
    calls = Calls(function)

    def objective(*arguments):
        if len(calls.calls) >= count:
            raise Stop()
        return calls(*arguments)

    objective.calls = calls.calls
    return objective


@pytest.mark.parametrize("workers", [1, 3])
def test_a_resumed_search_within_a_margin_ends_as_one_that_ran_through(tmp_path, workers):
    path = str(tmp_path / "j.db")
    through = run_search(plateau, LOW, HIGH, 1, key="k", within=0.01, workers=workers)
    first = stopping_after(4, plateau)
    with pytest.raises(Stop):
        run_search(first, LOW, HIGH, 1, journal=path, key="k", within=0.01, workers=workers)
    again = Calls(plateau)
    resumed = run_search(again, LOW, HIGH, 1, journal=path, key="k", within=0.01, workers=workers)
    assert (resumed.proposals, resumed.best_resolution, resumed.best_metric) == \
        (through.proposals, through.best_resolution, through.best_metric)
    assert not set(call[0] for call in again.calls) & set(call[0] for call in first.calls)
    assert resumed.reused >= 1


# Repeats.


@pytest.mark.parametrize("workers", [1, 3])
def test_repeats_call_each_seed_once_and_search_on_the_mean(workers):
    objective = Calls(noisy)
    result = run_search(objective, LOW, HIGH, 1, key="k", repeats=3, workers=workers, within=0.01)
    assert len(objective.calls) == len(set(objective.calls))
    by_resolution = {}
    for resolution, seed in objective.calls:
        by_resolution.setdefault(resolution, set()).add(seed)
    for resolution in result.proposals:
        assert by_resolution[resolution] == {0, 1, 2}
    stats = {each.resolution: each for each in result.repeat_stats}
    for resolution in result.proposals:
        values = [noisy(resolution, seed) for seed in range(3)]
        assert stats[resolution].count == 3
        assert stats[resolution].mean == pytest.approx(sum(values) / 3, abs=1e-15)
        assert stats[resolution].stdev == pytest.approx(
            (sum((value - sum(values) / 3) ** 2 for value in values) / 2) ** 0.5)
    # The same search as the plain loop over the means.
    alone = run_search(lambda r: sum(noisy(r, seed) for seed in range(3)) / 3, LOW, HIGH, 1, key="m",
                       within=0.01)
    assert result.proposals == alone.proposals and result.best_resolution == alone.best_resolution == 8
    assert {evaluation.seed for evaluation in result.evaluations} == {0, 1, 2}


def test_the_repeats_of_a_resolution_run_side_by_side():
    # The first resolution's three repeats meet at a barrier: one after the other they never would.
    barrier = threading.Barrier(3, timeout=10)
    first = []

    def objective(resolution, seed):
        first.append(resolution)
        if resolution == first[0]:
            barrier.wait()
        return noisy(resolution, seed)

    result = run_search(objective, LOW, HIGH, 1, key="k", repeats=3, workers=3)
    assert not barrier.broken and result.best_resolution == run_search(noisy, LOW, HIGH, 1, key="k",
                                                                         repeats=3).best_resolution


def test_repeats_are_journaled_each_and_a_resume_runs_only_the_missing_seeds(tmp_path):
    path = str(tmp_path / "j.db")
    first = stopping_after(5, noisy)
    with pytest.raises(Stop):
        run_search(first, LOW, HIGH, 1, journal=path, key="k", repeats=3)
    with Journal(path) as journal:
        journaled = [(record.resolution, record.seed) for record in journal.records("k")
                     if record.status == "ok"]
    assert sorted(journaled) == sorted(first.calls) and len(journaled) == 5
    again = Calls(noisy)
    resumed = run_search(again, LOW, HIGH, 1, journal=path, key="k", repeats=3)
    assert not set(again.calls) & set(first.calls)
    through = run_search(noisy, LOW, HIGH, 1, key="k", repeats=3)
    assert (resumed.proposals, resumed.best_resolution) == (through.proposals, through.best_resolution)
    # More repeats later: only the new seeds run.
    more = Calls(noisy)
    run_search(more, LOW, HIGH, 1, journal=path, key="k", repeats=4)
    assert {seed for _, seed in more.calls} == {3} | ({0, 1, 2} if len(more.calls) > len(resumed.proposals) else set())
    assert all(seed == 3 for resolution, seed in more.calls if resolution in resumed.proposals)


def test_measurements_without_a_seed_are_never_taken_for_a_repeat(tmp_path):
    path = str(tmp_path / "j.db")
    plain = run_search(plateau, LOW, HIGH, 1, journal=path, key="k")
    objective = Calls(noisy)
    result = run_search(objective, LOW, HIGH, 1, journal=path, key="k", repeats=2)
    assert result.reused == 0
    assert (plain.proposals[0], 0) in objective.calls
    # And the other way round: a plain search is not answered by seed 0.
    again = Calls(plateau)
    run_search(again, LOW, HIGH, 1, journal=path, key="k")
    assert again.calls == []


def test_a_failed_repeat_fails_its_resolution():
    def objective(resolution, seed):
        if resolution == 17 and seed == 1:
            raise ValueError("seed 1 broke")
        return noisy(resolution, seed)

    with pytest.raises(ValueError, match="seed 1 broke") as caught:
        run_search(objective, LOW, HIGH, 1, key="k", repeats=3)
    assert "while evaluating resolution 17" in str(caught.value) + "".join(getattr(caught.value, "__notes__", []))
    result = run_search(objective, LOW, HIGH, 1, key="k", repeats=3, on_failure="worst")
    stats = {each.resolution: each for each in result.repeat_stats}
    # Seed 0 ran before seed 1 failed; seed 2 was not started, the resolution being worst already.
    assert stats[17].failed == 1 and stats[17].count == 1
    # Counted as -inf: the search moved away from it.
    assert result.best_resolution != 17 and result.interval[0] > 17


def test_metrics_without_a_mean_are_refused():
    with pytest.raises(TypeError, match="with repeats the metrics must be numbers: those of resolution"):
        run_search(lambda resolution, seed: "text", LOW, HIGH, 1, key="k", repeats=2)


@pytest.mark.parametrize("arguments, error, message", [
    ({"within": -0.1}, ValueError, "within must be a finite number >= 0, not -0.1"),
    ({"within": float("nan")}, ValueError, "within must be a finite number >= 0, not nan"),
    ({"within": "0.1"}, TypeError, "within must be a real number, not str"),
    ({"repeats": 0}, ValueError, "repeats must be >= 1, not 0"),
    ({"repeats": 2.0}, TypeError, "repeats must be an int, not float"),
    ({"repeats": True}, TypeError, "repeats must be an int, not bool"),
])
def test_bad_margins_and_repeats_are_refused_before_anything_runs(arguments, error, message):
    objective = Calls(plateau)
    with pytest.raises(error) as caught:
        run_search(objective, LOW, HIGH, 1, key="k", **arguments)
    assert str(caught.value) == message and objective.calls == []


# The journal's layout.


def layout_1_journal(path):
    """A journal of layout 1, as the release before seeds made it, with a finished search."""
    connection = sqlite3.connect(path, isolation_level=None)
    for statement in _LAYOUT[1]:
        connection.execute(statement)
    for resolution in (17, 25):
        connection.execute(
            "INSERT INTO evaluations (key, resolution, metric, metric_type, status, started, finished,"
            " seconds, worker, speculative) VALUES ('k', ?, ?, 'float', 'ok', 1.0, 2.0, 1.0, 'w', 0)",
            (resolution, plateau(resolution)))
    connection.execute(
        "INSERT INTO claims (key, resolution, owner, host, pid, started, heartbeat)"
        " VALUES ('k', 31, 'gone', 'nowhere', 1, 0.0, 0.0)")
    connection.execute("PRAGMA user_version = 1")
    connection.close()


def test_a_layout_1_journal_reads_and_resumes_as_before_and_is_upgraded(tmp_path):
    path = str(tmp_path / "j.db")
    layout_1_journal(path)
    with Journal(path, read_only=True) as journal:
        assert [(record.resolution, record.seed) for record in journal.records("k")] == [(17, None), (25, None)]
    objective = Calls(plateau)
    result = run_search(objective, LOW, HIGH, 1, journal=path, key="k")
    assert result.reused == 2 and (17,) not in objective.calls and (25,) not in objective.calls
    connection = sqlite3.connect(path)
    try:
        assert connection.execute("PRAGMA user_version").fetchone() == (SCHEMA_VERSION,)
        assert connection.execute("SELECT resolution, seed FROM evaluations ORDER BY id LIMIT 2").fetchall() == \
            [(17, None), (25, None)]
    finally:
        connection.close()
    # A claim of the old layout became one without a seed; the dead run's claim is void.
    repeated = Calls(noisy)
    run_search(repeated, LOW, HIGH, 1, journal=path, key="k", repeats=2)
    assert (17, 0) in repeated.calls
