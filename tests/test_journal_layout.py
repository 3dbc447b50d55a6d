"""What the journal keeps of a search's options and of each metric's output line: a search's
direction, step and budgets and each evaluation's metric line, read back by show and show --json;
journals of every earlier layout resumed with nothing evaluated again, then upgraded; the check
that refuses a journal of a newer layout; the terminal bar's counts in runs."""

import io
import json
import sqlite3
import sys

import pytest

from test_journal_files import companions, user_version, without_wal
from test_runner import Counting
from ovra.experimental.resolution_search import cli, database, run_search
from ovra.experimental.resolution_search.aurisect import AurisectIterator
from ovra.experimental.resolution_search.database import _LAYOUT, SCHEMA_VERSION, JournalTooNew
from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.progress import Progress

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

LOW, HIGH, KEY = 32, 512, "k"


def loss(resolution):
    return ((resolution - 150) / 100.0) ** 2 + (resolution % 7) * 1e-4


# A command whose metric is loss() read from a line "loss=..." among others.
LOSS_COMMAND = [sys.executable, "-c",
                "import sys; r = int(sys.argv[1]); print('epoch 1'); print('loss=%r' % (((r - 150) / 100.0) ** 2"
                " + (r % 7) * 1e-4)); print('done in 0.1 s')", "{}"]


def show(path, capsys, *options):
    capsys.readouterr()
    assert cli.main(["show", "--journal", str(path), "--key", KEY, *options]) == 0
    return capsys.readouterr().out


def options_of(direction, step, budget):
    """The keyword arguments of run_search and the command line's options for one case."""
    keywords = {"direction": direction, "step": step}
    argv = ["--minimize"] if direction == "minimize" else []
    if step is not None:
        argv += ["--step", str(step)]
    for name, value in (budget or {}).items():
        keywords[name] = value
        argv += ["--" + name.replace("_", "-"), str(value)]
    return keywords, argv


@pytest.mark.parametrize("direction, step, budget, stopped", [
    ("maximize", None, None, None),
    ("minimize", 16, None, None),
    ("minimize", None, {"max_evaluations": 3}, "max_evaluations"),
    ("maximize", 8, {"time_limit": 600.0}, None),
    ("minimize", 32, {"max_evaluations": 2, "time_limit": 600.0}, "max_evaluations or time_limit"),
])
@pytest.mark.parametrize("through", ["run_search", "command line"])
def test_a_search_s_direction_step_and_budget_are_kept_and_shown(tmp_path, capsys, through, direction, step,
                                                                 budget, stopped):
    path = tmp_path / "j.sqlite"
    keywords, argv = options_of(direction, step, budget)
    if through == "run_search":
        result = run_search(loss if direction == "minimize" else (lambda r: -loss(r)), LOW, HIGH, journal=str(path),
                   key=KEY, **keywords)
    else:
        command = LOSS_COMMAND if direction == "minimize" else LOSS_COMMAND[:2] + [
            LOSS_COMMAND[2].replace("'loss=%r' % (", "'loss=%r' % -("), "{}"]
        assert cli.main(["run", str(LOW), str(HIGH), "--journal", str(path), "--key", KEY,
                         "--metric-regex", r"loss=(\S+)", *argv, "--", *command]) == 0
    document = json.loads(show(path, capsys, "--json"))
    assert (document["direction"], document["step"], document["budget"], document["stopped"]) == (
        direction, step, None if budget is None else {"max_evaluations": None, "time_limit": None, **budget},
        stopped)
    if through == "run_search":
        # The best measured as the search counts it: the lowest when minimising.
        assert (document["highest_resolution"], document["highest_metric"]) == (
            result.highest_resolution, result.highest_metric)
    (search,) = document["searches"]
    assert (search["direction"], search["step"], search["budget"]) == (
        direction, step, document["budget"])
    assert search["status"] == ("done" if stopped is None else "stopped")
    lines = [entry["metric_line"] for entry in document["evaluations"]]
    if through == "run_search":
        assert set(lines) == {None}
    else:
        assert lines and all(line == "loss=%r" % entry["metric"] for line, entry in
                             zip(lines, document["evaluations"]))
    assert document["metric_line"] == (lines[0] if lines else None)
    footer = show(path, capsys).splitlines()
    assert ("direction: minimize (the lowest metric is the best)" in footer) == (direction == "minimize")
    assert ("step: %d" % step in footer) if step is not None else not any(
        line.startswith("step:") for line in footer)
    assert ("stopped by %s before the search converged: the interval below is still open" % stopped
            in footer) == (stopped is not None)
    quoted = [line for line in footer if line.startswith("the metric was read from lines such as: ")]
    assert quoted == ([] if through == "run_search" else
                      ["the metric was read from lines such as: %r" % lines[0]])


