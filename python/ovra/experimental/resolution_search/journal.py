"""A durable journal of evaluations and searches in one SQLite file.

Every finished evaluation is one committed transaction, so a run that dies at
any moment leaves every evaluation it had reported and nothing half written.
The file (see :mod:`.database`) is in WAL mode with a busy timeout, so that
several processes (two searches, or a search and a reader) can share it.
Each thread gets its own connection; parameters are always bound.

Metrics, bounds and tolerances are stored as tagged data (see :mod:`.values`),
exactly and never as code: they come back equal and of the same type. A
journal may come from elsewhere, so every column is read as untrusted: a
value that fails a check reads as ``"unreadable"`` and its resolution is
measured again; a row whose key or resolution cannot be read is skipped.
"""

from __future__ import annotations

import functools
import json
import math
import operator
import os
import re
import sqlite3
import threading
import time
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple, Type, Union

from .database import BUSY_TIMEOUT, Database, JournalDamaged, JournalError, JournalLocked, \
    JournalReadOnly, JournalTooNew, NotAJournal, capped, check_journal_path
from .owners import Owner, is_alive, is_gone
from .values import MAX_METRIC_LINE, MAX_VALUE_BYTES, UNREADABLE, Unreadable, always_decodes, decode_value, encode_value, \
    is_restorable, read_text, readable, restorable_tags, shown, store_text

__all__ = ["Journal", "JournalRecord", "SearchRecord", "SearchRow", "ClaimHolder", "Claim", "JournalError", "NotAJournal",
           "JournalDamaged", "JournalLocked", "JournalReadOnly", "JournalTooNew", "UNREADABLE",
           "check_journal_path", "BUSY_TIMEOUT", "encode_value",
           "decode_value"]

PathLike = Union[str, "os.PathLike[str]"]

_INT64_MIN = -(2 ** 63)
_INT64_MAX = 2 ** 63 - 1

# An evaluation's outcome: measured, failed, or stopped before it finished.
EVALUATION_STATUSES = ("ok", "failed", "interrupted")

# The longest key, error text, worker name or list of proposals read back.
MAX_TEXT_BYTES = 1024 * 1024
# A resolution is a float rounded: at most 309 digits.
_RESOLUTION_TEXT = re.compile(r"-?[0-9]{1,400}\Z")


def encode_resolution(resolution: int) -> Union[int, str]:
    """A resolution as SQLite keeps it exactly: an INTEGER, or beyond 64 bits its text."""
    return resolution if _INT64_MIN <= resolution <= _INT64_MAX else str(resolution)


def decode_resolution(value: Any) -> Optional[int]:
    """The resolution that :func:`encode_resolution` stored; None for anything else."""
    if type(value) is int:
        return value
    if isinstance(value, str) and _RESOLUTION_TEXT.match(value):
        return int(value)
    return None


def _number(value: Any) -> float:
    """A stored time or duration; NaN for what is none."""
    if type(value) is float:
        return value
    if type(value) is int:
        return float(value)
    return math.nan


def _status(value: Any) -> str:
    if not isinstance(value, str) or len(value) > 40 or shown(value) != value:
        return UNREADABLE
    return value


def _proposals(value: Any) -> List[int]:
    """The stored list of proposed resolutions; empty when it cannot be read."""
    if not isinstance(value, str):
        return []
    try:
        proposals = json.loads(value, parse_int=_resolution_digits, parse_float=_no_number,
                               parse_constant=_no_number, object_pairs_hook=_no_number)
    except (ValueError, RecursionError):
        return []
    if not isinstance(proposals, list) or not all(type(item) is int for item in proposals):
        return []
    return proposals


def _resolution_digits(text: str) -> int:
    if not _RESOLUTION_TEXT.match(text):
        raise ValueError("not a resolution")
    return int(text)


def _no_number(text: Any) -> Any:
    raise ValueError("not a resolution")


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
    # False for a metric that cannot be restored (it reads as "unreadable").
    readable: bool = True
    # The repeat's seed; None for an evaluation of a search without repeats.
    seed: Optional[int] = None
    # The output line the metric was read from (at most MAX_METRIC_LINE); None where
    # none was, or in a journal of an older layout.
    metric_line: Optional[str] = None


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
    # The margin of a search ``within`` one, and its repeats (None without).
    within: Any = None
    repeats: Optional[int] = None
    # The direction searched, its step (None: every whole number) and its budgets (None: none);
    # a search of an older layout maximised over every whole number without a budget.
    direction: str = "maximize"
    step: Optional[int] = None
    max_evaluations: Optional[int] = None
    time_limit: Optional[float] = None


@dataclass(frozen=True)
class SearchRow:
    """A search as :meth:`Journal.searches_after` reads it: its row's id, and whether it is
    settled: it reads as it will. A search's row is updated only by its own run (the heartbeat
    while it runs, its outcome once, at its end), so one stored with an outcome never changes
    again. One stored "running" reads as "interrupted" once its run is dead: settled when that
    run was of this host and its process is gone; a run of another host whose heartbeat
    stopped may yet beat again."""

    id: int
    settled: bool
    record: SearchRecord


