"""A durable journal of evaluations and searches in one SQLite file.

Every finished evaluation is one committed transaction, so a run that dies at
any moment leaves every evaluation it had reported and nothing half written.
The file is in WAL mode with a busy timeout, so that several processes (two
searches, or a search and a reader) can share it. Each thread gets its own
connection; parameters are always bound.

Metrics are stored exactly: a ``bool``, ``int``, ``float`` or ``str`` as an
SQLite value (an integer beyond 64 bits, a NaN, an infinity or a negative
zero as text), a ``Fraction`` or ``Decimal`` as its exact text, anything else
pickled. Each value carries its type tag, so it comes back equal and of the
same type. A journal may come from elsewhere, and loading a pickle can run
whatever the pickle names, so a pickle is loaded back only when it is made of
plain data, numbers and numpy's scalars; any other pickled metric, and one
that cannot be read back, reads as a text that says so, and is measured again
rather than taken from the journal.
"""

from __future__ import annotations

import io
import json
import math
import os
import pickle
import sqlite3
import threading
import time
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction
from types import TracebackType
from typing import Any, Dict, List, Optional, Sequence, Tuple, Type, Union

__all__ = ["Journal", "JournalRecord", "SearchRecord"]

PathLike = Union[str, "os.PathLike[str]"]

BUSY_TIMEOUT = 30.0

_INT64_MIN = -(2 ** 63)
_INT64_MAX = 2 ** 63 - 1

_SCHEMA = """
CREATE TABLE IF NOT EXISTS searches (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT NOT NULL,
    min_resolution, min_resolution_type TEXT NOT NULL,
    max_resolution, max_resolution_type TEXT NOT NULL,
    tol, tol_type TEXT NOT NULL,
    started REAL NOT NULL,
    finished REAL,
    status TEXT NOT NULL,
    best_resolution,
    best_metric, best_metric_type TEXT,
    interval_a REAL,
    interval_b REAL,
    proposals TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS evaluations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT NOT NULL,
    resolution NOT NULL,
    metric, metric_type TEXT,
    status TEXT NOT NULL,
    error TEXT,
    started REAL NOT NULL,
    finished REAL NOT NULL,
    seconds REAL NOT NULL,
    worker TEXT NOT NULL,
    speculative INTEGER NOT NULL,
    search INTEGER REFERENCES searches(id)
);
CREATE INDEX IF NOT EXISTS evaluations_by_key ON evaluations(key, resolution);
CREATE INDEX IF NOT EXISTS searches_by_key ON searches(key);
"""


def encode_value(value: Any) -> Tuple[Any, str]:
    """The SQLite value and the type tag that store ``value`` exactly."""
    kind = type(value)
    if value is None:
        return None, "none"
    if kind is bool:
        return int(value), "bool"
    if kind is int:
        return (value if _INT64_MIN <= value <= _INT64_MAX else str(value)), "int"
    if kind is float:
        # SQLite turns a NaN into NULL and may not keep the sign of a zero.
        if math.isfinite(value) and not (value == 0.0 and math.copysign(1.0, value) < 0.0):
            return value, "float"
        return repr(value), "float"
    if kind is str:
        return value, "str"
    if kind is Fraction:
        return str(value), "fraction"
    if kind is Decimal:
        return str(value), "decimal"
    try:
        return sqlite3.Binary(pickle.dumps(value, protocol=4)), "pickle"
    except Exception:
        # Kept for reading only: a value that cannot be restored is never
        # taken as a measurement by a later search.
        return repr(value), "repr"


class NotLoaded(ValueError):
    """A pickled value in the journal that is not loaded: it names a class that is not allowed,
    or it cannot be read."""


