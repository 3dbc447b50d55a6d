"""The SQLite journal: exact values, records and searches, sharing between threads and processes."""

import math
import os
import pickle
import sqlite3
import subprocess
import sys
import textwrap
import threading
from decimal import Decimal
from fractions import Fraction

import pytest

from ovra.experimental.resolution_search.journal import Journal
from ovra.experimental.resolution_search.values import UNREADABLE, Unreadable, decode_value, encode_value
from support import same_value as same

pytestmark = [pytest.mark.python_layer]


VALUES = [
    None, True, False, 0, -7, 2 ** 63 - 1, -(2 ** 63), 2 ** 63, -(2 ** 63) - 1, 10 ** 40 + 1,
    0.1, 1e308, -0.0, float("inf"), float("-inf"), float("nan"), "text", "",
    Fraction(1, 3), Fraction(-10 ** 30, 7), Decimal("0.10"), Decimal("-0"), Decimal("NaN"),
    Decimal("1E+3"), Decimal(1) / Decimal(7), (1, "a"), [2.5, None], {"loss": 0.25},
    # Beyond the interpreter's digit limit for int texts, and beyond what a float holds.
    10 ** 5000 + 1, -(2 ** 70000), Fraction(10 ** 5000, 3), Decimal("-1.5E+999999999"),
    Decimal("sNaN12"), "caf\udce9", ((1, [2.5, {"a": (None, -0.0)}]),), {(1, "x"): [True, float("nan")]},
]


def short_id(value):
    if type(value) is int and value.bit_length() > 1000:
        return "int of %d bits" % value.bit_length()
    if type(value) is Fraction and value.numerator.bit_length() > 1000:
        return "Fraction of %d bits" % value.numerator.bit_length()
    return repr(value)


@pytest.mark.parametrize("value", VALUES, ids=short_id)
def test_values_come_back_exactly_through_sqlite(tmp_path, value):
    path = str(tmp_path / "j.db")
    with Journal(path) as journal:
        journal.add_evaluation("k", 5, value, status="ok", error=None, started=1.0, finished=2.5,
                               seconds=1.5, worker="w", speculative=False)
    # A fresh connection: the value went through the file, not a cache.
    with Journal(path) as journal:
        (record,) = journal.records("k")
        assert same(record.metric, value)
        assert same(journal.measured("k")[5].metric, value)
    raw, tag = encode_value(value)
    assert same(decode_value(raw, tag), value)


def test_numpy_scalars_come_back_exactly(tmp_path):
    numpy = pytest.importorskip("numpy")
    values = [numpy.float64(1) / 3, numpy.float32(0.1), numpy.int64(-5), numpy.bool_(True),
              numpy.longlong(-2 ** 62), numpy.uint64(2 ** 64 - 1), numpy.float16(0.5),
              numpy.complex128(1 - 2j), numpy.longdouble(1) / 3, numpy.int8(-128)]
    with Journal(tmp_path / "j.db") as journal:
        for resolution, value in enumerate(values, 1):
            journal.add_evaluation("k", resolution, value, status="ok", error=None, started=0.0,
                                   finished=0.0, seconds=0.0, worker="w", speculative=True)
        back = [record.metric for record in journal.records("k")]
    assert [type(v) for v in back] == [type(v) for v in values]
    assert back == values
    # As data, not as a pickle.
    assert {encode_value(value)[1] for value in values} == {"data"}


def test_a_value_of_another_type_is_kept_as_text_but_never_reused(tmp_path):
    with Journal(tmp_path / "j.db") as journal:
        journal.add_evaluation("k", 5, threading.Lock(), status="ok", error=None, started=0.0,
                               finished=0.0, seconds=0.0, worker="w", speculative=False)
        (record,) = journal.records("k")
        assert record.metric.startswith("<unlocked _thread.lock object")
        assert journal.measured("k") == {}


