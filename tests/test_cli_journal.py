"""The command line and its journal file: files it must refuse, reading without writing,
journals of the landed release, resolutions of any size, failures of the program itself,
and command lines and outputs that are not UTF-8.

Like tests/test_cli.py, the command line runs in child processes and searches
tests/cli_target.py.
"""

import collections
import json
import os
import pathlib
import shlex
import shutil
import sqlite3
import sys

import pytest

import cli_target
from test_cli import COMMAND, HIGH, KEY, LOW, TARGET, TOL, calls, key_of, run_cli, sequential, table  # noqa: F401
from ovra.experimental.resolution_search import cli
from ovra.experimental.resolution_search import outputs as outputs_module
from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.database import SCHEMA_VERSION
from ovra.experimental.resolution_search.outputs import OutputStore

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

LEGACY = pathlib.Path(__file__).resolve().parent / "legacy_journals"
LANDED_KEY = "legacy-cli"
# The arguments the landed CLI journal was made with (tests/legacy_journals/make.py).
LANDED_ARGS = ["run", "1", "300", "--tol", "3", "--key", LANDED_KEY]


@pytest.fixture
def env(tmp_path):
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("FAIL_AT", "HANG_PIDS", "HANG_AFTER", "SCORE_LINE", "SLEEP", "RAW_BYTES")}
    environment["CALLS"] = str(tmp_path / "calls")
    return environment


@pytest.fixture
def landed(tmp_path):
    """A copy of the landed release's CLI journal; the committed file itself is never opened."""
    before = sorted(os.listdir(str(LEGACY)))
    copy = tmp_path / "landed.sqlite"
    shutil.copyfile(str(LEGACY / "landed_cli.sqlite"), str(copy))
    yield copy
    assert sorted(os.listdir(str(LEGACY))) == before  # no -wal or -shm left beside the original


def files(folder):
    """Every file under ``folder`` with its bytes (a directory as None), but the CALLS log."""
    found = {}
    for path in sorted(folder.rglob("*")):
        name = str(path.relative_to(folder))
        if name != "calls":
            found[name] = None if path.is_dir() else path.read_bytes()
    return found


def user_version(path):
    """``PRAGMA user_version`` read from the file's header, without opening it with SQLite."""
    return int.from_bytes(path.read_bytes()[60:64], "big")


def raw_rows(path, query):
    """Rows of ``path`` read through an immutable connection, which makes no -wal or -shm."""
    uri = path.resolve().as_uri() + "?mode=ro&immutable=1"
    connection = sqlite3.connect(uri, uri=True)
    try:
        return connection.execute(query).fetchall()
    finally:
        connection.close()


def stored_outputs(path, key=None, resolution=None):
    store = OutputStore(path, read_only=True)
    try:
        return store.outputs(key, resolution)
    finally:
        store.close()


def error_line(stderr):
    """The one error of a usage error: every other line of stderr is the usage."""
    assert "Traceback" not in stderr
    lines = stderr.splitlines()
    errors = [line for line in lines if "error:" in line]
    assert len(errors) == 1, stderr
    assert lines[-1] == errors[0]
    assert lines[0].startswith("usage: resolution-search ")
    assert all(line.startswith(" ") for line in lines[1:-1]), stderr
    return errors[0]


# -- files that are no journal ----------------------------------------------

def _sqlite_file(path, *statements, wal=False):
    connection = sqlite3.connect(str(path), isolation_level=None)
    try:
        if wal:
            connection.execute("PRAGMA journal_mode = WAL").fetchall()
        for statement in statements:
            connection.execute(statement)
    finally:
        connection.close()


def a_directory(folder):
    (folder / "adir").mkdir()
    return "adir"


def an_empty_path(folder):
    return ""


def a_missing_directory(folder):
    return "missing/j.sqlite"


def a_text_file(folder):
    (folder / "notes.csv").write_text("resolution,metric\n72,0.8479\n115,0.969375\n" * 50)
    return "notes.csv"