@dataclass(frozen=True)
class ClaimHolder:
    """Who holds a claim, as its row reads (untrusted: None for what cannot be read)."""

    token: Optional[str]
    host: Optional[str]
    pid: Optional[int]
    heartbeat: Optional[float]


@dataclass(frozen=True)
class Claim:
    """An evaluation claimed by a run, as its row reads (untrusted: None for what cannot be read)."""

    resolution: int
    seed: Optional[int]
    host: Optional[str]
    pid: Optional[int]
    started: float
    heartbeat: Optional[float]


# Every column capped: a crafted file may hold a gigabyte in any of them.
_SHORT = 400

_EVALUATION_COLUMNS = ", ".join([
    "id", capped("key", MAX_TEXT_BYTES), capped("resolution", _SHORT), capped("metric", MAX_VALUE_BYTES),
    capped("metric_type", _SHORT), capped("status", _SHORT), capped("error", MAX_TEXT_BYTES),
    capped("started", _SHORT), capped("finished", _SHORT), capped("seconds", _SHORT),
    capped("worker", MAX_TEXT_BYTES), capped("speculative", _SHORT)])
# A journal of layout 2 or later keeps the seed of a repeated evaluation.
_SEED_COLUMN = ", " + capped("seed", _SHORT)
_NO_SEED_COLUMN = ", NULL"
# ... and from layout 3 the line its metric was read from.
_METRIC_LINE_COLUMN = ", " + capped("metric_line", 4 * MAX_METRIC_LINE)
_NO_METRIC_LINE_COLUMN = ", NULL"

_SEARCH_COLUMNS = ", ".join([
    capped("key", MAX_TEXT_BYTES), capped("min_resolution", MAX_VALUE_BYTES),
    capped("min_resolution_type", _SHORT), capped("max_resolution", MAX_VALUE_BYTES),
    capped("max_resolution_type", _SHORT), capped("tol", MAX_VALUE_BYTES), capped("tol_type", _SHORT),
    capped("started", _SHORT), capped("finished", _SHORT), capped("status", _SHORT),
    capped("best_resolution", _SHORT), capped("best_metric", MAX_VALUE_BYTES),
    capped("best_metric_type", _SHORT), capped("interval_a", _SHORT), capped("interval_b", _SHORT),
    capped("proposals", MAX_TEXT_BYTES), "id"])
# Who ran a search; a journal of the landed release does not say.
_OWNER_COLUMNS = ", " + ", ".join([capped("host", MAX_TEXT_BYTES), capped("pid", _SHORT),
                                   capped("process_started", _SHORT), capped("heartbeat", _SHORT)])
_NO_OWNER_COLUMNS = ", NULL, NULL, NULL, NULL"
# The margin and repeats of a search, from layout 2.
_MARGIN_COLUMNS = ", " + ", ".join([capped("within", MAX_VALUE_BYTES), capped("within_type", _SHORT),
                                    capped("repeats", _SHORT)])
_NO_MARGIN_COLUMNS = ", NULL, NULL, NULL"
# The direction, step and budgets of a search, from layout 3.
_OPTION_COLUMNS = ", " + ", ".join([capped("direction", _SHORT), capped("step", _SHORT),
                                    capped("max_evaluations", _SHORT), capped("time_limit", _SHORT)])
_NO_OPTION_COLUMNS = ", NULL, NULL, NULL, NULL"


class PlainEvaluations:
    """What :meth:`Journal.plain_evaluations` found: the count of a key's evaluations, the sizes
    a table of them needs, and the rows themselves, read one at a time in the table's order."""

    # The statuses of plain evaluations, by the outcome that rows() gives them.
    STATUSES = EVALUATION_STATUSES

    def __init__(self, database: Database, key: Any, count: int, first_id: int, resolution_digits: int,
                 metric_digits: int, seconds_range: Tuple[float, float], unmeasured: bool) -> None:
        self._database = database
        self._key = key
        self.count = count
        self._first_id = first_id
        # The most characters of a resolution's text and of a metric's (its repr, over the
        # measured evaluations), and the shortest and longest duration.
        self.resolution_digits = resolution_digits
        self.metric_digits = metric_digits
        self.seconds_range = seconds_range
        # Whether some evaluation has no metric (failed or interrupted).
        self.unmeasured = unmeasured

    def first_measured(self, resolution: int) -> Optional[int]:
        """The order (from 1, in completion order) of the first measured evaluation of
        ``resolution``, if any."""
        found = self._database.select(
            "SELECT min(id) FROM evaluations WHERE key = ? AND resolution = ? AND status = 'ok'",
            (self._key, resolution))[0][0]
        return None if found is None else found - self._first_id + 1

    def first_metric_line(self) -> Optional[str]:
        """The output line the key's first metric was read from, where one was kept."""
        if self._database.version < 3:
            return None
        found = self._database.select(
            "SELECT %s FROM evaluations WHERE key = ? AND metric_line IS NOT NULL ORDER BY id LIMIT 1"
            % capped("metric_line", 4 * MAX_METRIC_LINE), (self._key,))
        return _metric_line(found[0][0]) if found else None

    def rows(self, best: Optional[int]) -> Iterator[List[Tuple[int, Optional[float], float, int, int]]]:
        """The evaluations a few thousand at a time, sorted by resolution and then order, each as
        (resolution, metric or None, seconds, order, marks). ``marks`` is 0 for an evaluation
        measured, not speculative and not of the order ``best`` (the rows a table shows without
        marks), else 1 + 2 * the index of its status in :attr:`STATUSES` + 1 if it was
        speculative. As SQLite gives them, converted there: no text is read."""
        cursor = self._database.rows(
            "SELECT resolution, CASE WHEN status = 'ok' THEN CAST(metric AS REAL) END,"
            " CAST(seconds AS REAL), id - ?,"
            " CASE WHEN status = 'ok' AND speculative = 0 AND id - ? IS NOT ? THEN 0"
            " ELSE 1 + 2 * (CASE status WHEN 'ok' THEN 0 WHEN 'failed' THEN 1 ELSE 2 END)"
            " + (speculative != 0) END"
            " FROM evaluations WHERE key = ? ORDER BY resolution, id",
            (self._first_id - 1, self._first_id - 1, best, self._key))
        return iter(functools.partial(cursor.fetchmany, 4096), [])