def test_show_of_a_minimising_search_that_never_ended_takes_the_lowest_metric(tmp_path, capsys):
    path = tmp_path / "j.sqlite"
    result = run_search(loss, LOW, HIGH, journal=str(path), key=KEY, direction="minimize")
    connection = sqlite3.connect(str(path), isolation_level=None)
    connection.execute("UPDATE searches SET status = 'running', best_resolution = NULL, best_metric = NULL,"
                       " best_metric_type = NULL, finished = NULL")
    connection.close()
    document = json.loads(show(path, capsys, "--json"))
    lowest = min(result.evaluations, key=lambda evaluation: evaluation.metric)
    assert (document["best_resolution"], document["best_metric"]) == (lowest.resolution, lowest.metric)


def printing(line_code):
    """A command that prints, as bytes, the line that ``line_code`` (Python, given r) makes."""
    return [sys.executable, "-c", "import sys; r = int(sys.argv[1]); sys.stdout.buffer.write(%s + b'\\n')"
            % line_code, "{}"]


def test_a_long_metric_line_is_kept_cut_to_200_characters(tmp_path, capsys):
    path = tmp_path / "j.sqlite"
    command = printing("b'score=%d ' % -abs(r - 150) + b'x' * 300")
    assert cli.main(["run", "100", "200", "--journal", str(path), "--key", KEY, "--metric-regex",
                     r"score=(\S+)", "--", *command]) == 0
    connection = sqlite3.connect(str(path))
    stored = [row[0] for row in connection.execute("SELECT metric_line FROM evaluations ORDER BY id")]
    connection.close()
    assert stored and all(len(line) == 200 and line.endswith("x" * 180) for line in stored)
    document = json.loads(show(path, capsys, "--json"))
    assert [entry["metric_line"] for entry in document["evaluations"]] == stored
    with Journal(str(path), read_only=True) as journal:
        assert [record.metric_line for record in journal.records(KEY)] == stored


def test_a_hostile_metric_line_is_shown_escaped(tmp_path, capsys):
    path = tmp_path / "j.sqlite"
    # Not UTF-8, an escape sequence and a carriage return around the metric.
    command = printing("b'\\xff\\x1b[2J\\r acc=%d \\xe9' % -abs(r - 150)")
    capsys.readouterr()
    assert cli.main(["run", "100", "200", "--journal", str(path), "--key", KEY, "--metric-regex",
                     r"acc=(\S+)", "--", *command]) == 0
    ran = capsys.readouterr().out.splitlines()
    footer = [line for line in show(path, capsys).splitlines() if line.startswith("the metric was read")]
    assert footer == [line for line in ran if line.startswith("the metric was read")]
    (line,) = footer
    # As the run's own footer quotes it: the repr of the line, its undecodable bytes as the
    # surrogates that keep them.
    assert line.isprintable() and line.isascii() and "\\udcff\\x1b[2J\\r acc=" in line
    document = json.loads(show(path, capsys, "--json"))
    first = document["evaluations"][0]["metric_line"]
    assert first.startswith("\\xff\x1b[2J") and first.endswith("\\xe9")


def downgraded(path, version):
    """The journal at ``path`` rewritten in the layout ``version`` of an earlier release: each
    table made again as that layout makes it, with the columns it has, the others dropped."""
    connection = sqlite3.connect(str(path), isolation_level=None)
    connection.execute("PRAGMA journal_mode = DELETE").fetchall()
    tables = [statement for statement in _LAYOUT[version] if statement.lstrip().startswith("CREATE TABLE")]
    made = {statement.split("EXISTS", 1)[1].split("(", 1)[0].strip(): statement for statement in tables}
    for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'index'").fetchall():
        if not name.startswith("sqlite_autoindex_"):
            connection.execute("DROP INDEX %s" % name)
    for table in ("searches", "evaluations", "command_outputs", "claims"):
        connection.execute("ALTER TABLE %s RENAME TO old_%s" % (table, table))
        if table in made:
            connection.execute(made[table])
            kept = {row[1] for row in connection.execute("PRAGMA table_info(%s)" % table)}
            columns = ", ".join(row[1] for row in connection.execute("PRAGMA table_info(old_%s)" % table)
                                if row[1] in kept)
            connection.execute("INSERT INTO %s (%s) SELECT %s FROM old_%s" % (table, columns, columns, table))
        connection.execute("DROP TABLE old_%s" % table)
    for statement in _LAYOUT[version]:
        connection.execute(statement)
    connection.execute("PRAGMA user_version = %d" % version)
    connection.close()
    assert companions(path) == []


