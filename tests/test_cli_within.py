"""The command line's --within, --repeats and --metric-name, end to end in child processes."""

import collections
import json
import os
import re
import subprocess
import sys

import pytest

from ovra.experimental.resolution_search import cli
from ovra.experimental.resolution_search.journal import Journal

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

PACKAGE = "ovra.experimental.resolution_search"

# A plateau with noise: rises to 0.945 at 8, then 0.935 to 0.942; a seed adds noise of +-0.003.
# It logs "resolution seed" for each run and fails for the pairs in FAIL_AT.
TARGET = r"""
import os, sys
resolution = int(sys.argv[1])
seed = sys.argv[2] if len(sys.argv) > 2 else None
if seed is not None and os.environ.get("SEED") != seed:
    sys.exit("SEED is %r, the argument %r" % (os.environ.get("SEED"), seed))
if seed is None and "SEED" in os.environ:
    sys.exit("SEED set without repeats")
with open(os.environ["CALLS"], "a") as log:
    log.write("%d %s\n" % (resolution, seed))
if "%d:%s" % (resolution, seed) in os.environ.get("FAIL_AT", "").split(","):
    sys.exit(3)
def noise(r, s):
    return ((r * 7919 + s * 104729) % 211) / 105.0 - 1.0
if resolution < 8:
    base = 0.5 + 0.445 * (resolution - 2) / 6
elif resolution == 8:
    base = 0.945
else:
    base = 0.9385 + 0.0035 * noise(resolution, 0)
print("epoch 3 acc=%r" % (base + (0 if seed is None else 0.003 * noise(resolution, int(seed) + 1))))
"""


@pytest.fixture
def env(tmp_path):
    environment = {name: value for name, value in os.environ.items() if name not in ("FAIL_AT", "SEED")}
    environment["CALLS"] = str(tmp_path / "calls")
    return environment


def run_cli(args, env, cwd, command):
    argv = [sys.executable, "-m", PACKAGE, *args]
    if command is not None:
        argv += ["--", *command]
    return subprocess.run(argv, env=env, cwd=str(cwd), capture_output=True, text=True, timeout=120)


def calls(env):
    try:
        with open(env["CALLS"]) as log:
            return collections.Counter(tuple(line.split()) for line in log)
    except FileNotFoundError:
        return collections.Counter()


def command(tmp_path, seeded):
    script = tmp_path / "target.py"
    script.write_text(TARGET)
    return [sys.executable, str(script), "{}"] + (["{seed}"] if seeded else [])


def rule(pairs, within):
    top = max(metric for _, metric in pairs)
    return min(resolution for resolution, metric in pairs if top - metric <= within)


@pytest.mark.parametrize("workers", [1, 3])
def test_within_ends_at_the_start_of_the_plateau_and_the_plain_search_does_not(tmp_path, env, workers):
    target = command(tmp_path, seeded=False)
    plain = run_cli(["run", "2", "40", "--tol", "1", "--workers", str(workers), "--json",
                     "--metric-regex", r"acc=(\S+)"], env, tmp_path, target)
    assert plain.returncode == 0, plain.stderr
    assert json.loads(plain.stdout)["best_resolution"] >= 20
    result = run_cli(["run", "2", "40", "--tol", "1", "--workers", str(workers), "--json", "--within", "0.01",
                      "--metric-regex", r"acc=(\S+)"], env, tmp_path, target)
    assert result.returncode == 0, result.stderr
    document = json.loads(result.stdout)
    metrics = {entry["resolution"]: entry["metric"] for entry in document["evaluations"]}
    assert document["best_resolution"] == 8 == rule([(r, metrics[r]) for r in document["proposals"]], 0.01)
    assert document["within"] == 0.01 and document["highest_resolution"] in metrics
    # The second run took the first's raw metrics from the journal: nothing ran twice.
    assert max(calls(env).values()) == 1


def test_repeats_run_each_seed_once_and_a_resume_runs_only_the_missing_ones(tmp_path, env):
    target = command(tmp_path, seeded=True)
    arguments = ["run", "2", "40", "--tol", "1", "--repeats", "3", "--within", "0.01", "--workers", "3",
                 "--metric-regex", r"acc=(\S+)"]
    failing = dict(env, FAIL_AT="25:1")
    first = run_cli(arguments, failing, tmp_path, target)
    assert first.returncode == 1
    assert "the command failed at resolution 25 (seed 1): exit status 3" in first.stderr
    before = calls(env)
    with Journal(str(tmp_path / "resolution-search.sqlite"), read_only=True) as journal:
        stopped = {(str(record.resolution), str(record.seed)) for record in journal.records()
                   if record.status == "interrupted"}
    resumed = run_cli(arguments + ["--json"], env, tmp_path, target)
    assert resumed.returncode == 0, resumed.stderr
    after = calls(env)
    # Only the failed seed and those the failure stopped run again; what finished is taken
    # from the journal.
    assert ("25", "1") in after - before
    assert {pair for pair, count in after.items() if count > 1} <= {("25", "1")} | stopped
    assert all(count == 1 for pair, count in (after - before).items())
    document = json.loads(resumed.stdout)
    stats = {entry["resolution"]: entry for entry in document["repeat_stats"]}
    assert all(stats[resolution]["count"] == 3 for resolution in document["proposals"])
    assert document["best_resolution"] == rule(
        [(resolution, stats[resolution]["mean"]) for resolution in document["proposals"]], 0.01)
    assert {entry["seed"] for entry in document["evaluations"]} == {0, 1, 2}
    # show reads the repeats back: a seed column and each resolution's mean, stdev and count.
    shown = run_cli(["show"], env, tmp_path, None)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    assert lines[1].split() == ["resolution", "seed", "metric", "seconds", "order", "marks"]
    assert "resolution  mean  stdev  count  failed" in re.sub(" +", "  ", shown.stdout)
    assert "best resolution: %d" % document["best_resolution"] in shown.stdout
    assert "the smallest within 0.01 of the highest metric" in shown.stdout


@pytest.mark.parametrize("arguments, seeded, message", [
    (["--within", "-1"], False, "argument --within: the margin must be a finite number >= 0, not -1"),
    (["--within", "nan"], False, "argument --within: the margin must be a finite number >= 0, not nan"),
    (["--repeats", "0"], True, "argument --repeats: at least 1 repeat is needed, not 0"),
    ([], True, "COMMAND has {seed} but there are no repeats: give --repeats K"),
])
def test_bad_margins_and_repeats_are_usage_errors(tmp_path, env, arguments, seeded, message):
    result = run_cli(["run", "2", "40"] + arguments, env, tmp_path, command(tmp_path, seeded))
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == "resolution-search run: error: " + message
    assert calls(env) == collections.Counter()
    assert not os.path.exists(str(tmp_path / "resolution-search.sqlite"))


@pytest.mark.parametrize("pattern, name", [
    (None, "metric"),
    (r"acc=(\S+)", "metric"),
    (r"(?P<val_acc>\S+)", "val_acc"),
    (r"(?P<epoch>\d+) (?P<accuracy>\S+)", "epoch"),
    (r"(\d+) (?P<accuracy>\S+)", "accuracy"),
])
def test_the_metric_name_comes_from_a_named_group(pattern, name):
    assert cli.metric_name(None if pattern is None else re.compile(pattern)) == name
    if pattern is not None:
        regex = " [--metric-regex %s]" % cli.command_text([pattern])
        assert cli._key_metric_name("python t.py {}" + regex) == name
        # A default key with the fingerprint of t.py before it.
        assert cli._key_metric_name("python t.py {} [t.py sha256:1a2b3c4d5e6f size 12]" + regex) == name
