"""Direction, step and budgets of a search, through run_search and the command line: minimising
against feeding the negated metric, a stepped search against the index search, budgets that
stop a search and a resumed one that ends where one unbudgeted run ends."""

import json
import re
import sys
import time

import pytest

import cli_target
from test_cli import COMMAND, calls, env, run_cli  # noqa: F401  (env is a fixture)
from test_runner import Counting
from ovra.experimental.resolution_search import run_search
from ovra.experimental.resolution_search.aurisect import AurisectIterator
from ovra.experimental.resolution_search.journal import Journal

pytestmark = [pytest.mark.python_layer]


def loss(resolution):
    """A loss, lowest at 150 (a plateau-free bowl), with a little bumpiness."""
    return ((resolution - 150) / 100.0) ** 2 + (resolution % 7) * 1e-4


def negated(resolution):
    return -loss(resolution)


def outcome(result):
    return result.proposals, result.best_resolution, result.interval


def index_search(low, high, tol, step):
    """The stepped search as its rule says: the index search over 1..K+1, mapped."""
    count = (high - low) // step
    iterator = AurisectIterator(1, count + 1, None if tol is None else tol / step)
    proposals = []
    for index, report in iterator:
        proposals.append(low + (index - 1) * step)
        report(negated(low + (index - 1) * step))
    return proposals, low + (iterator.best_resolution - 1) * step


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("within", [None, 0.002])
def test_minimising_is_the_search_of_the_negated_metric(workers, within):
    low = run_search(loss, 20, 400, workers=workers, direction="minimize", within=within)
    high = run_search(negated, 20, 400, workers=workers, within=within)
    assert outcome(low) == outcome(high)
    assert low.best_metric == loss(low.best_resolution) == -high.best_metric
    assert (low.highest_resolution, low.highest_metric) == (high.highest_resolution, -high.highest_metric)
    assert low.direction == "minimize" and high.direction == "maximize"
    assert low.to_dict()["direction"] == "minimize"


def test_a_failure_counts_as_the_worst_when_minimising():
    def failing(resolution):
        if resolution in (165, 170, 175, 180):
            raise RuntimeError("no")
        return loss(resolution)

    def negated_failing(resolution):
        return -failing(resolution)

    low = run_search(failing, 20, 400, direction="minimize", on_failure="worst")
    high = run_search(negated_failing, 20, 400, on_failure="worst")
    assert outcome(low) == outcome(high)


def test_a_search_in_the_other_direction_reuses_the_raw_metrics(tmp_path):
    path = str(tmp_path / "j.sqlite")
    first = run_search(negated, 20, 400, journal=path, key="k")
    objective = Counting(negated)
    # The same metrics minimised: the search goes elsewhere, but what it shares is taken.
    second = run_search(objective, 20, 400, journal=path, key="k", direction="minimize")
    shared = set(first.proposals) & set(second.proposals)
    assert shared and not shared & set(objective.calls)
    assert second.reused == len(shared)
    assert second.best_metric == min(negated(r) for r in second.proposals)


@pytest.mark.parametrize("direction", ["up", None, "MINIMIZE"])
def test_an_unknown_direction_is_refused(direction):
    with pytest.raises(ValueError, match="direction must be 'maximize' or 'minimize', not"):
        run_search(loss, 20, 400, direction=direction)


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("low, high, tol, step", [(32, 512, None, 32), (32, 500, None, 16), (10, 1000, 60, 7),
                                                  (1, 9, None, 4)])
def test_a_stepped_search_is_the_index_search(workers, low, high, tol, step):
    objective = Counting(negated)
    result = run_search(objective, low, high, tol, workers=workers, step=step)
    proposals, best = index_search(low, high, tol, step)
    assert (result.proposals, result.best_resolution) == (proposals, best)
    assert all((r - low) % step == 0 and low <= r <= high for r in objective.calls)
    assert result.step == step and result.to_dict()["step"] == step


def test_a_stepped_search_journals_real_resolutions_that_another_step_reuses(tmp_path):
    path = str(tmp_path / "j.sqlite")
    first = run_search(negated, 32, 512, journal=path, key="k", step=32)
    with Journal(path, read_only=True) as journal:
        assert {record.resolution for record in journal.records("k")} == set(first.proposals)
    objective = Counting(negated)
    second = run_search(objective, 32, 512, journal=path, key="k", step=16)
    shared = set(first.proposals) & set(second.proposals)
    assert shared and not shared & set(objective.calls)