class _MetricUnpickler(pickle.Unpickler):
    """Loads containers and numbers only: the standard library's number types
    and numpy's scalars. A pickle that names anything else is refused before
    any of it runs."""

    _ALLOWED = {
        ("builtins", "complex"), ("builtins", "int"), ("builtins", "float"),
        ("builtins", "bool"), ("builtins", "str"), ("builtins", "bytes"),
        ("builtins", "set"), ("builtins", "frozenset"),
        ("fractions", "Fraction"), ("decimal", "Decimal"),
        ("numpy", "dtype"), ("numpy.core.multiarray", "scalar"),
        ("numpy._core.multiarray", "scalar"),
    }

    def find_class(self, module: str, name: str) -> Any:
        if (module, name) in self._ALLOWED:
            return super().find_class(module, name)
        raise NotLoaded("<not loaded: a pickled %s.%s>" % (module, name))


def _load_pickle(value: bytes) -> Any:
    try:
        return _MetricUnpickler(io.BytesIO(value)).load()
    except NotLoaded:
        raise
    except Exception as error:
        # Damaged, or written where other versions of its types were
        # installed (numpy 2 names modules that numpy 1 has not).
        raise NotLoaded("<not loaded: an unreadable pickle (%s: %s)>"
                        % (type(error).__name__, error)) from None


def _readable(value: Any, tag: Optional[str]) -> Any:
    """The value for reading: a refused pickle reads as the text that says so."""
    try:
        return decode_value(value, tag)
    except NotLoaded as refused:
        return str(refused)


def decode_value(value: Any, tag: Optional[str]) -> Any:
    """The object that :func:`encode_value` stored as ``value`` with ``tag``."""
    if tag is None or tag == "none":
        return None
    if tag == "bool":
        return bool(value)
    if tag == "int":
        return int(value)
    if tag == "float":
        return float(value)
    if tag == "fraction":
        return Fraction(value)
    if tag == "decimal":
        return Decimal(value)
    if tag == "pickle":
        return _load_pickle(bytes(value))
    if tag in ("str", "repr"):
        return str(value)
    raise ValueError("unknown value type in the journal: %r" % (tag,))


def _encode_resolution(resolution: int) -> Union[int, str]:
    return resolution if _INT64_MIN <= resolution <= _INT64_MAX else str(resolution)


@dataclass(frozen=True)
class JournalRecord:
    """One finished evaluation, as committed."""

    order: int
    key: str
    resolution: int
    metric: Any
    status: str
    error: Optional[str]
    started: float
    finished: float
    seconds: float
    worker: str
    speculative: bool


@dataclass(frozen=True)
class SearchRecord:
    """One search run over a journal."""

    key: str
    min_resolution: Any
    max_resolution: Any
    tol: Any
    started: float
    finished: Optional[float]
    status: str
    best_resolution: Optional[int]
    best_metric: Any
    interval: Optional[Tuple[float, float]]
    proposals: List[int]


def check_journal_path(path: PathLike) -> str:
    """The path as a string; ``ValueError`` when no database can be made there."""
    text = os.fspath(path)
    if not isinstance(text, str):
        raise TypeError("journal must be a str or os.PathLike[str], not %s" % type(text).__name__)
    if not text or text == ":memory:":
        # SQLite would open a database that lives only as long as its connection.
        raise ValueError("journal must name a file, not %r" % (text,))
    folder = os.path.dirname(os.path.abspath(text))
    if not os.path.isdir(folder):
        raise ValueError("journal directory does not exist: %s" % folder)
    if os.path.isdir(text):
        raise ValueError("journal path is a directory: %s" % text)
    return text


def _set_wal(connection: sqlite3.Connection) -> None:
    """Puts the file in WAL mode (it stays so). The change needs the file to itself for a moment
    and fails at once, without the busy timeout, while another process holds it: try again."""
    deadline = time.monotonic() + BUSY_TIMEOUT
    while True:
        try:
            connection.execute("PRAGMA journal_mode = WAL").fetchall()
            return
        except sqlite3.OperationalError as error:
            if "locked" not in str(error) or time.monotonic() > deadline:
                raise
        time.sleep(0.01)