def another_application(folder):
    _sqlite_file(folder / "app.sqlite", "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)",
                 "INSERT INTO users (name) VALUES ('ada')")
    return "app.sqlite"


def another_application_in_wal_mode(folder):
    # As browsers and most applications keep their SQLite files.
    _sqlite_file(folder / "app.sqlite", "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)",
                 "INSERT INTO users (name) VALUES ('ada')", wal=True)
    return "app.sqlite"


def other_evaluation_columns(folder):
    # A journal of the landed release in every other table.
    shutil.copyfile(str(LEGACY / "landed_cli.sqlite"), str(folder / "columns.sqlite"))
    _sqlite_file(folder / "columns.sqlite", "DROP TABLE evaluations",
                 "CREATE TABLE evaluations (id INTEGER PRIMARY KEY, key TEXT, resolution INTEGER, accuracy REAL)",
                 "INSERT INTO evaluations (key, resolution, accuracy) VALUES ('legacy-cli', 150, 1.0)",
                 "PRAGMA journal_mode = DELETE")
    return "columns.sqlite"


def a_newer_journal(folder):
    shutil.copyfile(str(LEGACY / "landed_cli.sqlite"), str(folder / "newer.sqlite"))
    _sqlite_file(folder / "newer.sqlite", "PRAGMA user_version = 4")
    return "newer.sqlite"


def a_journal_cut_short(folder):
    (folder / "cut.sqlite").write_bytes((LEGACY / "landed_cli.sqlite").read_bytes()[:8192])
    return "cut.sqlite"


NOT_A_JOURNAL = "%s is not a journal of resolution-search: "
NEWER = ("newer.sqlite is a journal of layout version 4, made by a newer release of resolution-search;"
         " this release reads versions up to 3: install the newer release to use it")


BAD_JOURNALS = [pytest.param(*case, id=case[0].__name__) for case in [
    (a_directory, "journal path is a directory: adir", "journal path is a directory: adir"),
    (an_empty_path, "journal must name a file, not ''", "journal must name a file, not ''"),
    (a_missing_directory, "the journal's directory does not exist: {folder}/missing",
     "journal directory does not exist: {folder}/missing"),
    (a_text_file, NOT_A_JOURNAL % "notes.csv" + "file is not a database", None),
    (another_application,
     NOT_A_JOURNAL % "app.sqlite" + "it holds the table 'users', which resolution-search does not make", None),
    (another_application_in_wal_mode,
     NOT_A_JOURNAL % "app.sqlite" + "it holds the table 'users', which resolution-search does not make", None),
    (other_evaluation_columns,
     NOT_A_JOURNAL % "columns.sqlite" + "it holds the table 'evaluations', which resolution-search does not make",
     None),
    (a_newer_journal, NEWER, None),
    (a_journal_cut_short, "cut.sqlite is a damaged journal of resolution-search: SQLite's integrity check fails:"
     " database disk image is malformed", None),
]]


@pytest.mark.parametrize("subcommand", ["run", "show"])
@pytest.mark.parametrize("make, run_message, show_message", BAD_JOURNALS)
def test_a_bad_journal_is_a_usage_error_and_stays_as_it_was(tmp_path, env, subcommand, make, run_message,
                                                            show_message):
    journal = make(tmp_path)
    before = files(tmp_path)
    if subcommand == "run":
        result = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL), "--journal", journal], env, tmp_path)
        message = run_message.format(folder=os.path.realpath(str(tmp_path)))
    else:
        result = run_cli(["show", "--journal", journal], env, tmp_path, command=None)
        message = (show_message or run_message).format(folder=os.path.realpath(str(tmp_path)))
    assert result.returncode == 2, result.stderr
    assert error_line(result.stderr) == "resolution-search %s: error: %s" % (subcommand, message)
    assert result.stdout == ""
    assert calls(env) == collections.Counter()
    after = files(tmp_path)
    if make is a_newer_journal:
        # A journal in WAL mode: reading it at all makes SQLite's -shm (its
        # index of the -wal, which SQLite keeps) and -wal files; nothing may be
        # written to the -wal.
        after.pop(journal + "-shm", None)
        assert after.pop(journal + "-wal", b"") == b""
    assert sorted(after) == sorted(before)  # no file made: a -wal or -shm above all
    assert after == before