@pytest.mark.parametrize("version", sorted(version for version in _LAYOUT if version < SCHEMA_VERSION))
def test_a_journal_of_an_earlier_layout_resumes_with_nothing_evaluated_and_is_upgraded(tmp_path, capsys,
                                                                                       version):
    path = tmp_path / "j.sqlite"
    first = run_search(loss, LOW, HIGH, journal=str(path), key=KEY, direction="minimize")
    downgraded(path, version)
    before = path.read_bytes()
    # Read-only, an older file is shown as it is, and not written.
    document = json.loads(show(path, capsys, "--json"))
    assert path.read_bytes() == before and companions(path) == []
    assert (document["direction"], document["step"], document["budget"]) == ("maximize", None, None)
    assert [entry["metric_line"] for entry in document["evaluations"]] == [None] * len(first.evaluations)
    assert document["best_resolution"] == first.best_resolution
    objective = Counting(loss)
    again = run_search(objective, LOW, HIGH, journal=str(path), key=KEY, direction="minimize", step=1,
                       max_evaluations=50)
    assert objective.calls == []
    assert (again.best_resolution, again.proposals) == (first.best_resolution, first.proposals)
    assert user_version(path) == SCHEMA_VERSION
    document = json.loads(show(path, capsys, "--json"))
    assert (document["direction"], document["step"], document["budget"]) == (
        "minimize", 1, {"max_evaluations": 50, "time_limit": None})
    assert [search["direction"] for search in document["searches"]] == ["maximize", "minimize"]
    # The upgraded file is one of this layout to every later open.
    Journal(str(path)).close()
    assert user_version(path) == SCHEMA_VERSION


def test_a_journal_of_this_layout_is_refused_by_a_reader_of_the_layout_before(tmp_path, monkeypatch):
    path = tmp_path / "j.sqlite"
    run_search(loss, LOW, HIGH, journal=str(path), key=KEY, direction="minimize")
    without_wal(path)
    before = path.read_bytes()
    monkeypatch.setattr(database, "SCHEMA_VERSION", SCHEMA_VERSION - 1)
    for read_only in (False, True):
        with pytest.raises(JournalTooNew) as caught:
            Journal(str(path), read_only=read_only)
        assert str(caught.value) == (
            "%s is a journal of layout version %d, made by a newer release of resolution-search;"
            " this release reads versions up to %d: install the newer release to use it"
            % (path, SCHEMA_VERSION, SCHEMA_VERSION - 1))
    assert path.read_bytes() == before and companions(path) == []


def test_the_bar_counts_runs_with_resolutions_in_brackets_and_shows_the_choice(monkeypatch):
    terminal = io.StringIO()
    monkeypatch.setattr(sys, "stderr", terminal)
    iterator = AurisectIterator(1, 10)
    bar = Progress(True, 3, repeats=2, choice=lambda: (8, 0.5))
    bar.evaluated(4)
    bar.evaluated(4)
    bar.evaluated(6, measured=False)
    bar.step(iterator)
    assert "| 3/6 runs (1/3 resolutions) [" in terminal.getvalue()
    assert "interval 1..10, best 8 (mean 0.5)" in terminal.getvalue()
    drawn = len(terminal.getvalue())
    # A search that ended: its totals are what it made.
    bar.close(iterator, finished=True)
    assert "| 3/3 runs (1/1 resolutions) [" in terminal.getvalue()[drawn:]


def test_the_bar_of_a_search_with_repeats_ends_counting_each_repeat(capfd):
    result = run_search(lambda r, seed: -abs(r - 150) + seed * 1e-3, LOW, HIGH, repeats=2, progress=True)
    err = capfd.readouterr().err
    resolutions = len({evaluation.resolution for evaluation in result.evaluations})
    assert "| %d/%d runs (%d/%d resolutions) [" % (2 * resolutions, 2 * resolutions, resolutions, resolutions) in err
    best = [line for line in err.replace("\r", "\n").splitlines() if ", best " in line][-1]
    assert best.endswith("best %d (mean %r)" % (result.best_resolution, result.best_metric))
