"""Journal files that come from elsewhere.

A journal is a file that users copy, share and keep for years, so every
reader of it (the journal, the output store, ``show``, a resumed search)
takes nothing in it on trust. These tests craft such files through plain
sqlite3: hostile values in every stored column, journals written by the
landed release, files of other applications and of newer releases, sixteen
processes making one journal at once, and numbers beyond 64 bits.

A resumed search over a damaged journal must give what a search without a
journal gives: a value it cannot read is measured again, never used, and no
resolution is evaluated twice in one run.
"""

import contextlib
import importlib.util
import json
import math
import os
import pathlib
import pickle
import random
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import textwrap
import time
from decimal import Decimal
from fractions import Fraction

import pytest

from test_journal import same
from ovra.experimental.resolution_search import cli, run_search
from ovra.experimental.resolution_search.command import CommandOutput
from ovra.experimental.resolution_search.database import SCHEMA_VERSION, JournalDamaged, JournalTooNew, \
    NotAJournal
from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.outputs import OutputStore
from ovra.experimental.resolution_search.values import UNREADABLE

pytestmark = [pytest.mark.python_layer, pytest.mark.end_to_end]

try:
    import numpy
except ImportError:  # an interpreter without numpy: its cases are skipped
    numpy = None

LEGACY = pathlib.Path(__file__).resolve().parent / "legacy_journals"

LOW, HIGH = 32, 224
KEY = "k"
# Each case of a crafted journal must end within this; a hang fails it.
CASE_SECONDS = 4.0


def peak(resolution):
    return -(resolution - 150) ** 2


# A guard against hangs: no timeout plugin is installed.


class Hang(BaseException):
    """Raised by the alarm: a BaseException, so that no ``except Exception`` on the way takes it."""


@contextlib.contextmanager
def finishes_within(seconds, what):
    def expire(signum, frame):
        raise Hang("%s: still running after %g s" % (what, seconds))

    previous = signal.signal(signal.SIGALRM, expire)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    except Hang as hang:
        pytest.fail(str(hang), pytrace=False)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


# Crafting files.


class Sql(str):
    """An SQL expression written into the statement instead of a bound value: the only way to
    store a TEXT that is not UTF-8, which Python's sqlite3 cannot bind."""


def overwrite(path, table, column, value, row_id=None):
    """Sets ``column`` of every row of ``table`` (or of the row ``row_id``) to ``value``, as a
    hostile file would hold it: a NOT NULL column gets its NULL too, the constraint being lifted
    from the stored schema for the write and put back word for word afterwards."""
    target = "?" if not isinstance(value, Sql) else value
    statement = "UPDATE %s SET %s = %s" % (table, column, target)
    parameters = [] if isinstance(value, Sql) else [value]
    if row_id is not None:
        statement += " WHERE id = ?"
        parameters.append(row_id)
    connection = crafting(path)
    try:
        try:
            connection.execute(statement, parameters)
            return
        except sqlite3.IntegrityError:
            pass
        (schema,) = connection.execute("SELECT sql FROM sqlite_master WHERE name = ?", (table,)).fetchone()
        connection.execute("PRAGMA writable_schema = ON")
        connection.execute("UPDATE sqlite_master SET sql = ? WHERE name = ?",
                           (schema.replace(" NOT NULL", ""), table))
        connection.close()
        connection = crafting(path)
        connection.execute(statement, parameters)
        connection.execute("PRAGMA writable_schema = ON")
        connection.execute("UPDATE sqlite_master SET sql = ? WHERE name = ?", (schema, table))
    finally:
        connection.close()


def crafting(path):
    # A crafted file needs no durability: no sync to the disk.
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute("PRAGMA synchronous = OFF")
    return connection


def without_wal(path):
    """Leaves the file in rollback-journal mode, every page in the file itself: its bytes are
    then all there is to compare."""
    connection = sqlite3.connect(str(path), isolation_level=None)
    connection.execute("PRAGMA journal_mode = DELETE").fetchall()
    connection.close()
    assert not os.path.exists(str(path) + "-wal")


def companions(path):
    return sorted(name for name in ("-wal", "-shm", "-journal") if os.path.exists(str(path) + name))


def remove_journal(path):
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def user_version(path):
    connection = sqlite3.connect(pathlib.Path(os.path.abspath(str(path))).as_uri() + "?mode=ro", uri=True)
    try:
        return connection.execute("PRAGMA user_version").fetchone()[0]
    finally:
        connection.close()


def rows_of(path, table, columns=None):
    connection = sqlite3.connect(pathlib.Path(os.path.abspath(str(path))).as_uri() + "?mode=ro", uri=True)
    try:
        return connection.execute("SELECT %s FROM %s ORDER BY id" % (
            "*" if columns is None else ", ".join(columns), table)).fetchall()
    finally:
        connection.close()


@pytest.fixture(scope="module")
def fresh():
    """The search without a journal, which every resumed one must equal."""
    return run_search(peak, LOW, HIGH)


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """The bytes of a real journal: one search of ``peak`` under key "k" and one stored output."""
    path = str(tmp_path_factory.mktemp("pristine") / "journal.sqlite")
    run_search(peak, LOW, HIGH, journal=path, key=KEY)
    store = OutputStore(path)
    store.add(KEY, CommandOutput(resolution=150, arguments=["train", "--size", "150"], started=1.0,
                                 finished=2.0, returncode=0, timed_out=False, stdout="0.9\n",
                                 stderr="epoch 1\n"))
    store.close()
    # The claim a run that died left on the best resolution: void, so it is evaluated when its
    # metric cannot be read.
    dead = subprocess.Popen([sys.executable, "-c", "pass"])
    dead.wait()
    connection = sqlite3.connect(path, isolation_level=None)
    connection.execute(
        "INSERT INTO claims (key, resolution, owner, host, pid, process_started, started, heartbeat)"
        " VALUES (?, 151, 'a-run-that-died', ?, ?, 1, 1.0, 1.0)", (KEY, socket.gethostname(), dead.pid))
    connection.close()
    assert companions(path) == []
    return pathlib.Path(path).read_bytes()