# -- show reads, never writes ------------------------------------------------

@pytest.mark.parametrize("journal", ["nothing.sqlite", "sub/nothing.sqlite"])
def test_show_of_a_missing_journal_makes_no_file(tmp_path, env, journal):
    (tmp_path / "sub").mkdir()
    result = run_cli(["show", "--journal", journal], env, tmp_path, command=None)
    assert result.returncode == 2
    assert error_line(result.stderr) == "resolution-search show: error: no journal at %s" % journal
    assert files(tmp_path) == {"sub": None}


def test_show_reads_the_landed_journal_and_changes_nothing(tmp_path, env, landed, sequential):
    original = landed.read_bytes()
    assert user_version(landed) == 0
    shown = run_cli(["show", "--journal", landed.name], env, tmp_path, command=None)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines()[0] == "key: %s" % LANDED_KEY
    rows, trailer = table(shown.stdout)
    assert [row.resolution for row in rows] == sorted(sequential.resolutions)
    assert all(row.metric == cli_target.metric(row.resolution) for row in rows)
    assert [row.resolution for row in sorted(rows, key=lambda row: row.order)] == sequential.resolutions
    assert trailer[0] == "best resolution: %d (metric %r)" % (sequential.best_resolution, sequential.best_metric)
    document = json.loads(run_cli(["show", "--journal", landed.name, "--json"], env, tmp_path, command=None).stdout)
    assert (document["best_resolution"], document["proposals"], document["interval"]) == (
        sequential.best_resolution, sequential.proposals, list(sequential.interval))
    # Byte for byte as it was: not upgraded to the current layout.
    assert landed.read_bytes() == original
    assert user_version(landed) == 0
    assert calls(env) == collections.Counter()