class Journal:
    """An SQLite journal of evaluations and searches, shared safely between threads and processes.

    ``Journal(path)`` makes the file when it is missing and upgrades one of an older release;
    ``Journal(path, read_only=True)`` only reads a journal that exists. A file that is no journal
    of this program, or one of a newer release, raises :class:`JournalError` and is left as it
    was.
    """

    def __init__(self, path: PathLike, *, read_only: bool = False) -> None:
        self._database = Database(path, read_only=read_only)
        self.path = self._database.path

    def __enter__(self) -> Journal:
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        return "Journal(%r)" % (self.path,)

    @property
    def database(self) -> Database:
        """The file's database, which the command line's output table shares."""
        return self._database

    def close(self) -> None:
        """Closes the connections of every thread; the journal cannot be used afterwards."""
        self._database.close()

    def stop_waiting(self) -> None:
        """A write that meets the journal locked by another process no longer waits for it (it
        waits as long as it takes until then): it raises :class:`JournalLocked`."""
        self._database.stop_waiting()

    # Reading.

    def _has(self, table: str) -> bool:
        return table in self._database.tables

    def keys(self) -> List[str]:
        """Every key that has evaluations or searches, in sorted order."""
        found: Set[str] = set()
        for table in ("evaluations", "searches"):
            if self._has(table):
                rows = self._database.select("SELECT DISTINCT %s FROM %s" % (capped("key", MAX_TEXT_BYTES), table))
                found.update(text for text in (read_text(row[0]) for row in rows) if text is not None)
        return sorted(found)

    def records(self, key: Optional[str] = None) -> List[JournalRecord]:
        """All evaluations (of ``key``, or of every key) in completion order. A metric that cannot
        be restored reads as ``"unreadable"`` (``readable`` is then False); a row whose key or
        resolution cannot be read is left out."""
        records = []
        for row in self._select("evaluations", self._evaluation_columns(), key):
            record = _record(row)
            if record is not None:
                records.append(record)
        return records

    def data_version(self) -> int:
        """A number that changes whenever another connection has committed to the file since this
        thread last asked (SQLite's ``data_version``): a reader polls it to read only on a change."""
        rows = self._database.select("PRAGMA data_version")
        return int(rows[0][0])

    def records_after(self, key: Optional[str], after: int, upto: Optional[int] = None) -> List[JournalRecord]:
        """The evaluations of ``key`` (None: of every key) committed after the order ``after``
        (and up to ``upto``, if given), in completion order: what a reader that has seen up to
        ``after`` reads of new. Read by the range of ids alone (NOT INDEXED): through the key's
        index SQLite would step through every evaluation of the key to find the new ones."""
        if not self._has("evaluations"):
            return []
        query, parameters = self._after("evaluations", after, upto, key)
        rows = self._database.select("SELECT %s FROM %s ORDER BY id" % (self._evaluation_columns(), query),
                                     parameters)
        return [record for record in map(_record, rows) if record is not None]

    @staticmethod
    def _after(table: str, after: int, upto: Optional[int], key: Optional[str]) -> Tuple[str, Tuple[Any, ...]]:
        """The FROM and WHERE of the rows of ``table`` after the id ``after`` (up to ``upto``;
        of ``key``), found by the range of ids."""
        query = "%s NOT INDEXED WHERE id > ?" % table
        parameters: Tuple[Any, ...] = (after,)
        if upto is not None:
            query += " AND id <= ?"
            parameters += (upto,)
        if key is not None:
            query += " AND key = ?"
            parameters += (store_text(key),)
        return query, parameters

    def newest(self) -> Dict[str, int]:
        """The id of the newest evaluation and of the newest search (0 for none), by table: what
        a reader has seen once it has read up to them."""
        found = {}
        for table in ("evaluations", "searches"):
            rows = self._database.select("SELECT max(id) FROM %s" % table) if self._has(table) else []
            found[table] = int(rows[0][0]) if rows and type(rows[0][0]) is int else 0
        return found

    def keys_after(self, evaluations: int, searches: int, upto: Optional[Dict[str, int]] = None) -> List[str]:
        """The keys of the evaluations after the id ``evaluations`` and of the searches after the
        id ``searches`` (up to the ids of ``upto``), in sorted order: the keys :meth:`keys` gives
        that a reader which has seen up to those ids may not know yet."""
        found: Set[str] = set()
        for table, after in (("evaluations", evaluations), ("searches", searches)):
            if self._has(table):
                query, parameters = self._after(table, after, None if upto is None else upto.get(table), None)
                rows = self._database.select("SELECT DISTINCT %s FROM %s" % (capped("key", MAX_TEXT_BYTES), query),
                                             parameters)
                found.update(text for text in (read_text(row[0]) for row in rows) if text is not None)
        return sorted(found)

    def has_key(self, key: str) -> bool:
        """Whether the journal holds an evaluation or a search of ``key`` (through the keys'
        indexes: one look each)."""
        for table in ("evaluations", "searches"):
            if self._has(table) and self._database.select(
                    "SELECT 1 FROM %s WHERE key = ? LIMIT 1" % table, (store_text(key),)):
                return True
        return False

    def claims(self, key: str) -> List[Claim]:
        """The evaluations of ``key`` claimed now, the oldest first: those in progress, or left by
        a run that died."""
        return self._claims(key).get(key, [])

    def claims_by_key(self) -> Dict[str, List[Claim]]:
        """The evaluations claimed now, of every key, by key, the oldest first: one read of the
        claims, which hold only the evaluations in progress (or left by runs that died)."""
        return self._claims(None)

    def _claims(self, key: Optional[str]) -> Dict[str, List[Claim]]:
        if not self._has("claims"):
            return {}
        rows = self._database.select(
            "SELECT %s FROM claims%s ORDER BY started" % (", ".join(
                capped(column, _SHORT if column not in ("host", "key") else MAX_TEXT_BYTES)
                for column in ("key", "resolution", "seed", "host", "pid", "started", "heartbeat")),
                "" if key is None else " WHERE key = ?"),
            () if key is None else (store_text(key),))
        found: Dict[str, List[Claim]] = {}
        for name, resolution, seed, host, pid, started, heartbeat in rows:
            number = decode_resolution(resolution)
            text = key if key is not None else read_text(name)
            if number is None or text is None:
                continue
            found.setdefault(text, []).append(Claim(
                resolution=number, seed=seed if type(seed) is int and seed >= 0 else None,
                host=read_text(host), pid=pid if type(pid) is int else None, started=_number(started),
                heartbeat=float(heartbeat) if type(heartbeat) in (int, float) else None))
        return found

    def plain_evaluations(self, key: str) -> Optional["PlainEvaluations"]:
        """The evaluations of ``key`` for a table read straight from SQL, when every one of them
        reads as :meth:`records` would read it without a look at its values: an INTEGER
        resolution, a status of this program's (ok, failed, interrupted), a float metric where
        it is ok, a finite duration, no seed, and ids one after another. None otherwise, and
        for a key without evaluations. A million such rows are shown in seconds, where a
        :class:`JournalRecord` each takes far longer and far more memory."""
        if not self._has("evaluations"):
            return None
        seedless = " AND seed IS NULL" if self._database.version >= 2 else ""
        plain = ("length(CAST(key AS BLOB)) <= %d AND typeof(resolution) = 'integer'"
                 " AND status IN ('ok', 'failed', 'interrupted')"  # EVALUATION_STATUSES
                 " AND typeof(seconds) IN ('real', 'integer') AND seconds BETWEEN -1e300 AND 1e300"
                 " AND typeof(speculative) = 'integer'"
                 " AND (status != 'ok' OR metric_type = 'float' AND typeof(metric) IN ('real', 'integer'))"
                 # Not run on a cluster's worker (see .cluster): that table names the hosts.
                 " AND worker NOT LIKE '%%(dask worker %%'%s"
                 % (MAX_TEXT_BYTES, seedless))
        stored = store_text(key)
        found: List[Any] = []

        def aggregate() -> None:
            try:
                found.append(self._database.select(
                    "SELECT count(*), min(id), max(id), max(length(resolution)), min(seconds), max(seconds),"
                    " sum(CASE WHEN %s THEN 1 ELSE 0 END), sum(CASE WHEN status = 'ok' THEN 0 ELSE 1 END)"
                    " FROM evaluations WHERE key = ?" % plain, (stored,))[0])
            except BaseException as error:  # raised in the caller's thread below
                found.append(error)

        # The aggregates are SQLite's work alone, which lets go of the interpreter's lock: they
        # are made on a thread of their own while this one reads the widest metric's text.
        beside = threading.Thread(target=aggregate, name="resolution-search show", daemon=True)
        beside.start()
        try:
            widest = max(map(len, map(repr, map(operator.itemgetter(0), self._database.rows(
                "SELECT CAST(metric AS REAL) FROM evaluations WHERE key = ? AND status = 'ok'",
                (stored,))))), default=0)
        finally:
            beside.join()
        if isinstance(found[0], BaseException):
            raise found[0]
        count, first, last, digits, shortest, longest, plain_count, unmeasured = found[0]
        if not count or plain_count != count or last - first + 1 != count:
            return None
        return PlainEvaluations(self._database, stored, count, first, digits, widest,
                                (float(shortest), float(longest)), unmeasured > 0)

    def searches(self, key: Optional[str] = None) -> List[SearchRecord]:
        """All search runs (of ``key``, or of every key), oldest first."""
        return [row.record for row in self._search_rows(self._select, "searches", key)]

    def searches_after(self, after: int, key: Optional[str] = None, upto: Optional[int] = None,
                       ids: Sequence[int] = ()) -> List["SearchRow"]:
        """The searches (of ``key``, or of every key) started after the id ``after`` (up to
        ``upto``), and those of ``ids`` however old, oldest first, each with its id: what a
        reader that has seen the searches up to ``after`` reads of new, and again those it saw
        unsettled (a row changes only while it is "running"). By ids alone: no other row is
        read."""
        if not self._has("searches"):
            return []

        def select(table: str, columns: str, name: Optional[str]) -> List[Tuple[Any, ...]]:
            query, parameters = self._after(table, after, upto, name)
            rows = {row[16]: row for row in self._database.select(
                "SELECT %s FROM %s ORDER BY id" % (columns, query), parameters)}
            wanted = sorted(set(ids))
            for start in range(0, len(wanted), 500):
                chunk = wanted[start:start + 500]
                rows.update((row[16], row) for row in self._database.select(
                    "SELECT %s FROM %s WHERE id IN (%s)" % (columns, table, ", ".join("?" * len(chunk))), chunk))
            return [rows[number] for number in sorted(rows)]

        return self._search_rows(select, "searches", key)

    def _search_rows(self, select: Callable[[str, str, Optional[str]], List[Tuple[Any, ...]]], table: str,
                     key: Optional[str]) -> List["SearchRow"]:
        records = []
        owners = _OWNER_COLUMNS if self._database.version >= 1 else _NO_OWNER_COLUMNS
        margins = _MARGIN_COLUMNS if self._database.version >= 2 else _NO_MARGIN_COLUMNS
        options = _OPTION_COLUMNS if self._database.version >= 3 else _NO_OPTION_COLUMNS
        for row in select(table, _SEARCH_COLUMNS + owners + margins + options, key):
            name = read_text(row[0])
            if name is None:
                continue
            low, high = row[13], row[14]
            interval = (_number(low), _number(high)) if low is not None and high is not None else None
            records.append(SearchRow(id=int(row[16]), settled=_settled(row), record=SearchRecord(
                key=name, min_resolution=readable(row[1], row[2]),
                max_resolution=readable(row[3], row[4]), tol=readable(row[5], row[6]),
                started=_number(row[7]), finished=None if row[8] is None else _number(row[8]),
                status=_search_status(row), best_resolution=decode_resolution(row[10]),
                best_metric=None if row[10] is None else readable(row[11], row[12]), interval=interval,
                proposals=_proposals(row[15]),
                within=None if row[21] is None else readable(row[21], row[22]),
                repeats=_count(row[23]), direction="minimize" if row[24] == "minimize" else "maximize",
                step=_count(decode_resolution(row[25])) if row[25] is not None else None,
                max_evaluations=_count(decode_resolution(row[26])) if row[26] is not None else None,
                time_limit=_seconds(row[27]))))
        return records

    def _evaluation_columns(self) -> str:
        version = self._database.version
        return _EVALUATION_COLUMNS + (_SEED_COLUMN if version >= 2 else _NO_SEED_COLUMN) \
            + (_METRIC_LINE_COLUMN if version >= 3 else _NO_METRIC_LINE_COLUMN)

    def _select(self, table: str, columns: str, key: Optional[str]) -> List[Tuple[Any, ...]]:
        if not self._has(table):
            return []
        query = "SELECT %s FROM %s" % (columns, table)
        if key is None:
            return self._database.select(query + " ORDER BY id")
        return self._database.select(query + " WHERE key = ? ORDER BY id", (store_text(key),))

    def finished_count(self, key: str) -> int:
        """How many evaluations of ``key`` the journal holds measured: one for each resolution
        (and seed) with a successful evaluation."""
        if not self._has("evaluations"):
            return 0
        seed = "seed" if self._database.version >= 2 else "NULL"
        rows = self._database.select(
            "SELECT count(*) FROM (SELECT DISTINCT resolution, %s FROM evaluations"
            " WHERE key = ? AND status = 'ok')" % seed, (store_text(key),))
        return int(rows[0][0])

    def last_order(self) -> int:
        """The order of the newest evaluation in the journal (0 for none): a search that measures
        afresh takes only those committed after it."""
        if not self._has("evaluations"):
            return 0
        rows = self._database.select("SELECT max(id) FROM evaluations")
        return int(rows[0][0]) if rows and type(rows[0][0]) is int else 0

    def measured(self, key: str, resolution: Optional[int] = None, *,
                 after: int = 0) -> Dict[int, JournalRecord]:
        """The successful evaluations of ``key`` made without a seed whose metric can be
        restored, by resolution, of those committed after the order ``after``.

        The newest wins where a resolution was measured more than once (measured afresh).
        """
        if not self._has("evaluations"):
            return {}
        found = self._measured(self._database.connection(), key, resolution, after, None)
        return {unit[0]: record for unit, record in found.items()}

    def measured_repeats(self, key: str, resolution: Optional[int] = None, *,
                         after: int = 0) -> Dict[Tuple[int, int], JournalRecord]:
        """Like :meth:`measured`, for the repeats of a search with repeats: by resolution and
        seed. An evaluation made without a seed is none of them."""
        if not self._has("evaluations") or self._database.version < 2:
            return {}
        found = self._measured(self._database.connection(), key, resolution, after, _ANY_SEED)
        return {(unit[0], unit[1]): record for unit, record in found.items() if unit[1] is not None}

    def reusable(self, key: str, repeats: Optional[int] = None) -> Tuple[int, Optional[float], Optional[float]]:
        """How many evaluations of ``key`` a search takes from the journal, and the first and
        last time (of those that are finite) they finished: the evaluations :meth:`measured`
        gives, or with ``repeats`` those of :meth:`measured_repeats` whose seed is below it.

        Counted in SQL, for a journal of any size: only a row whose metric SQLite cannot tell
        restorable by its type (a text, data) is read and decoded here."""
        if not self._has("evaluations") or repeats is not None and self._database.version < 2:
            return 0, None, None
        parameters: Tuple[Any, ...] = ()
        if repeats is None:
            seeds = "AND seed IS NULL" if self._database.version >= 2 else ""
        else:
            seeds, parameters = "AND typeof(seed) = 'integer' AND seed >= 0 AND seed < ?", (repeats,)
        tags = ", ".join("'%s'" % tag for tag in restorable_tags())
        # The newest successful evaluation of each resolution (and seed) whose metric's tag is
        # one that restores, as _measured takes them. Without repeats the seed is NULL: grouped
        # by the resolution alone, in the order of the index.
        grouped = "resolution, seed" if repeats is not None else "resolution"
        newest = ("id IN (SELECT max(id) FROM evaluations WHERE key = ? AND status = 'ok' %s"
                  " AND metric_type IN (%s) GROUP BY %s)" % (seeds, tags, grouped))
        parameters = (store_text(key),) + parameters
        plain = "CASE WHEN typeof(resolution) = 'integer' AND %s THEN 1 ELSE 0 END" \
            % always_decodes("metric", "metric_type")
        finite = "typeof(finished) IN ('integer', 'real') AND abs(finished) <= 1.7976931348623157e308"
        # Those SQLite can tell restorable counted, the others' ids listed.
        rows = self._database.select(
            "SELECT sum(plain), min(CASE WHEN plain AND %s THEN finished END),"
            " max(CASE WHEN plain AND %s THEN finished END), group_concat(CASE WHEN NOT plain THEN id END)"
            " FROM (SELECT %s AS plain, finished, id FROM evaluations WHERE %s)"
            % (finite, finite, plain, newest), parameters)
        count, first, last, others = rows[0]
        count = count or 0
        times = [] if first is None else [float(first), float(last)]
        # The others one by one: a newest one that does not restore gives way to an older one.
        connection = self._database.connection()
        for row_id in ([] if others is None else str(others).split(",")):
            unit = self._database.select("SELECT resolution, %s FROM evaluations WHERE id = ?" % (
                "seed" if self._database.version >= 2 else "NULL"), (int(row_id),))
            resolution = decode_resolution(unit[0][0])
            if resolution is None:
                continue
            seed = unit[0][1]
            found = self._measured(connection, key, resolution, 0, seed).get((resolution, seed))
            if found is not None:
                count += 1
                if math.isfinite(found.finished):
                    times.append(found.finished)
        return count, min(times, default=None), max(times, default=None)

    def _measured(self, connection: sqlite3.Connection, key: str, resolution: Optional[int],
                  after: int, seed: Any) -> Dict[Tuple[int, Optional[int]], JournalRecord]:
        query = "SELECT %s FROM evaluations WHERE key = ? AND status = 'ok' AND id > ?" \
            % self._evaluation_columns()
        parameters: Tuple[Any, ...] = (store_text(key), after)
        if resolution is not None:
            query += " AND resolution = ?"
            parameters += (encode_resolution(resolution),)
        if seed is not _ANY_SEED and self._database.version >= 2:
            query += " AND seed IS ?"
            parameters += (seed,)
        found: Dict[Tuple[int, Optional[int]], JournalRecord] = {}
        for row in connection.execute(query + " ORDER BY id DESC", parameters).fetchall():
            record = _record(row)
            if record is None or (record.resolution, record.seed) in found or not record.readable \
                    or not is_restorable(row[4]):
                # Not restored, so not a measurement a search can take.
                continue
            found[(record.resolution, record.seed)] = record
        return found

    # Writing.

    def add_evaluation(self, key: str, resolution: int, metric: Any, *, status: str,
                       error: Optional[str], started: float, finished: float, seconds: float,
                       worker: str, speculative: bool, search: Optional[int] = None,
                       claimed_by: Optional[Owner] = None, seed: Optional[int] = None,
                       metric_line: Optional[str] = None) -> int:
        """Commits one finished evaluation (of the repeat ``seed``, if given, with the output
        line its metric was read from, cut to MAX_METRIC_LINE) and returns its ``order``;
        releases the claim of ``claimed_by`` on it, if given."""
        if status not in EVALUATION_STATUSES:
            raise ValueError("status must be 'ok', 'failed' or 'interrupted', not %r" % (status,))
        value, tag = encode_value(metric) if status == "ok" else (None, None)
        with self._database.transaction() as connection:
            order = connection.execute(
                "INSERT INTO evaluations (key, resolution, metric, metric_type, status, error, started,"
                " finished, seconds, worker, speculative, search, seed, metric_line)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (store_text(key), encode_resolution(resolution), value, tag, status,
                 None if error is None else store_text(error), started, finished, seconds,
                 store_text(worker), int(speculative), search, seed,
                 None if metric_line is None else store_text(metric_line[:MAX_METRIC_LINE]))
            ).lastrowid
            if claimed_by is not None:
                # In the same transaction: no other run sees the resolution
                # neither claimed nor measured.
                self._release(connection, key, resolution, claimed_by, seed)
        return int(order) if order is not None else 0

    # Claims: evaluations in progress.

    def claim(self, key: str, resolution: int, owner: Owner, *, after: int = 0,
              seed: Optional[int] = None) -> Union[bool, JournalRecord]:
        """Claims the evaluation of ``resolution`` (its repeat ``seed``, if given) for ``owner``:
        True when it is now the owner's, False when a live run (another owner) holds it, and the
        record when it is measured already (after the order ``after``)."""
        now = time.time()
        with self._database.transaction() as connection:
            found = self._measured(connection, key, resolution, after, seed).get((resolution, seed))
            if found is not None:
                return found
            rows = connection.execute(
                "SELECT %s FROM claims WHERE key = ? AND resolution = ? AND seed = ?" % ", ".join(
                    capped(column, _SHORT) for column in ("owner", "host", "pid", "process_started",
                                                          "heartbeat")),
                (store_text(key), encode_resolution(resolution), _claimed_seed(seed))).fetchall()
            if rows:
                token, host, pid, started, heartbeat = rows[0]
                if token != owner.token and is_alive(read_text(host), pid, started, heartbeat, now):
                    return False
            connection.execute(
                "INSERT OR REPLACE INTO claims (key, resolution, owner, host, pid, process_started,"
                " started, heartbeat, seed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (store_text(key), encode_resolution(resolution), owner.token, store_text(owner.host),
                 owner.pid, owner.started, now, now, _claimed_seed(seed)))
        return True

    def holder(self, key: str, resolution: int, seed: Optional[int] = None) -> Optional[ClaimHolder]:
        """Who holds the claim of ``resolution`` (its repeat ``seed``, if given); None when
        nobody does."""
        with self._database.transaction() as connection:
            rows = connection.execute(
                "SELECT %s FROM claims WHERE key = ? AND resolution = ? AND seed = ?" % ", ".join(
                    capped(column, _SHORT) for column in ("owner", "host", "pid", "heartbeat")),
                (store_text(key), encode_resolution(resolution), _claimed_seed(seed))).fetchall()
        if not rows:
            return None
        token, host, pid, heartbeat = rows[0]
        return ClaimHolder(token=read_text(token), host=read_text(host),
                           pid=pid if type(pid) is int else None,
                           heartbeat=float(heartbeat) if type(heartbeat) in (int, float) else None)

    def void(self, key: str, resolution: int, holder: ClaimHolder, seed: Optional[int] = None) -> None:
        """Removes the claim of ``resolution`` (its repeat ``seed``, if given) if it is still the
        one ``holder`` read, with the same heartbeat: the caller judged it void. A claim renewed
        or taken over since is left as it is."""
        if holder.token is None or holder.heartbeat is None:
            return
        with self._database.transaction() as connection:
            connection.execute(
                "DELETE FROM claims WHERE key = ? AND resolution = ? AND seed = ? AND owner = ?"
                " AND heartbeat = ?",
                (store_text(key), encode_resolution(resolution), _claimed_seed(seed), holder.token,
                 holder.heartbeat))

    def release(self, key: str, resolution: int, owner: Owner, seed: Optional[int] = None) -> None:
        """Gives up the owner's claim of ``resolution`` (its repeat ``seed``, if given): its
        evaluation was cancelled."""
        with self._database.transaction() as connection:
            self._release(connection, key, resolution, owner, seed)

    def release_all(self, owner: Owner, key: Optional[str] = None, keep: Sequence[int] = ()) -> None:
        """Gives up every claim of the owner (of ``key``) but those of the resolutions ``keep``."""
        with self._database.transaction() as connection:
            kept = {encode_resolution(resolution) for resolution in keep}
            rows = connection.execute("SELECT key, resolution FROM claims WHERE owner = ?",
                                      (owner.token,)).fetchall()
            for name, resolution in rows:
                if key is not None and name != store_text(key) or resolution in kept:
                    continue
                connection.execute("DELETE FROM claims WHERE owner = ? AND key IS ? AND resolution IS ?",
                                   (owner.token, name, resolution))

    @staticmethod
    def _release(connection: sqlite3.Connection, key: str, resolution: int, owner: Owner,
                 seed: Optional[int] = None) -> None:
        connection.execute("DELETE FROM claims WHERE key = ? AND resolution = ? AND owner = ? AND seed = ?",
                           (store_text(key), encode_resolution(resolution), owner.token,
                            _claimed_seed(seed)))

    def beat(self, owner: Owner, search: Optional[int]) -> None:
        """The owner's heartbeat, on its claims and on its search: it is alive. One that meets
        the journal locked is not waited for (:class:`JournalLocked`): the next one may pass."""
        now = time.time()
        with self._database.transaction(patience=0) as connection:
            connection.execute("UPDATE claims SET heartbeat = ? WHERE owner = ?", (now, owner.token))
            if search is not None:
                connection.execute("UPDATE searches SET heartbeat = ? WHERE id = ?", (now, search))

    def start_search(self, key: str, min_resolution: Any, max_resolution: Any, tol: Any,
                     started: float, owner: Optional[Owner] = None, *, within: Any = None,
                     repeats: Optional[int] = None, direction: str = "maximize",
                     step: Optional[int] = None, max_evaluations: Optional[int] = None,
                     time_limit: Optional[float] = None) -> int:
        """Records a search that has started (status "running") and returns its id."""
        low, low_tag = encode_value(min_resolution)
        high, high_tag = encode_value(max_resolution)
        tolerance, tol_tag = encode_value(tol)
        margin, margin_tag = encode_value(within) if within is not None else (None, None)
        who = owner or Owner.current()
        return self._database.write(
            "INSERT INTO searches (key, min_resolution, min_resolution_type, max_resolution,"
            " max_resolution_type, tol, tol_type, started, status, proposals, owner, host, pid,"
            " process_started, heartbeat, within, within_type, repeats, direction, step,"
            " max_evaluations, time_limit)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'running', '[]', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (store_text(key), low, low_tag, high, high_tag, tolerance, tol_tag, started, who.token,
             store_text(who.host), who.pid, who.started, time.time(), margin, margin_tag, repeats,
             direction, None if step is None else encode_resolution(step),
             None if max_evaluations is None else encode_resolution(max_evaluations), time_limit))

    def update_search(self, search: int, *, status: str, proposals: Sequence[int],
                      finished: Optional[float] = None, best_resolution: Optional[int] = None,
                      best_metric: Any = None, interval: Optional[Tuple[float, float]] = None) -> None:
        """Writes the state of a search: its proposals so far, and its outcome once it has ended."""
        if status not in ("running", "done", "stopped", "failed", "interrupted"):
            raise ValueError("unknown search status %r" % (status,))
        metric, metric_tag = encode_value(best_metric) if best_resolution is not None else (None, None)
        self._database.write(
            "UPDATE searches SET status = ?, proposals = ?, finished = ?, best_resolution = ?,"
            " best_metric = ?, best_metric_type = ?, interval_a = ?, interval_b = ? WHERE id = ?",
            (status, json.dumps([int(r) for r in proposals]), finished,
             None if best_resolution is None else encode_resolution(best_resolution),
             metric, metric_tag, None if interval is None else interval[0],
             None if interval is None else interval[1], search))