def test_records_searches_and_keys(tmp_path):
    with Journal(tmp_path / "j.db") as journal:
        search = journal.start_search("b", 1, 10 ** 20, 0.5, started=100.0)
        journal.add_evaluation("b", 10 ** 19, 0.5, status="ok", error=None, started=100.0,
                               finished=101.0, seconds=1.0, worker="host pid 1", speculative=True,
                               search=search)
        journal.add_evaluation("a", 7, None, status="failed", error="ValueError: boom", started=1.0,
                               finished=2.0, seconds=1.0, worker="w", speculative=False)
        journal.add_evaluation("b", 10 ** 19 + 1, 0.25, status="ok", error=None, started=101.0,
                               finished=102.0, seconds=1.0, worker="w", speculative=False)
        journal.update_search(search, status="done", proposals=[10 ** 19, 10 ** 19 + 1],
                              finished=103.0, best_resolution=10 ** 19, best_metric=0.5,
                              interval=(1.5, 2.5))
        assert journal.keys() == ["a", "b"]
        everything = journal.records()
        assert [(r.order, r.key, r.resolution) for r in everything] == [
            (1, "b", 10 ** 19), (2, "a", 7), (3, "b", 10 ** 19 + 1)]
        failed = journal.records("a")[0]
        assert (failed.status, failed.error, failed.metric, failed.speculative) == (
            "failed", "ValueError: boom", None, False)
        assert journal.measured("a") == {}
        assert sorted(journal.measured("b")) == [10 ** 19, 10 ** 19 + 1]
        assert list(journal.measured("b", 10 ** 19 + 1)) == [10 ** 19 + 1]
        (record,) = journal.searches("b")
        assert (record.key, record.min_resolution, record.max_resolution, record.tol) == ("b", 1, 10 ** 20, 0.5)
        assert (record.started, record.finished, record.status) == (100.0, 103.0, "done")
        assert (record.best_resolution, record.best_metric, record.interval) == (10 ** 19, 0.5, (1.5, 2.5))
        assert record.proposals == [10 ** 19, 10 ** 19 + 1]
        assert journal.searches("a") == []


def test_the_newest_of_two_measurements_of_a_resolution_is_the_one_used(tmp_path):
    # A resolution is measured again by a fresh search; later searches take that measurement.
    with Journal(tmp_path / "j.db") as journal:
        for metric in (1, 2):
            journal.add_evaluation("k", 5, metric, status="ok", error=None, started=0.0,
                                   finished=0.0, seconds=0.0, worker="w", speculative=False)
        assert journal.measured("k")[5].metric == 2
        assert journal.measured("k", after=journal.last_order()) == {}


def test_a_new_journal_is_in_wal_mode_at_the_current_layout(tmp_path):
    path = str(tmp_path / "j.db")
    Journal(path).close()
    fresh = sqlite3.connect(path)
    assert fresh.execute("PRAGMA journal_mode").fetchone() == ("wal",)
    assert fresh.execute("PRAGMA user_version").fetchone() == (3,)
    tables = {row[0] for row in fresh.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert tables == {"searches", "evaluations", "command_outputs", "claims", "sqlite_sequence"}
    fresh.close()


def test_each_thread_writes_through_its_own_connection(tmp_path):
    journal = Journal(tmp_path / "j.db")
    errors = []

    def write(thread):
        try:
            for resolution in range(20):
                journal.add_evaluation("k%d" % thread, resolution, float(resolution), status="ok",
                                       error=None, started=0.0, finished=0.0, seconds=0.0,
                                       worker="w", speculative=False)
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=write, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(journal._database._connections) == 5
    assert [len(journal.records("k%d" % n)) for n in range(4)] == [20] * 4
    orders = [record.order for record in journal.records()]
    assert orders == sorted(orders) and len(set(orders)) == 80
    journal.close()
    with pytest.raises(ValueError) as caught:
        journal.records()
    assert str(caught.value) == "the journal is closed"


def test_a_write_waits_for_another_connections_transaction(tmp_path):
    # Another process writing holds the file's write lock for a moment: the
    # journal's commit waits for it instead of failing with "database is locked".
    path = str(tmp_path / "j.db")
    journal = Journal(path)
    other = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    other.execute("BEGIN IMMEDIATE")
    other.execute("INSERT INTO evaluations (key, resolution, status, started, finished, seconds, worker,"
                  " speculative) VALUES ('other', 1, 'failed', 0, 0, 0, 'w', 0)")
    release = threading.Timer(0.3, other.execute, ("COMMIT",))
    release.start()
    try:
        journal.add_evaluation("k", 5, 1.0, status="ok", error=None, started=0.0, finished=0.0,
                               seconds=0.0, worker="w", speculative=False)
    finally:
        release.join()
        other.close()
    assert [(r.key, r.resolution) for r in journal.records()] == [("other", 1), ("k", 5)]
    journal.close()


WRITER = textwrap.dedent("""
    import sys
    from ovra.experimental.resolution_search.journal import Journal
    with Journal(sys.argv[1]) as journal:
        for resolution in range(40):
            journal.add_evaluation(sys.argv[2], resolution, resolution * 0.5, status="ok", error=None,
                                   started=0.0, finished=0.0, seconds=0.0, worker=sys.argv[2],
                                   speculative=False)
""")


def test_two_processes_share_one_journal(tmp_path):
    path = str(tmp_path / "j.db")
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, path, name]) for name in ("p", "q")]
    assert [writer.wait(timeout=60) for writer in writers] == [0, 0]
    with Journal(path) as journal:
        assert journal.keys() == ["p", "q"]
        for name in ("p", "q"):
            assert [(r.resolution, r.metric) for r in journal.records(name)] == [
                (n, n * 0.5) for n in range(40)]