def test_show_answers_while_a_writer_holds_the_journal(tmp_path, env, landed, sequential):
    # Resumed once, the landed journal is one of the current layout, in WAL mode.
    resumed = run_cli(LANDED_ARGS + ["--journal", landed.name], env, tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert user_version(landed) == SCHEMA_VERSION
    writer = sqlite3.connect(str(landed), isolation_level=None)
    try:
        assert writer.execute("PRAGMA journal_mode").fetchone() == ("wal",)
        writer.execute("BEGIN IMMEDIATE")
        writer.execute(
            "INSERT INTO evaluations (key, resolution, metric, metric_type, status, started, finished, seconds,"
            " worker, speculative) VALUES (?, 4242, 2.0, 'float', 'ok', 1.0, 2.0, 1.0, 'writer', 0)", (LANDED_KEY,))
        # Well within the journal's busy timeout: show must not be waiting on the writer.
        during = run_cli(["show", "--journal", landed.name], env, tmp_path, command=None, timeout=20)
        writer.execute("COMMIT")
    finally:
        writer.close()
    assert during.returncode == 0, during.stderr
    assert [row.resolution for row in table(during.stdout)[0]] == sorted(sequential.resolutions)  # not 4242
    after = run_cli(["show", "--journal", landed.name], env, tmp_path, command=None)
    assert [row.resolution for row in table(after.stdout)[0]] == sorted(sequential.resolutions + [4242])


# -- the landed release's journal, resumed -----------------------------------

OUTPUT_COLUMNS = "key, resolution, arguments, started, finished, returncode, timed_out, stdout, stderr"


def test_the_landed_journal_resumes_without_evaluating_and_is_upgraded(tmp_path, env, landed):
    landed_outputs = raw_rows(landed, "SELECT %s FROM command_outputs ORDER BY id" % OUTPUT_COLUMNS)
    assert len(landed_outputs) == 11
    fresh = run_cli(LANDED_ARGS + ["--journal", "fresh.sqlite"], env, tmp_path)
    assert fresh.returncode == 0, fresh.stderr
    evaluated = calls(env)
    assert sum(evaluated.values()) == len(landed_outputs)

    resumed = run_cli(LANDED_ARGS + ["--journal", landed.name], env, tmp_path)
    assert resumed.returncode == 0, resumed.stderr
    assert calls(env) == evaluated  # nothing run
    fresh_rows, fresh_trailer = table(fresh.stdout)
    resumed_rows, resumed_trailer = table(resumed.stdout)
    assert [(row.resolution, row.metric, row.order) for row in resumed_rows] == [
        (row.resolution, row.metric, row.order) for row in fresh_rows]
    assert [row.marks for row in resumed_rows] == [row.marks | {"reused"} for row in fresh_rows]
    assert resumed_trailer[:2] == fresh_trailer[:2]  # the best resolution and the final interval
    assert resumed_trailer[2] == "0 evaluated, 11 from the journal, 0 speculative ones not needed"

    assert user_version(landed) == SCHEMA_VERSION
    kept = [(stored.key, stored.output.resolution, json.dumps(stored.output.arguments), stored.output.started,
             stored.output.finished, stored.output.returncode, int(stored.output.timed_out),
             stored.output.stdout, stored.output.stderr) for stored in stored_outputs(landed)]
    assert kept == landed_outputs
    assert [stored.output.resolution for stored in stored_outputs(landed, LANDED_KEY, 150)] == [150]


# -- resolutions of any size ---------------------------------------------------

# Prints a metric largest at 3e307, and logs its resolution as cli_target does.
HUGE_SCRIPT = ("import os; r = int(os.environ['RESOLUTION']); open(os.environ['CALLS'], 'a').write('%d\\n' % r);"
               " print(-abs(r // 10 ** 300 - 30000000))")
HUGE_COMMAND = [sys.executable, "-c", HUGE_SCRIPT]


def huge_stdout(resolution):
    return "%d\n" % -abs(resolution // 10 ** 300 - 30000000)


def target_stdout(resolution):
    return "training at size %d\nepoch 2: accuracy %r\n\n" % (resolution, cli_target.metric(resolution))


BEYOND_64_BITS = (9223372036854770000, 9223372036854790000)


@pytest.mark.parametrize("low, high, command, stdout, on_failure", [
    pytest.param(*BEYOND_64_BITS, COMMAND, target_stdout, "raise", id="beyond-64-bits"),
    pytest.param(*BEYOND_64_BITS, COMMAND, target_stdout, "worst", id="beyond-64-bits-worst"),
    pytest.param(1, 10 ** 308, HUGE_COMMAND, huge_stdout, "worst", id="up-to-the-largest-float"),
])
def test_resolutions_of_any_size_are_exact(tmp_path, env, low, high, command, stdout, on_failure):
    def metric(resolution):
        return float(stdout(resolution).split()[-1])

    args = ["run", str(low), str(high), "--on-failure", on_failure]
    fresh = run_cli(args + ["--json"], env, tmp_path, command=command)
    assert fresh.returncode == 0, fresh.stderr
    evaluated = calls(env)
    assert set(evaluated.values()) == {1}
    assert all(low <= resolution <= high for resolution in evaluated)
    assert "-inf" not in fresh.stderr and "failed" not in fresh.stderr
    document = json.loads(fresh.stdout)
    assert sorted(e["resolution"] for e in document["evaluations"]) == sorted(evaluated)
    assert all(type(e["resolution"]) is int and e["metric"] == metric(e["resolution"]) and not e["failed"]
               for e in document["evaluations"])
    best = document["best_resolution"]
    assert type(best) is int and best in evaluated and document["best_metric"] == metric(best)
    assert document["best_metric"] == max(metric(resolution) for resolution in evaluated)
    assert document["proposals"] == [e["resolution"] for e in document["evaluations"]]

    # Each output is kept under the resolution the command was given.
    key = key_of(command, [path for path in (sys.executable, TARGET) if path in command])
    for resolution in evaluated:
        (stored,) = stored_outputs(tmp_path / "resolution-search.sqlite", key, resolution)
        assert (stored.output.resolution, stored.output.returncode) == (resolution, 0)
        assert stored.output.stdout == stdout(resolution)

    # Resumed: every resolution is found in the journal as it was, so nothing runs again.
    resumed = run_cli(args, env, tmp_path, command=command)
    assert resumed.returncode == 0, resumed.stderr
    assert calls(env) == evaluated
    rows, trailer = table(resumed.stdout)
    assert [row.resolution for row in rows] == sorted(evaluated)
    assert all(row.metric == metric(row.resolution) for row in rows)
    assert [row.resolution for row in rows if "best" in row.marks] == [best]
    assert all(row.marks <= {"best", "reused"} and "reused" in row.marks for row in rows)
    assert trailer[0] == "best resolution: %d (metric %r)" % (best, metric(best))
    assert "-inf" not in resumed.stdout

    shown = run_cli(["show", "--journal", "resolution-search.sqlite"], env, tmp_path, command=None)
    assert shown.returncode == 0, shown.stderr
    shown_rows, shown_trailer = table(shown.stdout)
    assert [(row.resolution, row.metric, row.order, row.marks | {"reused"}) for row in shown_rows] == [
        (row.resolution, row.metric, row.order, row.marks) for row in rows]
    assert shown_trailer[0] == trailer[0]
    shown_json = json.loads(run_cli(["show", "--journal", "resolution-search.sqlite", "--json"], env, tmp_path,
                                    command=None).stdout)
    assert (shown_json["best_resolution"], shown_json["proposals"]) == (best, document["proposals"])
    assert [(e["resolution"], e["metric"], e["status"]) for e in shown_json["evaluations"]] == [
        (e["resolution"], e["metric"], "ok") for e in document["evaluations"]]


@pytest.mark.parametrize("low, high", [
    pytest.param(1, 10 ** 400, id="max-10**400"),
    pytest.param(1, 2 ** 1024, id="max-2**1024"),
    pytest.param(10 ** 400, 10 ** 400 + 1, id="both-beyond"),
])
def test_bounds_beyond_a_float_are_a_usage_error(tmp_path, env, low, high):
    result = run_cli(["run", str(low), str(high)], env, tmp_path)
    assert result.returncode == 2
    assert error_line(result.stderr) == (
        "resolution-search run: error: cannot search %d..%d: int too large to convert to float" % (low, high))
    assert calls(env) == collections.Counter()
    assert files(tmp_path) == {}


# -- a failure of the program is not the command's ---------------------------

@pytest.fixture
def failing_store(tmp_path, monkeypatch, capsys, env):
    """Runs the command line in this process with an output store whose every write fails
    as a full or broken disk fails; returns the exit status, stdout and stderr."""
    monkeypatch.chdir(tmp_path)
    for name in ("FAIL_AT", "HANG_PIDS", "HANG_AFTER", "SCORE_LINE", "SLEEP", "RAW_BYTES"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("CALLS", env["CALLS"])

    def add(self, key, output):
        raise sqlite3.OperationalError("disk I/O error")

    monkeypatch.setattr(outputs_module.OutputStore, "add", add)

    def run(*options):
        status = cli.main(["run", str(LOW), str(HIGH), "--tol", str(TOL), *options, "--", *COMMAND])
        out, err = capsys.readouterr()
        return status, out, err

    return run


@pytest.mark.parametrize("options", [
    ["--on-failure", "worst"],
    ["--on-failure", "worst", "--workers", "3"],
    ["--on-failure", "worst", "--json"],
    ["--on-failure", "raise"],
])
def test_a_failure_of_the_program_ends_the_run(env, failing_store, options):
    status, out, err = failing_store(*options)
    assert status == 1
    errors = [line for line in err.splitlines() if "error:" in line]
    assert len(errors) == 1, err
    assert errors[0].startswith("resolution-search: error: sqlite3.OperationalError: disk I/O error")
    assert "while evaluating resolution " in err
    assert "the command failed" not in err and "Traceback" not in err
    assert "best resolution" not in out and "-inf" not in out
    assert out == ""
    assert calls(env)  # the command ran, and answered


def test_a_failure_of_the_program_is_not_journaled_as_a_failed_evaluation(tmp_path, env, failing_store):
    status, out, err = failing_store("--on-failure", "worst")
    assert status == 1
    (resolution,) = calls(env)
    # The command answered at that resolution: neither the journal nor the
    # progress line may say that its evaluation failed.
    with Journal("resolution-search.sqlite", read_only=True) as journal:
        assert [(record.resolution, record.status, record.error) for record in journal.records()] == []
    assert "resolution %d: failed" % resolution not in err


# -- every byte of a command line and of its output --------------------------

NOT_UTF8 = b"caf\xe9"


def test_an_argument_that_is_not_utf8_is_kept_byte_for_byte(tmp_path, env, sequential):
    command = COMMAND + [NOT_UTF8]
    first = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL)], env, tmp_path, command=command)
    assert first.returncode == 0, first.stderr
    marks = KEY[len(cli.command_text(COMMAND)):]
    key_line = "key: %s caf\\xe9%s" % (cli.command_text(COMMAND), marks)
    assert first.stdout.splitlines()[0] == key_line
    rows, trailer = table(first.stdout)
    assert [row.resolution for row in rows] == sorted(sequential.resolutions)
    evaluated = calls(env)
    assert evaluated == collections.Counter(sequential.resolutions)

    stored = stored_outputs(tmp_path / "resolution-search.sqlite")
    assert sorted(s.output.resolution for s in stored) == sorted(sequential.resolutions)
    for s in stored:
        assert os.fsencode(s.key) == os.fsencode(cli.command_text(COMMAND)) + b" caf\xe9" + marks.encode()
        assert s.output.arguments[:-1] == [argument.replace("{}", str(s.output.resolution)) for argument in COMMAND]
        assert s.output.arguments[-1] == os.fsdecode(NOT_UTF8)
        assert os.fsencode(s.output.arguments[-1]) == NOT_UTF8

    again = run_cli(["run", str(LOW), str(HIGH), "--tol", str(TOL)], env, tmp_path, command=command)
    assert again.returncode == 0, again.stderr
    assert calls(env) == evaluated  # the same key: everything found in the journal
    assert again.stdout.splitlines()[0] == key_line
    assert table(again.stdout)[1][2] == "0 evaluated, %d from the journal, 0 speculative ones not needed" % len(rows)
    # show finds the search by that key, given in its bytes.
    shown = run_cli(["show", "--journal", "resolution-search.sqlite", "--key", os.fsencode(stored[0].key)],
                    env, tmp_path, command=None)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.splitlines()[0] == key_line
    assert [row.resolution for row in table(shown.stdout)[0]] == sorted(sequential.resolutions)


def test_output_that_is_not_utf8_is_kept_byte_for_byte(tmp_path, env):
    env["RAW_BYTES"] = "1"
    result = run_cli(["run", "1", "40", "--json"], env, tmp_path)
    assert result.returncode == 0, result.stderr
    evaluated = calls(env)
    document = json.loads(result.stdout)
    assert all(e["metric"] == cli_target.metric(e["resolution"]) for e in document["evaluations"])
    stored = stored_outputs(tmp_path / "resolution-search.sqlite")
    assert sorted(s.output.resolution for s in stored) == sorted(evaluated)
    for s in stored:
        resolution = s.output.resolution
        assert s.output.stdout.encode("utf-8", "surrogateescape") == (
            b"training at size %d\n" % resolution + cli_target.RAW_STDOUT
            + b"epoch 2: accuracy %r\n\n" % cli_target.metric(resolution))
        assert s.output.stderr.encode("utf-8", "surrogateescape") == b"warning on stderr\n" + cli_target.RAW_STDERR