# The seed of a claim of an evaluation without one: a key column cannot be NULL, since SQLite
# takes NULLs in a primary key for distinct, and a claim must replace the one before it.
_NO_SEED = -1

# Any seed, in a query of measurements.
_ANY_SEED = object()


def _claimed_seed(seed: Optional[int]) -> int:
    return _NO_SEED if seed is None else seed


def _count(value: Any) -> Optional[int]:
    """A stored count (a search's repeats); None for anything else."""
    return value if type(value) is int and value > 0 else None


def _seconds(value: Any) -> Optional[float]:
    """A stored number of seconds (a search's time limit); None for anything else."""
    if type(value) not in (int, float) or not 0 < value < math.inf:
        return None
    return float(value)


def _search_status(row: Tuple[Any, ...]) -> str:
    """A search's status; one still "running" whose run is dead was interrupted."""
    status = _status(row[9])
    if status == "running" and not is_alive(read_text(row[17]), row[18], row[19], row[20], time.time()):
        return "interrupted"
    return status


def _settled(row: Tuple[Any, ...]) -> bool:
    """Whether a search's row, as read, is what it stays: stored with an outcome, or "running"
    for a run that no longer beats (see :class:`SearchRow`)."""
    # Without a heartbeat (a journal of the landed release) no run beats it.
    return row[9] != "running" or row[20] is None or is_gone(read_text(row[17]), row[18], row[19])


def _record(row: Tuple[Any, ...]) -> Optional[JournalRecord]:
    """One evaluation row as read, or None when its key or resolution cannot be read."""
    key = read_text(row[1])
    resolution = decode_resolution(row[2])
    if key is None or resolution is None:
        return None
    status = _status(row[5])
    metric: Any = None
    restored = True
    if status == "ok":
        try:
            metric = decode_value(row[3], row[4])
        except Unreadable:
            metric, restored = UNREADABLE, False
    return JournalRecord(order=int(row[0]), key=key, resolution=resolution, metric=metric,
                         status=status, error=read_text(row[6]), started=_number(row[7]),
                         finished=_number(row[8]), seconds=_number(row[9]),
                         worker=read_text(row[10]) or "",
                         speculative=type(row[11]) is int and row[11] != 0, readable=restored,
                         seed=row[12] if len(row) > 12 and type(row[12]) is int and row[12] >= 0 else None,
                         metric_line=_metric_line(row[13]) if len(row) > 13 else None)


def _metric_line(value: Any) -> Optional[str]:
    text = read_text(value)
    return None if text is None else text[:MAX_METRIC_LINE]