@pytest.mark.parametrize("low, high, step, message", [
    (32, 60, 32, "nothing to search: the range 32..60 holds fewer than two resolutions of step 32"),
    (32, 512, 0, "step must be >= 1, not 0"),
])
def test_a_step_with_nothing_to_search_is_refused(low, high, step, message):
    with pytest.raises(ValueError, match="^%s$" % message.replace(".", r"\.")):
        run_search(loss, low, high, step=step)


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("budget", [1, 2, 4])
def test_a_budget_of_evaluations_stops_and_a_larger_one_ends_where_one_run_ends(tmp_path, workers, budget):
    path = str(tmp_path / "j.sqlite")
    whole = run_search(negated, 20, 400)
    objective = Counting(negated)
    stopped = run_search(objective, 20, 400, workers=workers, journal=path, key="k", max_evaluations=budget)
    assert len(objective.calls) <= budget
    assert stopped.stopped == "max_evaluations"
    assert stopped.evaluated == len(objective.calls)
    measured = [e for e in stopped.evaluations if not e.failed]
    assert stopped.best_metric == max(e.metric for e in measured)
    with Journal(path, read_only=True) as journal:
        assert journal.searches("k")[-1].status == "stopped"
    resumed = stopped
    for _ in range(50):
        resumed = run_search(objective, 20, 400, workers=workers, journal=path, key="k",
                             max_evaluations=budget)
        if resumed.stopped is None:
            break
    assert outcome(resumed) == outcome(whole)
    assert resumed.best_metric == whole.best_metric
    # Nothing measured twice across the runs.
    assert len(objective.calls) == len(set(objective.calls))


def test_a_budget_larger_than_the_search_changes_nothing():
    result = run_search(negated, 20, 400, max_evaluations=1000)
    assert result.stopped is None and outcome(result) == outcome(run_search(negated, 20, 400))


@pytest.mark.parametrize("workers", [1, 3])
def test_a_time_limit_starts_nothing_after_it_and_a_rerun_goes_on(tmp_path, workers):
    path = str(tmp_path / "j.sqlite")
    starts = []

    def slow(resolution):
        starts.append(time.monotonic())
        time.sleep(0.05)
        return negated(resolution)

    began = time.monotonic()
    stopped = run_search(slow, 20, 400, workers=workers, journal=path, key="k", time_limit=0.03)
    assert stopped.stopped == "time_limit"
    # Measured from before the journal is opened: the limit counts from a little later.
    assert starts and all(start - began <= 0.03 + 0.25 for start in starts)
    resumed = run_search(slow, 20, 400, workers=workers, journal=path, key="k")
    assert resumed.stopped is None
    assert outcome(resumed) == outcome(run_search(negated, 20, 400))


@pytest.mark.parametrize("arguments, message", [
    (dict(max_evaluations=0), "max_evaluations must be >= 1, not 0"),
    (dict(max_evaluations=2.5), "max_evaluations must be an int, not float"),
    (dict(time_limit=0), "time_limit must be a positive number of seconds, not 0"),
    (dict(time_limit=float("inf")), "time_limit must be a positive number of seconds, not inf"),
])
def test_budgets_out_of_range_are_refused(arguments, message):
    with pytest.raises((ValueError, TypeError), match="^%s$" % message.replace(".", r"\.")):
        run_search(loss, 20, 400, **arguments)


# The command line.

MINIMIZED = [sys.executable, "-c", "import sys; r = int(sys.argv[1]); print('val_loss', (r - 150) ** 2 / 1e4)",
             "{}"]