@pytest.mark.parametrize("make, message", [
    (lambda tmp: tmp / "missing" / "j.db", "journal directory does not exist: {tmp}/missing"),
    (lambda tmp: tmp, "journal path is a directory: {tmp}"),
    (lambda tmp: "", "journal must name a file, not ''"),
    (lambda tmp: ":memory:", "journal must name a file, not ':memory:'"),
])
def test_a_path_where_no_journal_can_be(tmp_path, make, message):
    with pytest.raises(ValueError) as caught:
        Journal(make(tmp_path))
    assert str(caught.value) == message.format(tmp=tmp_path)


class Planted:
    """A metric whose pickle runs code of its choosing when it is loaded."""

    def __reduce__(self):
        return (os.system, ("touch planted-by-journal",))


def plant(path, metric, tag):
    """A journal holding one evaluation whose stored metric and tag are these."""
    with Journal(path) as journal:
        journal.add_evaluation("k", 5, 1.0, status="ok", error=None, started=0.0,
                               finished=0.0, seconds=0.0, worker="w", speculative=False)
    connection = sqlite3.connect(path)
    connection.execute("UPDATE evaluations SET metric = ?, metric_type = ?", (metric, tag))
    connection.commit()
    connection.close()


def test_a_value_is_stored_as_data_never_as_a_pickle(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert encode_value(Planted())[1] == "repr"
    with Journal(tmp_path / "j.db") as journal:
        journal.add_evaluation("k", 5, Planted(), status="ok", error=None, started=0.0,
                               finished=0.0, seconds=0.0, worker="w", speculative=False)
        (record,) = journal.records("k")
        assert record.metric.startswith("<test_journal.Planted object at ")
        assert journal.measured("k") == {}
    assert not os.path.exists(tmp_path / "planted-by-journal")


def numpy_pickle():
    numpy = pytest.importorskip("numpy")
    return pickle.dumps(numpy.float64(0.5), protocol=4)


class Failing:
    """Pickles as a call of a class that fails when it is loaded."""

    def __reduce__(self):
        return (Fraction, ("one third",))


PLAIN = pickle.dumps((1, "a", [2.5, None], {"loss": b"raw"}), protocol=4)


@pytest.mark.parametrize("metric", [
    pickle.dumps(Planted(), protocol=4),
    pickle.dumps(Failing(), protocol=4),
    pickle.dumps(Fraction(1, 3), protocol=4),
    pickle.dumps({1, 2}, protocol=4),
    PLAIN[:-3],
    b"\x80\x04junk",
    PLAIN.replace(b"loss", b"lost\x00", 1),
    "text, not bytes",
], ids=["code", "failing-class", "any-class", "set", "truncated", "junk", "damaged", "text"])
def test_a_pickle_of_the_landed_release_with_anything_but_plain_data_is_unreadable(tmp_path, monkeypatch,
                                                                                     metric):
    # A journal may come from elsewhere: reading it must not run what it names.
    monkeypatch.chdir(tmp_path)
    path = str(tmp_path / "j.db")
    plant(path, metric, "pickle")
    with Journal(path) as journal:
        (record,) = journal.records("k")
        assert (record.metric, record.readable) == (UNREADABLE, False)
        assert journal.measured("k") == {}
        assert journal.measured("k", 5) == {}
    assert not os.path.exists(tmp_path / "planted-by-journal")
    with pytest.raises(Unreadable):
        decode_value(metric, "pickle")


def test_a_numpy_pickle_of_the_landed_release_is_unreadable(tmp_path):
    path = str(tmp_path / "j.db")
    plant(path, numpy_pickle(), "pickle")
    with Journal(path) as journal:
        assert journal.records("k")[0].metric == UNREADABLE
        assert journal.measured("k") == {}


def test_a_pickle_of_plain_data_of_the_landed_release_is_read(tmp_path):
    path = str(tmp_path / "j.db")
    plant(path, PLAIN, "pickle")
    with Journal(path) as journal:
        (record,) = journal.records("k")
        assert record.metric == (1, "a", [2.5, None], {"loss": b"raw"}) and record.readable
        assert journal.measured("k")[5].metric == record.metric