@pytest.fixture(scope="module")
def layout(pristine, tmp_path_factory):
    """Every column of every table, the ids of the evaluations and that of the best resolution's."""
    path = tmp_path_factory.mktemp("layout") / "journal.sqlite"
    path.write_bytes(pristine)
    connection = sqlite3.connect(str(path))
    tables = [row[0] for row in connection.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")]
    columns = {table: [row[1] for row in connection.execute("PRAGMA table_info(%s)" % table)]
               for table in tables}
    (best_id,) = connection.execute("SELECT id FROM evaluations WHERE resolution = 151").fetchone()
    ids = [row[0] for row in connection.execute("SELECT id FROM evaluations")]
    connection.close()
    return {"columns": columns, "best_id": best_id, "ids": ids}


class Crafter:
    """Makes a copy of the pristine journal for each case, attacks it, and checks every reader."""

    def __init__(self, folder, pristine, fresh, capsys):
        self.path = str(folder / "crafted.sqlite")
        self.pristine = pristine
        self.fresh = fresh
        self.capsys = capsys

    def problems(self, attacks, *, resumable=True, killed=False):
        """What went wrong with the journal after ``attacks`` (table, column, value, row id),
        each problem named with the case. ``killed``: the search's outcome is gone too, as when
        its process was killed (show then finds the best itself)."""
        remove_journal(self.path)
        pathlib.Path(self.path).write_bytes(self.pristine)
        for table, column, value, row_id in attacks:
            overwrite(self.path, table, column, value, row_id)
        if killed:
            for column in ("best_resolution", "best_metric", "best_metric_type", "finished",
                           "interval_a", "interval_b"):
                overwrite(self.path, "searches", column, None)
            overwrite(self.path, "searches", "status", "running")
        name = describe(attacks) + (" (search killed)" if killed else "")
        with finishes_within(CASE_SECONDS, name):
            found = self.read_problems()
            if resumable:
                found += self.resume_problems()
        remove_journal(self.path)
        return ["%s: %s" % (name, problem) for problem in found]

    def read_problems(self):
        found = []
        before = pathlib.Path(self.path).read_bytes()
        try:
            with Journal(self.path, read_only=True) as journal:
                journal.keys()
                journal.records()
                journal.records(KEY)
                journal.searches()
                journal.searches(KEY)
                journal.measured(KEY)
            store = OutputStore(self.path, read_only=True)
            try:
                store.outputs()
                store.outputs(KEY, 150)
            finally:
                store.close()
        except Exception as error:
            found.append("reading raised %s" % short(error))
        for extra in ([], ["--json"]):
            self.capsys.readouterr()
            try:
                status = cli.main(["show", "--journal", self.path, "--key", KEY] + extra)
            except SystemExit as stop:
                err = self.capsys.readouterr().err
                if stop.code != 2 or "resolution-search show: error: " not in err:
                    found.append("show %s exited with %r, stderr %r" % (extra, stop.code, err[-300:]))
                continue
            except Exception as error:
                found.append("show %s raised %s" % (extra, short(error)))
                continue
            out = self.capsys.readouterr().out
            if status != 0:
                found.append("show %s returned %r" % (extra, status))
            elif extra:
                try:
                    json.loads(out, parse_constant=refuse_constant, parse_int=Decimal)
                except ValueError as error:
                    found.append("show --json printed no strict JSON: %s" % error)
            elif not out.startswith("key: k\n"):
                found.append("show printed %r" % out[:200])
        if pathlib.Path(self.path).read_bytes() != before:
            found.append("reading it read-only changed the file")
        return found

    def resume_problems(self):
        calls = []

        def objective(resolution):
            calls.append(resolution)
            return peak(resolution)

        try:
            result = run_search(objective, LOW, HIGH, journal=self.path, key=KEY)
        except Exception as error:
            return ["the resumed search raised %s" % short(error)]
        found = []
        got = (result.best_resolution, result.best_metric, result.proposals)
        expected = (self.fresh.best_resolution, self.fresh.best_metric, self.fresh.proposals)
        if got != expected:
            found.append("the resumed search found %r, not %r" % (got, expected))
        if len(calls) != len(set(calls)):
            found.append("the resumed search evaluated a resolution twice: %r" % calls)
        return found


def refuse_constant(name):
    raise ValueError("%s is not JSON" % name)


def short(error):
    text = "%s: %s" % (type(error).__name__, error)
    return text if len(text) <= 300 else text[:300] + "..."


def describe(attacks):
    parts = []
    for table, column, value, row_id in attacks:
        parts.append("%s.%s%s = %s" % (table, column, "" if row_id is None else "[id %d]" % row_id,
                                      value_name(value)))
    return ", ".join(parts)


def value_name(value):
    if isinstance(value, Sql):
        return value
    if isinstance(value, (str, bytes)) and len(value) > 40:
        return "%s of %d %r..." % (type(value).__name__, len(value), value[:12])
    if isinstance(value, int) and abs(value) > 10 ** 40:
        return "int of %d bits" % value.bit_length()
    return repr(value)


@pytest.fixture
def crafter(tmp_path, pristine, fresh, capsys):
    return Crafter(tmp_path, pristine, fresh, capsys)


# Hostile values. Each is one no reader may take as a measurement of the
# best resolution: none is a valid metric under the fixture's tag "int"
# (an int there is one, so ints go to the metric only with other tags).

RANDOM_BYTES = bytes(random.Random(20261225).randrange(256) for _ in range(300))
NOT_UTF8_TEXT = Sql("CAST(X'ff80e96b' AS TEXT)")

# (name, value, whether it goes to one row only: the large one, for time)
GENERIC = [
    ("random bytes", RANDOM_BYTES, False),
    ("a BLOB not UTF-8", b"\xff\xfek\x80", False),
    ("10 MB of digits", "9" * 10_000_000, True),
    ("1e999999999", "1e999999999", False),
    ("NULL", None, False),
    ("-1", -1, False),
    ("int64 max", 2 ** 63 - 1, False),
    ("a float", 150.5, False),
    ("100,000 digits", "9" * 100_000, False),
]

# The rowid takes ints only, and a value at most once; its largest value
# leaves nothing to append after it (see test_a_journal_whose_ids_are_used_up_...).
ID_VALUES = [("-1", -1), ("int64 min", -(2 ** 63))]


# The claims table is read only for a resolution the search must evaluate:
# with it, the best resolution's metric cannot be read.
DAMAGED_BEST = ("evaluations", "metric_type", "damaged")

# The runner never reads the command outputs (the command line only appends
# to them): a search over a journal with damaged ones is not run again.
NOT_RESUMED = {"command_outputs"}


def generic_attacks(table, column, best_id):
    """The attacks of one column with every generic value."""
    before = [DAMAGED_BEST + (best_id,)] if table == "claims" else []
    return [before + attack for attack in _generic_attacks(table, column, best_id)]


def _generic_attacks(table, column, best_id):
    if column == "id":
        return [[(table, column, value, best_id if table == "evaluations" else None)]
                for _name, value in ID_VALUES]
    attacks = []
    for _name, value, one_row in GENERIC:
        if column == "metric" and type(value) is int:
            continue  # a valid metric under the tag "int"
        row = best_id if (one_row and table == "evaluations") else None
        attacks.append([(table, column, value, row)])
    return attacks


TABLES = ["evaluations", "searches", "command_outputs", "claims"]


def columns_to_attack(layout, table):
    if table not in layout["columns"]:
        pytest.skip("the journal has no table %s" % table)
    return layout["columns"][table]


@pytest.mark.parametrize("table", TABLES)
def test_every_column_overwritten_with_hostile_values(crafter, layout, table):
    problems = []
    for column in columns_to_attack(layout, table):
        for attacks in generic_attacks(table, column, layout["best_id"]):
            problems += crafter.problems(attacks, resumable=table not in NOT_RESUMED)
    assert problems == []


@pytest.mark.parametrize("table", TABLES)
def test_text_that_is_not_utf8_in_any_column(crafter, layout, table):
    # A TEXT of bytes that are not UTF-8 is one SQL statement away for whoever
    # hands the file on; sqlite3 refuses to decode it unless told otherwise.
    problems = []
    for column in columns_to_attack(layout, table):
        if column != "id":
            before = [DAMAGED_BEST + (layout["best_id"],)] if table == "claims" else []
            problems += crafter.problems(before + [(table, column, NOT_UTF8_TEXT, None)],
                                         resumable=table not in NOT_RESUMED)
    assert problems == []


@pytest.mark.parametrize("heartbeat", [2 ** 63 - 1, 1e308, float("inf")], ids=["int64-max", "1e308", "inf"])
def test_a_claim_whose_heartbeat_never_ages_does_not_stall_a_resumed_search(crafter, layout, heartbeat):
    # No live run beats a heartbeat in the far future: such a claim is
    # damage, and waiting for its result would never end.
    columns_to_attack(layout, "claims")
    problems = crafter.problems([
        DAMAGED_BEST + (layout["best_id"],),
        ("claims", "host", "another-host", None),
        ("claims", "heartbeat", heartbeat, None),
    ])
    assert problems == []


# Pickles that the landed release's journals could hold, crafted.


class Planted:
    """Pickles as a call that makes a file when an unpickler loads it."""

    def __init__(self, call, path):
        self.call, self.path = call, path

    def __reduce__(self):
        if self.call == "system":
            return (os.system, ("touch %s" % shlex.quote(self.path),))
        return (open, (self.path, "w"))


def planted_path():
    return os.path.join(os.environ["PLANTED_DIR"], "planted-by-a-pickle")


def os_system_call():
    return pickle.dumps(Planted("system", planted_path()), protocol=4)


def os_system_call_protocol_0():
    return pickle.dumps(Planted("system", planted_path()), protocol=0)


def open_call():
    return pickle.dumps(Planted("open", planted_path()), protocol=2)


def tuple_dag(levels):
    """A tuple that shares its parts: 2**levels nodes when walked, from a few hundred bytes."""
    value = (0,)
    for _ in range(levels):
        value = (value, value)
    return pickle.dumps(value, protocol=4)


def tuple_dag_80():
    return tuple_dag(80)  # deeper than any value may be


def tuple_dag_20():
    return tuple_dag(20)  # shallow, but a million nodes


def list_containing_itself():
    value = []
    value.append(value)
    return pickle.dumps(value, protocol=4)


def dict_containing_itself():
    value = {}
    value["self"] = value
    return pickle.dumps(value, protocol=4)


def shared_then_grown():
    """A list put in a tuple and then appended to, by hand: a cycle through the memo."""
    # EMPTY_LIST, MEMOIZE (0), TUPLE1 (the list inside a tuple), MEMOIZE (1), BINGET 0 (the
    # list), BINGET 1 (the tuple), APPEND: the list would contain the tuple that contains it.
    return b"\x80\x04]\x94\x85\x94h\x00h\x01a."


def numpy_scalar_pickle():
    return pickle.dumps(numpy.float64(1), protocol=4)


def numpy_void_pickle():
    return pickle.dumps(numpy.zeros(1, dtype=[("a", "O")])[0], protocol=4)


def needs_numpy(metric, tag):
    return pytest.param((metric, tag), marks=pytest.mark.skipif(numpy is None, reason="numpy is not installed"))


PLAIN = pickle.dumps((1, "a", [2.5, None]), protocol=4)

# (metric, tag): none of them a metric a search may take. A callable makes
# its value when the case runs.
UNREADABLE_PAIRS = [
    ("1e999999999", "fraction"),
    ("9" * 100_000, "int"),
    ("9" * 4301, "int"),
    ("1" * 4301 + "/3", "fraction"),
    ("1/0", "fraction"),
    ("1e5/3", "fraction"),
    ("1e99999", "float"),
    ("0x10", "float"),
    ("1e9999999999999999999", "decimal"),
    ("--1", "decimal"),
    (2, "bool"),
    ("1", "bool"),
    (-1, "str"),
    (b"text", "str"),
    (1.5, "int"),
    (2 ** 63 - 1, "repr"),
    ("-1", "repr"),
    (-1, "DATA"),
    (-1, "pickle"),
    ("text, not bytes", "pickle"),
    (b"", "pickle"),
    (os_system_call, "pickle"),
    (os_system_call_protocol_0, "pickle"),
    (open_call, "pickle"),
    needs_numpy(numpy_scalar_pickle, "pickle"),
    needs_numpy(numpy_void_pickle, "pickle"),
    (tuple_dag_80, "pickle"),
    (tuple_dag_20, "pickle"),
    (list_containing_itself, "pickle"),
    (dict_containing_itself, "pickle"),
    (shared_then_grown, "pickle"),
    (PLAIN[:-3], "pickle"),
    (PLAIN[:len(PLAIN) // 2], "pickle"),
    # LONG4 and BINBYTES8 whose lengths claim far more than the pickle holds.
    (b"\x80\x04\x8b\xff\xff\xff\x7f" + b"\x00" * 8, "pickle"),
    (b"\x80\x04\x8e" + (2 ** 62).to_bytes(8, "little") + b"x.", "pickle"),
    # Data that is wrong: JSON numbers, objects, nesting, kinds, hexadecimal.
    ("1", "data"),
    ("[1]", "data"),
    ('["i",1]', "data"),
    ('{"a":["n"]}', "data"),
    ('["m",["s","a"]]', "data"),
    ('["m",["l"],["n"]]', "data"),
    ("[" * 100_000, "data"),
    ("[" * 30_000, "data"),
    ("[" * 20_000 + "]" * 20_000, "data"),
    ('["t",' * 70 + '["n"]' + "]" * 70, "data"),
    ('[["i","1"]]', "data"),
    ('["zz","1"]', "data"),
    ('["np","O","00"]', "data"),
    ('["np","d","00"]', "data"),
    ('["np","d","zzzzzzzzzzzzzzzz"]', "data"),
    ('["i","xyz"]', "data"),
    ('["i","0x1f"]', "data"),
    ('["i",""]', "data"),
    ('["i","1_0"]', "data"),
    ('["f","3ff0"]', "data"),
    ('["q","1","0"]', "data"),
    ('["q","1","-1"]', "data"),
    ('["q","%s","1"]' % ("f" * 40_000), "data"),
    ('["i","%s"]' % ("f" * 70_000), "data"),
    ('["b","2"]', "data"),
    ('["s"]', "data"),
    ('["n","x"]', "data"),
    ('"text"', "data"),
    ("null", "data"),
    ("true", "data"),
    ("[]", "data"),
    ("", "data"),
    ("not json", "data"),
    (b'["n"]', "data"),
]


def pair_id(pair):
    if hasattr(pair, "values"):
        (pair,) = pair.values
    metric, tag = pair
    if callable(metric):
        return "%s-%s" % (tag, metric.__name__)
    return "%s-%s" % (tag, value_name(metric))


@pytest.fixture
def planted(tmp_path, monkeypatch):
    """Where a crafted pickle's code would make its file, and the check that it never does."""
    folder = tmp_path / "planted"
    folder.mkdir()
    monkeypatch.setenv("PLANTED_DIR", str(folder))
    monkeypatch.chdir(folder)
    yield folder
    assert sorted(os.listdir(str(folder))) == []


@pytest.mark.parametrize("pair", UNREADABLE_PAIRS, ids=[pair_id(pair) for pair in UNREADABLE_PAIRS])
def test_a_metric_that_cannot_be_read_is_measured_again(crafter, layout, planted, pair):
    metric, tag = pair
    if callable(metric):
        metric = metric()
    problems = []
    # The best resolution's row alone, under a search that ended; then every row, under a
    # search that was killed.
    for row, killed in ((layout["best_id"], False), (None, True)):
        attacks = [("evaluations", "metric", metric, row), ("evaluations", "metric_type", tag, row)]
        problems += crafter.problems(attacks, killed=killed)
    assert problems == []


# Values that read back (they are valid data) but that no search of ``peak``
# makes: show must still show them. The resumed search is not compared: such
# a metric is one, and a Decimal NaN rightly stops the iterator's comparisons.
ODD_BUT_READABLE = [
    ('["d","sNaN"]', "data"),
    ("NaN", "decimal"),
    ("1e999999999", "decimal"),
    ('["q","%x","3"]' % 10 ** 5000, "data"),
    ('["i","%s"]' % ("f" * 20_000), "data"),
    ('["s","\\ud800 and \\udce9"]', "data"),
    ('["m",["t",["i","1"],["s","a"]],["l",["n"]]]', "data"),
    # An int of 60,000 digits in the text of protocol 0: beyond the interpreter's digit
    # limit where it has one (unreadable then), a valid int where it has none.
    (b"L" + b"9" * 60000 + b"L\n.", "pickle"),
    ('["t",["f","7ff8000000000001"],["b","1"]]', "data"),
    ("-0.0", "float"),
    ("nan", "float"),
    (None, "none"),
    (UNREADABLE, "str"),
    needs_numpy('["np","D","%s"]' % ("00" * 8 + "000000000000f03f"), "data"),
    needs_numpy('["np","e","007c"]', "data"),
    needs_numpy('["np","?","02"]', "data"),
]


@pytest.mark.parametrize("pair", ODD_BUT_READABLE, ids=[pair_id(pair) for pair in ODD_BUT_READABLE])
def test_show_shows_any_value_the_journal_reads(crafter, layout, pair):
    metric, tag = pair
    problems = []
    for row, killed in ((layout["best_id"], False), (layout["best_id"], True), (None, True)):
        attacks = [("evaluations", "metric", metric, row), ("evaluations", "metric_type", tag, row)]
        problems += crafter.problems(attacks, resumable=False, killed=killed)
    assert problems == []


def test_random_damage(crafter, layout, planted):
    """Seeded: one to three columns of one row or of all, each with a hostile value or a metric
    pair that cannot be read. (Text that is not UTF-8 has its own test above.)"""
    rng = random.Random(933619)
    small = [value for _name, value, one_row in GENERIC if not one_row]
    pairs = []
    for pair in UNREADABLE_PAIRS:
        if hasattr(pair, "values"):
            if numpy is None:
                continue
            (pair,) = pair.values
        pairs.append(pair)
    columns = [(table, column) for table, names in layout["columns"].items() for column in names]
    problems = []
    for _case in range(150):
        attacks = []
        for _attack in range(rng.randint(1, 3)):
            table, column = rng.choice(columns)
            row = rng.choice(layout["ids"]) if table == "evaluations" and rng.random() < 0.5 else None
            if column == "id":
                if row is None:
                    continue
                # Never the same id twice: the rowid is unique.
                value = rng.choice([-row, -(2 ** 63) + row])
            elif column == "metric" or (column == "metric_type" and rng.random() < 0.5):
                # The metric only with its tag, so that every row ends with a pair that cannot
                # be read (a generic float under a pair's tag "float" would be a measurement).
                metric, tag = rng.choice(pairs)
                attacks.append((table, "metric", metric() if callable(metric) else metric, row))
                column, value = "metric_type", tag
            else:
                value = rng.choice(small)
            attacks.append((table, column, value, row))
        if attacks:
            problems += crafter.problems(attacks, killed=rng.random() < 0.2)
    assert problems == []


@pytest.mark.parametrize("table", ["searches", "evaluations", "command_outputs"])
def test_a_journal_whose_ids_are_used_up_fails_with_the_real_cause(tmp_path, pristine, layout, table):
    # AUTOINCREMENT never reuses an id: after the largest one no row can be
    # added, and SQLite ends the transaction itself ("database or disk is
    # full", as on a full disk). That cause must reach the user.
    path = str(tmp_path / "journal.sqlite")
    pathlib.Path(path).write_bytes(pristine)
    last = [row_id for row_id in layout["ids"] if row_id != layout["best_id"]][-1]
    overwrite(path, table, "id", 2 ** 63 - 1, last if table == "evaluations" else None)
    # The best resolution's metric unreadable: the search must evaluate it, and write.
    overwrite(path, "evaluations", "metric_type", "damaged", layout["best_id"])
    with pytest.raises(Exception) as caught:
        if table == "command_outputs":
            store = OutputStore(path)
            try:
                store.add(KEY, CommandOutput(resolution=151, arguments=["x"], started=1.0, finished=2.0,
                                             returncode=0, timed_out=False, stdout="", stderr=""))
            finally:
                store.close()
        else:
            run_search(peak, LOW, HIGH, journal=path, key=KEY)
    assert "database or disk is full" in str(caught.value)


# The landed release's journals.


def legacy_objectives():
    pytest.importorskip("numpy")  # its objectives and the pickles it made are numpy's
    spec = importlib.util.spec_from_file_location("legacy_objectives", str(LEGACY / "legacy_objectives.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture
def landed(tmp_path):
    """Copies of the landed release's journals; the committed files are never opened."""
    before = sorted(os.listdir(str(LEGACY)))
    copies = {}
    for name in ("landed_python.sqlite", "landed_cli.sqlite"):
        copies[name] = str(tmp_path / name)
        shutil.copyfile(str(LEGACY / name), copies[name])
    yield copies
    assert sorted(os.listdir(str(LEGACY))) == before  # no -wal or -shm beside the originals


@pytest.mark.parametrize("name", ["landed_python.sqlite", "landed_cli.sqlite"])
def test_a_landed_journal_is_upgraded_when_opened_for_writing(landed, name):
    path = landed[name]
    assert user_version(path) == 0
    # Every row as it was, in the columns the landed release had (today's may add some).
    kept = {table: (columns_of(path, table), rows_of(path, table)) for table in _tables(path)
            if table in ("evaluations", "searches", "command_outputs")}
    Journal(path).close()
    assert user_version(path) == SCHEMA_VERSION
    for table, (columns, rows) in kept.items():
        assert rows_of(path, table, columns) == rows, table
    if name == "landed_cli.sqlite":
        assert len(kept["command_outputs"][1]) == 11
        stored = OutputStore(path, read_only=True)
        try:
            assert len(stored.outputs("legacy-cli")) == 11
        finally:
            stored.close()
    # What it upgraded to is the layout of today, which every later open accepts.
    with Journal(path, read_only=True) as journal:
        assert journal.keys()
    Journal(path).close()
    assert user_version(path) == SCHEMA_VERSION


def columns_of(path, table):
    connection = sqlite3.connect(pathlib.Path(path).as_uri() + "?mode=ro", uri=True)
    try:
        return [row[1] for row in connection.execute("PRAGMA table_info(%s)" % table)]
    finally:
        connection.close()


def _tables(path):
    connection = sqlite3.connect(pathlib.Path(path).as_uri() + "?mode=ro", uri=True)
    try:
        return {row[0] for row in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    finally:
        connection.close()


@pytest.mark.parametrize("key, measured_again", [
    ("floats", False), ("big_ints", False), ("fractions", False), ("tuples", False),
    # Its numpy pickles read as unreadable now.
    ("numpy_floats", True),
])
def test_a_landed_search_resumes(landed, key, measured_again):
    objectives = legacy_objectives()
    assert key in objectives.COMPLETE
    objective = getattr(objectives, key)
    calls = []

    def counted(resolution):
        calls.append(resolution)
        return objective(resolution)

    fresh = run_search(objective, objectives.LOW, objectives.HIGH)
    result = run_search(counted, objectives.LOW, objectives.HIGH, journal=landed["landed_python.sqlite"], key=key)
    assert (result.best_resolution, result.best_metric, result.proposals) == (
        fresh.best_resolution, fresh.best_metric, fresh.proposals)
    assert type(result.best_metric) is type(fresh.best_metric)
    assert len(calls) == len(set(calls))
    if measured_again:
        assert (result.evaluated, result.reused) == (len(fresh.proposals), 0)
    else:
        assert (result.evaluated, result.reused, calls) == (0, len(fresh.proposals), [])


def test_the_complete_landed_searches_are_those_tested():
    assert set(legacy_objectives().COMPLETE) == {"floats", "big_ints", "fractions", "tuples", "numpy_floats"}


def test_the_interrupted_landed_search_evaluates_only_what_is_missing(landed):
    objectives = legacy_objectives()
    path = landed["landed_python.sqlite"]
    with Journal(path, read_only=True) as journal:
        done = {record.resolution for record in journal.records("interrupted")}
    assert len(done) == 4
    calls = []

    def counted(resolution):
        calls.append(resolution)
        return objectives.floats(resolution)

    fresh = run_search(objectives.floats, objectives.LOW, objectives.HIGH)
    result = run_search(counted, objectives.LOW, objectives.HIGH, journal=path, key="interrupted")
    assert sorted(calls) == sorted(set(fresh.proposals) - done)
    assert len(calls) == 2
    assert (result.best_resolution, result.best_metric, result.proposals) == (
        fresh.best_resolution, fresh.best_metric, fresh.proposals)
    assert (result.evaluated, result.reused) == (2, 4)


# The metrics make.py journaled under "kinds", by resolution.
KINDS = {
    1: None, 2: True, 3: 7, 4: -(2 ** 63), 5: 2 ** 63, 6: 10 ** 40 + 1, 7: 0.1, 8: -0.0,
    9: float("inf"), 10: float("-inf"), 11: float("nan"), 12: "text", 13: Fraction(-10 ** 30, 7),
    14: Decimal("0.10"), 15: Decimal("NaN"), 16: (1, "a"), 17: [2.5, None], 18: {"loss": 0.25},
    19: b"raw",
}
NUMPY_KINDS = (20, 21, 22)  # numpy.float64, numpy.int32, numpy.bool_: pickles that name numpy
LOCK = 23


def test_the_landed_records_of_every_kind_read_back(landed):
    path = landed["landed_python.sqlite"]
    with Journal(path, read_only=True) as journal:
        records = {record.resolution: record for record in journal.records("kinds")}
        measured = journal.measured("kinds")
    assert sorted(records) == sorted(list(KINDS) + list(NUMPY_KINDS) + [LOCK, 99])
    for resolution, expected in KINDS.items():
        record = records[resolution]
        assert (record.status, record.readable) == ("ok", True), resolution
        assert same(record.metric, expected), (resolution, record.metric, expected)
    for resolution in NUMPY_KINDS:
        assert (records[resolution].metric, records[resolution].readable) == (UNREADABLE, False)
    lock = records[LOCK]
    assert lock.metric.startswith("<unlocked _thread.lock object at 0x") and lock.readable
    failed = records[99]
    assert (failed.status, failed.metric, failed.error) == ("failed", None, "ValueError: boom")
    # Only what can be restored is a measurement a search takes.
    assert sorted(measured) == sorted(KINDS)
    for resolution, expected in KINDS.items():
        assert same(measured[resolution].metric, expected)


def test_reading_a_landed_journal_changes_nothing(landed, capsys):
    path = landed["landed_python.sqlite"]
    before = pathlib.Path(path).read_bytes()
    with Journal(path, read_only=True) as journal:
        keys = journal.keys()
        for key in keys:
            journal.records(key)
            journal.searches(key)
    assert keys == ["big_ints", "floats", "fractions", "interrupted", "kinds", "numpy_floats", "tuples"]
    for key in keys:
        assert cli.main(["show", "--journal", path, "--key", key]) == 0
        assert capsys.readouterr().out.startswith("key: %s\n" % key)
    assert cli.main(["show", "--journal", path, "--key", "kinds", "--json"]) == 0
    document = json.loads(capsys.readouterr().out, parse_constant=refuse_constant)
    assert [entry["metric"] for entry in document["evaluations"]][19:22] == [UNREADABLE] * 3
    assert pathlib.Path(path).read_bytes() == before
    assert user_version(path) == 0


# Layout and version.


def real_journal(path, version=None, extra=()):
    """A journal as this release makes it, then in rollback-journal mode and with ``extra``
    statements and ``version`` applied, so that its bytes are all in the file."""
    run_search(peak, LOW, HIGH, journal=str(path), key=KEY)
    without_wal(path)
    connection = sqlite3.connect(str(path), isolation_level=None)
    for statement in extra:
        connection.execute(statement)
    if version is not None:
        connection.execute("PRAGMA user_version = %d" % version)
    connection.close()
    assert companions(path) == []


def opened(kind, path, read_only):
    if kind == "search":
        calls = []
        try:
            run_search(lambda r: calls.append(r) or peak(r), LOW, HIGH, journal=path, key=KEY)
        finally:
            assert calls == []  # refused before anything ran
        return
    store = (Journal if kind == "journal" else OutputStore)(path, read_only=read_only)
    store.close()


OPENS = [("journal", False), ("journal", True), ("outputs", False), ("outputs", True), ("search", False)]


@pytest.mark.parametrize("version, extra", [
    (SCHEMA_VERSION + 1, ()),
    (99, ()),
    # A newer release may well have tables of its own: still "too new", not "foreign".
    (SCHEMA_VERSION + 1, ("CREATE TABLE search_notes (id INTEGER PRIMARY KEY, note TEXT)",)),
], ids=["next-version", "version-99", "next-version-with-a-new-table"])
def test_a_journal_of_a_newer_layout_is_refused_unchanged(tmp_path, version, extra):
    path = tmp_path / "newer.sqlite"
    real_journal(path, version, extra)
    before = path.read_bytes()
    message = ("%s is a journal of layout version %d, made by a newer release of resolution-search;"
               " this release reads versions up to %d: install the newer release to use it"
               % (path, version, SCHEMA_VERSION))
    for kind, read_only in OPENS:
        with pytest.raises(JournalTooNew) as caught:
            opened(kind, str(path), read_only)
        assert str(caught.value) == message, (kind, read_only)
        assert path.read_bytes() == before, (kind, read_only)
        assert companions(path) == [], (kind, read_only)
    assert sorted(os.listdir(str(tmp_path))) == ["newer.sqlite"]


def text_file(path):
    path.write_bytes(b"resolution,metric\n150,0.91\n")


def random_file(path):
    path.write_bytes(bytes(random.Random(7).randrange(256) for _ in range(8192)))


def sqlite_file(statements, version=None):
    def make(path):
        connection = sqlite3.connect(str(path), isolation_level=None)
        connection.execute("PRAGMA journal_mode = DELETE").fetchall()
        for statement in statements:
            connection.execute(statement)
        if version is not None:
            connection.execute("PRAGMA user_version = %d" % version)
        connection.close()
    return make


def journal_with(statements, version=None):
    def make(path):
        real_journal(path, version, statements)
    return make


def cut_short(path):
    real_journal(path)
    path.write_bytes(path.read_bytes()[:100])


FOREIGN = [
    ("text", text_file, "file is not a database"),
    ("random-bytes", random_file, "file is not a database"),
    ("another-application", sqlite_file([
        "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT)", "INSERT INTO users VALUES (1, 'ada')"]),
     "it holds the table 'users', which resolution-search does not make"),
    ("evaluations-of-other-columns", sqlite_file([
        "CREATE TABLE evaluations (id INTEGER PRIMARY KEY, model TEXT, accuracy REAL)",
        "INSERT INTO evaluations VALUES (1, 'resnet', 0.9)"]),
     "it holds the table 'evaluations', which resolution-search does not make"),
    ("our-tables-and-a-trigger", journal_with([
        "CREATE TRIGGER audit AFTER INSERT ON evaluations BEGIN SELECT 1; END"]),
     "it holds the trigger 'audit', which resolution-search does not make"),
    ("our-tables-and-a-view", journal_with(["CREATE VIEW latest AS SELECT * FROM evaluations"]),
     "it holds the view 'latest', which resolution-search does not make"),
    ("our-tables-and-an-index", journal_with(["CREATE INDEX by_metric ON evaluations (metric)"]),
     "it holds the index 'by_metric', which resolution-search does not make"),
    ("our-tables-and-a-table", journal_with(["CREATE TABLE notes (text TEXT)"]),
     "it holds the table 'notes', which resolution-search does not make"),
    ("user-version--1", journal_with([], -1), "its version is -1"),
    ("empty-user-version--1", sqlite_file([], -1), "its version is -1"),
]


@pytest.mark.parametrize("make, reason", [entry[1:] for entry in FOREIGN], ids=[entry[0] for entry in FOREIGN])
def test_a_file_that_is_no_journal_is_refused_unchanged(tmp_path, make, reason):
    path = tmp_path / "foreign"
    make(path)
    assert companions(path) == []
    before = path.read_bytes()
    for kind, read_only in OPENS:
        with pytest.raises(NotAJournal) as caught:
            opened(kind, str(path), read_only)
        prefix = "%s is not a journal of resolution-search: " % path
        if reason is None:
            assert str(caught.value).startswith(prefix), (kind, read_only)
        else:
            assert str(caught.value) == prefix + reason, (kind, read_only)
        assert path.read_bytes() == before, (kind, read_only)
        assert sorted(os.listdir(str(tmp_path))) == ["foreign"], (kind, read_only)


def rewritten_schema(table, old, new):
    """A journal whose stored SQL of ``table`` has the bytes ``old`` replaced by ``new``."""
    def make(path):
        real_journal(path)
        connection = crafting(str(path))
        try:
            (schema,) = connection.execute("SELECT CAST(sql AS BLOB) FROM sqlite_master WHERE name = ?",
                                           (table,)).fetchone()
            assert old in schema
            connection.execute("PRAGMA writable_schema = ON")
            connection.execute("UPDATE sqlite_master SET sql = CAST(? AS TEXT) WHERE name = ?",
                               (schema.replace(old, new), table))
        finally:
            connection.close()
    return make


DAMAGED = [
    ("schema-not-utf8", rewritten_schema("evaluations", b"key TEXT NOT NULL", b"key TEXT NOT NULL /* caf\xe9 */"),
     "the SQL of its table 'evaluations' is not readable as UTF-8"),
    ("a-table-of-another-layout", rewritten_schema("evaluations", b"seconds REAL", b"seconds TEXT"),
     "its table 'evaluations' does not have the layout of version %d" % SCHEMA_VERSION),
    ("an-index-of-another-layout", rewritten_schema("searches_by_key", b"(key)", b"(key, started)"),
     "its index 'searches_by_key' does not have the layout of version %d" % SCHEMA_VERSION),
    ("cut-short", cut_short, "SQLite's integrity check fails: database disk image is malformed"),
]


@pytest.mark.parametrize("make, reason", [entry[1:] for entry in DAMAGED], ids=[entry[0] for entry in DAMAGED])
def test_a_damaged_journal_says_so_and_which_check_failed(tmp_path, make, reason):
    path = tmp_path / "damaged"
    make(path)
    before = path.read_bytes()
    for kind, read_only in OPENS:
        with pytest.raises(JournalDamaged) as caught:
            opened(kind, str(path), read_only)
        assert str(caught.value) == "%s is a damaged journal of resolution-search: %s" % (path, reason), \
            (kind, read_only)
        # Still what a caller that refuses a file that is no journal catches.
        assert isinstance(caught.value, NotAJournal)
        assert path.read_bytes() == before, (kind, read_only)
        assert sorted(os.listdir(str(tmp_path))) == ["damaged"], (kind, read_only)


def test_show_refuses_a_foreign_file_with_a_usage_error(tmp_path, capsys):
    path = tmp_path / "foreign"
    sqlite_file(["CREATE TABLE users (id INTEGER PRIMARY KEY)"])(path)
    before = path.read_bytes()
    with pytest.raises(SystemExit) as caught:
        cli.main(["show", "--journal", str(path)])
    assert caught.value.code == 2
    assert capsys.readouterr().err.endswith(
        "resolution-search show: error: %s is not a journal of resolution-search: it holds the table"
        " 'users', which resolution-search does not make\n" % path)
    assert path.read_bytes() == before
    assert sorted(os.listdir(str(tmp_path))) == ["foreign"]


def test_an_empty_file_is_made_a_journal_only_when_opened_for_writing(tmp_path):
    path = tmp_path / "empty.sqlite"
    path.write_bytes(b"")
    with pytest.raises(NotAJournal) as caught:
        Journal(str(path), read_only=True)
    assert str(caught.value) == "%s is not a journal of resolution-search: it holds no table" % path
    assert path.read_bytes() == b"" and companions(path) == []
    result = run_search(peak, LOW, HIGH, journal=str(path), key=KEY)
    assert user_version(path) == SCHEMA_VERSION
    assert _tables(str(path)) >= {"evaluations", "searches", "command_outputs"}
    with Journal(str(path), read_only=True) as journal:
        assert [record.resolution for record in journal.records(KEY)] == result.proposals


# Sixteen first opens at once.

OPENER = textwrap.dedent(r"""
    import os, sys, time
    path, folder, index = sys.argv[1], sys.argv[2], int(sys.argv[3])
    from ovra.experimental.resolution_search.command import CommandOutput
    from ovra.experimental.resolution_search.journal import Journal
    from ovra.experimental.resolution_search.outputs import OutputStore
    open(os.path.join(folder, "ready-%d" % index), "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(folder, "go")):
        if time.monotonic() > deadline:
            sys.exit("never started")
        time.sleep(0.0005)
    name = "p%02d" % index
    # Half open the journal first, half the output store: both make the file.
    if index % 2:
        store, journal = OutputStore(path), Journal(path)
    else:
        journal, store = Journal(path), OutputStore(path)
    for resolution in range(10):
        journal.add_evaluation(name, resolution, index * 100 + resolution, status="ok", error=None,
                               started=0.0, finished=0.0, seconds=0.0, worker=name, speculative=False)
    store.add(name, CommandOutput(resolution=index, arguments=[name], started=0.0, finished=0.0,
                                  returncode=0, timed_out=False, stdout=name, stderr=""))
    journal.close()
    store.close()
""")


def test_sixteen_processes_make_one_new_journal_at_once(tmp_path):
    path = str(tmp_path / "new.sqlite")
    folder = tmp_path / "start"
    folder.mkdir()
    children = [subprocess.Popen([sys.executable, "-c", OPENER, path, str(folder), str(index)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for index in range(16)]
    try:
        deadline = time.monotonic() + 60
        while len(os.listdir(str(folder))) < 16 and time.monotonic() < deadline \
                and all(child.poll() is None for child in children):
            time.sleep(0.01)
        assert not os.path.exists(path)  # no child opened it before the start
        (folder / "go").write_text("")
        ended = [(child.wait(timeout=120),) + child.communicate() for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert [status for status, _out, _err in ended] == [0] * 16, [
        (index, err[-3000:]) for index, (status, _out, err) in enumerate(ended) if status != 0]
    assert user_version(path) == SCHEMA_VERSION
    with Journal(path, read_only=True) as journal:
        names = ["p%02d" % index for index in range(16)]
        assert journal.keys() == names
        for index, name in enumerate(names):
            assert [(record.resolution, record.metric) for record in journal.records(name)] == [
                (resolution, index * 100 + resolution) for resolution in range(10)]
    store = OutputStore(path, read_only=True)
    try:
        assert sorted((stored.key, stored.output.resolution) for stored in store.outputs()) == [
            ("p%02d" % index, index) for index in range(16)]
    finally:
        store.close()


# Numbers beyond 64 bits.

BEYOND = 2 ** 64


def far_peak(resolution):
    return -(resolution - (BEYOND + 1234)) ** 2


def long_peak(resolution):
    # 5,001 digits: beyond any SQLite number and the interpreter's limit on an int's text.
    return 10 ** 5000 - (resolution - 150) ** 2


@pytest.mark.parametrize("objective, low, high, best_text", [
    (far_peak, BEYOND, BEYOND + 3000, None),
    (long_peak, LOW, HIGH, "9" * 5000),
], ids=["bounds-beyond-64-bits", "metric-of-5000-digits"])
def test_numbers_beyond_64_bits_are_journaled_and_resumed_exactly(tmp_path, capsys, objective, low, high,
                                                                  best_text):
    path = str(tmp_path / "journal.sqlite")
    fresh = run_search(objective, low, high)
    first = run_search(objective, low, high, journal=path, key=KEY)
    calls = []

    def counted(resolution):
        calls.append(resolution)
        return objective(resolution)

    again = run_search(counted, low, high, journal=path, key=KEY)
    for result in (first, again):
        assert (result.best_resolution, result.best_metric, result.proposals) == (
            fresh.best_resolution, fresh.best_metric, fresh.proposals)
    assert (again.evaluated, again.reused, calls) == (0, len(fresh.proposals), [])
    with Journal(path, read_only=True) as journal:
        records = journal.records(KEY)
        (search, _again) = journal.searches(KEY)
    assert [(record.resolution, record.metric) for record in records] == [
        (resolution, objective(resolution)) for resolution in fresh.proposals]
    assert (search.min_resolution, search.max_resolution) == (low, high)
    assert (search.best_resolution, search.best_metric) == (fresh.best_resolution, fresh.best_metric)
    assert cli.main(["show", "--journal", path, "--key", KEY]) == 0
    out = capsys.readouterr().out
    expected = "best resolution: %d (metric %s)\n" % (
        fresh.best_resolution, best_text if best_text is not None else fresh.best_metric)
    assert expected in out