@pytest.mark.end_to_end
@pytest.mark.parametrize("workers", ["1", "3"])
def test_the_command_line_minimises_in_steps_within_a_budget(tmp_path, env, workers):
    args = ["run", "32", "512", "--minimize", "--step", "16", "--workers", workers, "--json"]
    stopped = run_cli(args + ["--max-evaluations", "3"], env, tmp_path, command=MINIMIZED)
    assert stopped.returncode == 0, stopped.stderr
    document = json.loads(stopped.stdout)
    assert (document["stopped"], document["direction"], document["step"]) == ("max_evaluations", "minimize", 16)
    assert "stopped by --max-evaluations before the search converged" in stopped.stderr
    assert document["evaluated"] <= 3
    done = run_cli(args, env, tmp_path, command=MINIMIZED)
    assert done.returncode == 0, done.stderr
    final = json.loads(done.stdout)
    low, high, step = 32, 512, 16
    iterator = AurisectIterator(1, (high - low) // step + 1)
    proposals = []
    for index, report in iterator:
        resolution = low + (index - 1) * step
        proposals.append(resolution)
        report(-((resolution - 150) ** 2 / 1e4))
    assert final["proposals"] == proposals and final["stopped"] is None
    assert final["best_resolution"] == low + (iterator.best_resolution - 1) * step == 144
    assert final["best_metric"] == (144 - 150) ** 2 / 1e4


@pytest.mark.end_to_end
def test_the_table_names_the_direction_step_and_budget(tmp_path, env):
    result = run_cli(["run", "32", "512", "--minimize", "--step", "16", "--max-evaluations", "2"], env, tmp_path,
                     command=MINIMIZED)
    assert result.returncode == 0, result.stderr
    assert "direction: minimize (the lowest metric is the best)" in result.stdout.splitlines()
    assert "step: 16" in result.stdout.splitlines()
    assert "stopped by max_evaluations before the search converged: the interval below is still open" \
        in result.stdout.splitlines()


@pytest.mark.end_to_end
@pytest.mark.parametrize("args, message", [
    (["--step", "0"], "at least 1 resolution of step is needed, not 0"),
    (["--step", "600"], "nothing to search: the range 32..512 holds fewer than two resolutions of step 600"),
    (["--max-evaluations", "0"], "at least 1 evaluation is needed, not 0"),
    (["--time-limit", "-1"], "the time limit must be a positive number of seconds, not -1"),
])
def test_command_line_budgets_and_steps_out_of_range_are_usage_errors(tmp_path, env, args, message):
    result = run_cli(["run", "32", "512", *args], env, tmp_path, command=MINIMIZED)
    assert result.returncode == 2 and message in result.stderr and calls(env) == {}


# A metric whose repeats disagree: seed 0 favours even resolutions, seed 1 odd ones.
NOISY = [sys.executable, "-c", "import sys; r, seed = int(sys.argv[1]), int(sys.argv[2]);"
         " print(-abs(r - 150) / 100 + (0.3 if (r + seed) % 2 == 0 else -0.3))", "{}", "{seed}"]


@pytest.mark.end_to_end
@pytest.mark.parametrize("args", [["--repeats", "2"], ["--within", "0.2"], ["--minimize", "--within", "0.05"],
                                  ["--repeats", "3", "--minimize"]])
def test_the_progress_lines_show_the_search_s_choice(tmp_path, env, args):
    command = NOISY if "--repeats" in args else NOISY[:-1] + ["0"]
    result = run_cli(["run", "20", "400", *args], env, tmp_path, command=command)
    assert result.returncode == 0, result.stderr
    best = re.search(r"^best resolution: (\d+) \(metric (\S+)\)$", result.stdout, re.MULTILINE)
    last = [line for line in result.stderr.splitlines() if "; best " in line][-1]
    mean = "mean " if "--repeats" in args else ""
    assert last.endswith("; best %s (%s%s)" % (best.group(1), mean, best.group(2)))
    runs = re.search(r"\[(\d+)/(\d+) runs \((\d+)/(\d+) resolutions\)\]", last)
    repeats = int(args[1]) if args[0] == "--repeats" else 1
    assert int(runs.group(1)) == int(runs.group(3)) * repeats


@pytest.mark.end_to_end
@pytest.mark.parametrize("score_line, regex, line", [
    (False, [], "epoch 2: accuracy {metric!r}"),
    (True, [], "finished in 1.5 s"),
    (True, ["--metric-regex", r"score=(\S+)"], "score={metric!r}"),
])
def test_each_evaluation_keeps_the_line_its_metric_was_read_from(tmp_path, env, score_line, regex, line):
    if score_line:
        env["SCORE_LINE"] = "1"
    result = run_cli(["run", "100", "200", "--json", *regex], env, tmp_path, command=COMMAND)
    assert result.returncode == 0, result.stderr
    evaluations = json.loads(result.stdout)["evaluations"]
    assert evaluations and all(
        entry["metric_line"] == line.format(metric=entry["metric"]) for entry in evaluations)
    first = [text for text in result.stderr.splitlines() if "read from the line" in text]
    assert len(first) == 1 and first[0].endswith("; read from the line %r" % evaluations[0]["metric_line"])
    table = run_cli(["run", "100", "200", "--fresh", *regex], env, tmp_path, command=COMMAND)
    assert "the metric was read from lines such as: %r" % line.format(metric=cli_target.metric(
        json.loads(result.stdout)["proposals"][0])) in table.stdout.splitlines()


def test_a_metric_line_is_cut_to_200_characters():
    from ovra.experimental.resolution_search.command import metric_line_at

    assert metric_line_at("a\n  " + "x" * 300 + " 1.0  \n\n") == "x" * 200
    assert metric_line_at("loss 3\nacc=0.5 done\nlast 9\n", 11) == "acc=0.5 done"