class Journal:
    """An SQLite journal of evaluations and searches, shared safely between threads and processes."""

    def __init__(self, path: PathLike) -> None:
        self.path = check_journal_path(path)
        self._local = threading.local()
        self._lock = threading.Lock()
        self._connections: List[sqlite3.Connection] = []
        self._closed = False
        connection = self._connection()
        connection.execute("BEGIN IMMEDIATE")
        try:
            for statement in _SCHEMA.split(";"):
                if statement.strip():
                    connection.execute(statement)
        except BaseException:
            connection.execute("ROLLBACK")
            raise
        connection.execute("COMMIT")

    def __enter__(self) -> Journal:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return "Journal(%r)" % (self.path,)

    def _connection(self) -> sqlite3.Connection:
        connection: Optional[sqlite3.Connection] = getattr(self._local, "connection", None)
        if connection is not None:
            return connection
        with self._lock:
            if self._closed:
                raise ValueError("the journal is closed")
            # Autocommit mode: every write below opens its own immediate
            # transaction, which waits for another writer instead of failing.
            connection = sqlite3.connect(self.path, timeout=BUSY_TIMEOUT, isolation_level=None,
                                         check_same_thread=False)
            try:
                connection.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT * 1000))
                _set_wal(connection)
            except BaseException:
                connection.close()
                raise
            self._connections.append(connection)
        self._local.connection = connection
        return connection

    def _write(self, statement: str, parameters: Sequence[Any]) -> int:
        connection = self._connection()
        connection.execute("BEGIN IMMEDIATE")
        try:
            cursor = connection.execute(statement, parameters)
            row_id = cursor.lastrowid
        except BaseException:
            connection.execute("ROLLBACK")
            raise
        connection.execute("COMMIT")
        return int(row_id) if row_id is not None else 0

    def close(self) -> None:
        """Closes the connections of every thread; the journal cannot be used afterwards."""
        with self._lock:
            self._closed = True
            connections, self._connections = self._connections, []
        for connection in connections:
            connection.close()
        self._local = threading.local()

    # Reading.

    def keys(self) -> List[str]:
        """Every key that has evaluations or searches, in sorted order."""
        rows = self._connection().execute(
            "SELECT key FROM evaluations UNION SELECT key FROM searches ORDER BY key").fetchall()
        return [str(row[0]) for row in rows]

    def records(self, key: Optional[str] = None) -> List[JournalRecord]:
        """All evaluations (of ``key``, or of every key) in completion order."""
        query = ("SELECT id, key, resolution, metric, metric_type, status, error, started, finished,"
                 " seconds, worker, speculative FROM evaluations")
        rows = self._select(query, key)
        return [JournalRecord(order=int(row[0]), key=str(row[1]), resolution=int(row[2]),
                              metric=_readable(row[3], row[4]), status=str(row[5]), error=row[6],
                              started=float(row[7]), finished=float(row[8]), seconds=float(row[9]),
                              worker=str(row[10]), speculative=bool(row[11]))
                for row in rows]

    def searches(self, key: Optional[str] = None) -> List[SearchRecord]:
        """All search runs (of ``key``, or of every key), oldest first."""
        query = ("SELECT key, min_resolution, min_resolution_type, max_resolution, max_resolution_type,"
                 " tol, tol_type, started, finished, status, best_resolution, best_metric,"
                 " best_metric_type, interval_a, interval_b, proposals, id FROM searches")
        records = []
        for row in self._select(query, key):
            interval = None if row[13] is None or row[14] is None else (float(row[13]), float(row[14]))
            records.append(SearchRecord(
                key=str(row[0]), min_resolution=_readable(row[1], row[2]),
                max_resolution=_readable(row[3], row[4]), tol=_readable(row[5], row[6]),
                started=float(row[7]), finished=None if row[8] is None else float(row[8]),
                status=str(row[9]), best_resolution=None if row[10] is None else int(row[10]),
                best_metric=_readable(row[11], row[12]), interval=interval,
                proposals=[int(r) for r in json.loads(row[15])]))
        return records

    def _select(self, query: str, key: Optional[str]) -> List[Tuple[Any, ...]]:
        connection = self._connection()
        if key is None:
            return connection.execute(query + " ORDER BY id").fetchall()
        return connection.execute(query + " WHERE key = ? ORDER BY id", (key,)).fetchall()

    def measured(self, key: str, resolution: Optional[int] = None) -> Dict[int, JournalRecord]:
        """The successful evaluations of ``key`` whose metric can be restored, by resolution.

        The first one committed wins if a resolution was measured more than
        once (by two processes at the same time).
        """
        query = ("SELECT id, key, resolution, metric, metric_type, status, error, started, finished,"
                 " seconds, worker, speculative FROM evaluations"
                 " WHERE key = ? AND status = 'ok' AND metric_type != 'repr'")
        parameters: Tuple[Any, ...] = (key,)
        if resolution is not None:
            query += " AND resolution = ?"
            parameters = (key, _encode_resolution(resolution))
        rows = self._connection().execute(query + " ORDER BY id", parameters).fetchall()
        found: Dict[int, JournalRecord] = {}
        for row in rows:
            r = int(row[2])
            if r in found:
                continue
            try:
                metric = decode_value(row[3], row[4])
            except NotLoaded:
                # Not restored, so not a measurement a search can take.
                continue
            found[r] = JournalRecord(order=int(row[0]), key=str(row[1]), resolution=r,
                                     metric=metric, status=str(row[5]),
                                     error=row[6], started=float(row[7]), finished=float(row[8]),
                                     seconds=float(row[9]), worker=str(row[10]),
                                     speculative=bool(row[11]))
        return found

    # Writing.

    def add_evaluation(self, key: str, resolution: int, metric: Any, *, status: str,
                       error: Optional[str], started: float, finished: float, seconds: float,
                       worker: str, speculative: bool, search: Optional[int] = None) -> int:
        """Commits one finished evaluation and returns its ``order``."""
        if status not in ("ok", "failed"):
            raise ValueError("status must be 'ok' or 'failed', not %r" % (status,))
        value, tag = encode_value(metric) if status == "ok" else (None, None)
        return self._write(
            "INSERT INTO evaluations (key, resolution, metric, metric_type, status, error, started,"
            " finished, seconds, worker, speculative, search) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (key, _encode_resolution(resolution), value, tag, status, error, started, finished,
             seconds, worker, int(speculative), search))

    def start_search(self, key: str, min_resolution: Any, max_resolution: Any, tol: Any,
                     started: float) -> int:
        """Records a search that has started (status "running") and returns its id."""
        low, low_tag = encode_value(min_resolution)
        high, high_tag = encode_value(max_resolution)
        tolerance, tol_tag = encode_value(tol)
        return self._write(
            "INSERT INTO searches (key, min_resolution, min_resolution_type, max_resolution,"
            " max_resolution_type, tol, tol_type, started, status, proposals)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'running', '[]')",
            (key, low, low_tag, high, high_tag, tolerance, tol_tag, started))

    def update_search(self, search: int, *, status: str, proposals: Sequence[int],
                      finished: Optional[float] = None, best_resolution: Optional[int] = None,
                      best_metric: Any = None, interval: Optional[Tuple[float, float]] = None) -> None:
        """Writes the state of a search: its proposals so far, and its outcome once it has ended."""
        if status not in ("running", "done", "failed", "interrupted"):
            raise ValueError("unknown search status %r" % (status,))
        metric, metric_tag = encode_value(best_metric) if best_resolution is not None else (None, None)
        self._write(
            "UPDATE searches SET status = ?, proposals = ?, finished = ?, best_resolution = ?,"
            " best_metric = ?, best_metric_type = ?, interval_a = ?, interval_b = ? WHERE id = ?",
            (status, json.dumps([int(r) for r in proposals]), finished,
             None if best_resolution is None else _encode_resolution(best_resolution),
             metric, metric_tag, None if interval is None else interval[0],
             None if interval is None else interval[1], search))
