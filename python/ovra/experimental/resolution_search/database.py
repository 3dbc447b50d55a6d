"""The journal file: one SQLite database, its layout and its version, and the connections to it.

Both the journal of evaluations and the command line's table of outputs live
in this file, and both reach it through :class:`Database`: a connection per
thread, one busy timeout, WAL mode switched on with the same retry, and one
transaction form (``BEGIN IMMEDIATE``, commit, rollback).

``PRAGMA user_version`` holds the layout's version. A file is a journal only
when every table, index and trigger in it is one that some release of this
program makes, word for word; anything else, an SQLite file of another
application above all, is refused before anything is written to it. A
journal of an older layout is upgraded in place when opened for writing; one
of a newer layout is refused and left as it is. Opened read-only, the file is
an SQLite ``mode=ro`` URI: nothing is ever written to it.
"""

from __future__ import annotations

import contextlib
import os
import pathlib
import re
import shutil
import sqlite3
import sys
import tempfile
import threading
import time
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple, TypeVar, Union

__all__ = ["Database", "JournalError", "NotAJournal", "JournalDamaged", "JournalTooNew", "JournalLocked",
           "JournalReadOnly", "SCHEMA_VERSION", "BUSY_TIMEOUT", "check_journal_path", "is_locked"]

PathLike = Union[str, "os.PathLike[str]"]

T = TypeVar("T")

# How long the opening of a journal waits for another process that holds it locked.
BUSY_TIMEOUT = 30.0

# A write that meets the journal locked by another process waits for it in turns of
# LOCK_RETRY_SECONDS (SQLite's own busy wait, short so that a Ctrl-C is seen between turns),
# says so on stderr once it has waited LOCK_NOTICE_SECONDS, and waits for as long as the run
# lives: a finished evaluation is never dropped for a lock.
LOCK_RETRY_SECONDS = 0.25
LOCK_NOTICE_SECONDS = 3.0

# 1: metrics stored as data (tag "data"), a command's resolution of any size.
# 2: the seed of a repeated evaluation, and the margin and repeats of a search.
# 3: the output line an evaluation's metric was read from, and a search's direction, step and
#    budgets (columns added to the end of their tables, so that a journal of layout 2 is
#    upgraded without copying its rows).
SCHEMA_VERSION = 3

_V2_SEARCHES = """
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
    proposals TEXT NOT NULL,
    owner TEXT,
    host TEXT,
    pid INTEGER,
    process_started INTEGER,
    heartbeat REAL,
    within, within_type TEXT,
    repeats INTEGER
)"""

# An evaluation in progress, claimed by the run that makes it, so that
# another run on the journal waits for its result instead of making it again.
_CLAIMS = """
CREATE TABLE IF NOT EXISTS claims (
    key TEXT NOT NULL,
    resolution NOT NULL,
    owner TEXT NOT NULL,
    host TEXT NOT NULL,
    pid INTEGER NOT NULL,
    process_started INTEGER,
    started REAL NOT NULL,
    heartbeat REAL NOT NULL,
    seed INTEGER NOT NULL DEFAULT -1,
    PRIMARY KEY (key, resolution, seed)
)"""

_V2_EVALUATIONS = """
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
    search INTEGER REFERENCES searches(id),
    seed INTEGER
)"""

# The columns that layout 3 adds, as ALTER TABLE ... ADD COLUMN adds them to a journal of layout
# 2: a fresh table has them at the same place, so that both read as the same layout.
_ADDED: Dict[str, Tuple[str, ...]] = {
    # The direction searched ("maximize" or "minimize"), its step (NULL: every whole number) and
    # its budgets (NULL: none). A search of an older layout has them NULL: it maximised over
    # every whole number, without a budget.
    "searches": ("direction TEXT", "step", "max_evaluations", "time_limit REAL"),
    # The output line the metric was read from (NULL where none was, or before layout 3).
    "evaluations": ("metric_line TEXT",),
}


def _with_added(sql: str, table: str) -> str:
    body, end = sql.rsplit(")", 1)
    return "%s,\n    %s\n)%s" % (body.rstrip(), ",\n    ".join(_ADDED[table]), end)


_SEARCHES = _with_added(_V2_SEARCHES, "searches")
_EVALUATIONS = _with_added(_V2_EVALUATIONS, "evaluations")

# A resolution beyond 64 bits is kept as its text: the column has no type,
# since INTEGER would turn such a text into an inexact REAL.
_COMMAND_OUTPUTS = """
CREATE TABLE IF NOT EXISTS command_outputs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT NOT NULL,
    resolution NOT NULL,
    arguments TEXT NOT NULL,
    started REAL NOT NULL,
    finished REAL NOT NULL,
    returncode INTEGER,
    timed_out INTEGER NOT NULL,
    stdout TEXT NOT NULL,
    stderr TEXT NOT NULL
)"""

_INDEXES = (
    "CREATE INDEX IF NOT EXISTS evaluations_by_key ON evaluations(key, resolution)",
    "CREATE INDEX IF NOT EXISTS searches_by_key ON searches(key)",
    "CREATE INDEX IF NOT EXISTS command_outputs_key_resolution ON command_outputs (key, resolution)",
)

# Layout 1: no seeds, no margin or repeats of a search.
_V1_SEARCHES = _V2_SEARCHES.replace(""",
    within, within_type TEXT,
    repeats INTEGER""", "")
_V1_CLAIMS = _CLAIMS.replace("""
    seed INTEGER NOT NULL DEFAULT -1,
    PRIMARY KEY (key, resolution, seed)""", """
    PRIMARY KEY (key, resolution)""")
_V1_EVALUATIONS = _V2_EVALUATIONS.replace(""",
    seed INTEGER""", "")

_LANDED_SEARCHES = _V1_SEARCHES.replace(""",
    owner TEXT,
    host TEXT,
    pid INTEGER,
    process_started INTEGER,
    heartbeat REAL""", "")
_LANDED_COMMAND_OUTPUTS = _COMMAND_OUTPUTS.replace("resolution NOT NULL", "resolution INTEGER NOT NULL")

_LAYOUT: Dict[int, Tuple[str, ...]] = {
    3: (_SEARCHES, _EVALUATIONS, _COMMAND_OUTPUTS, _CLAIMS) + _INDEXES,
    2: (_V2_SEARCHES, _V2_EVALUATIONS, _COMMAND_OUTPUTS, _CLAIMS) + _INDEXES,
    1: (_V1_SEARCHES, _V1_EVALUATIONS, _COMMAND_OUTPUTS, _V1_CLAIMS) + _INDEXES,
    # The landed release: no claims, no owner of a search, and the command
    # outputs' resolution of type INTEGER.
    0: (_LANDED_SEARCHES, _V1_EVALUATIONS, _LANDED_COMMAND_OUTPUTS) + _INDEXES,
}

# The tables each layout holds (a journal of the landed release may lack some).
TABLES = ("searches", "evaluations", "command_outputs", "claims")

# SQLite's own tables, which it makes as it needs them.
_SQLITE_TABLES = {"sqlite_sequence", "sqlite_stat1", "sqlite_stat4"}


class JournalError(ValueError):
    """The file cannot be used as a journal; it is left as it was."""


class NotAJournal(JournalError):
    """The file is missing, or is no journal of this program."""


class JournalDamaged(NotAJournal):
    """The file is a journal of this program, but a check of it failed: it cannot be read as one."""


class JournalLocked(JournalError):
    """Another process holds the journal locked, and this one gave up waiting for it."""


class JournalReadOnly(JournalError):
    """The journal cannot be written where it is: its directory or mount is read-only."""


class JournalTooNew(JournalError):
    """The journal was written by a newer release, whose layout this one does not know."""


def _normal(sql: str) -> str:
    # White space folded, and none before a comma or a closing parenthesis: SQLite's ADD COLUMN
    # writes a new column's ", name" straight after the last one's line.
    text = re.sub(r" ([,)])", r"\1", " ".join(sql.split()))
    return text.replace(" IF NOT EXISTS ", " ", 1)


_KNOWN: Dict[int, Set[str]] = {version: {_normal(sql) for sql in layout}
                               for version, layout in _LAYOUT.items()}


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
    if os.path.exists(text) and not os.path.isfile(text):
        raise ValueError("journal path is not a regular file: %s" % text)
    return text


def _read_only_uri(path: str, immutable: bool = False) -> str:
    return pathlib.Path(os.path.abspath(path)).as_uri() + ("?mode=ro&immutable=1" if immutable else "?mode=ro")


class Database:
    """The SQLite file at ``path``, made (or upgraded) as a journal when missing (or older),
    unless ``read_only``: then it must be a journal already and is never written to."""

    def __init__(self, path: PathLike, *, read_only: bool = False) -> None:
        self.path = check_journal_path(path)
        self.read_only = read_only
        self._local = threading.local()
        self._lock = threading.Lock()
        self._connections: List[sqlite3.Connection] = []
        self._closed = False
        self._opening = True
        self._impatient = False
        # What each connection reports of its work (see trace).
        self._statement: Optional[Callable[[str], None]] = None
        self._step: Optional[Callable[[], int]] = None
        # A copy of a journal read where SQLite cannot make its -shm (see _readable_uri).
        self._copy: Optional[str] = None
        try:
            if read_only:
                if not os.path.isfile(self.path):
                    raise NotAJournal("no journal at %s" % self.path)
                self._uri = self._readable_uri()
                self._probe(empty_allowed=False)
                self.version = self._inspect(self.connection(), empty_allowed=False)
            else:
                self._uri = self.path
                _check_writable(self.path)
                self.version = self._prepare()
            self.tables = self._tables(self.connection())
            self._identity = _register(self.path)
        except sqlite3.DatabaseError as error:
            self.close()
            raise journal_error(self.path, error) from None
        except BaseException:
            self.close()
            raise
        self._opening = False

    def __repr__(self) -> str:
        return "Database(%r%s)" % (self.path, ", read_only=True" if self.read_only else "")

    # Connections.

    def connection(self) -> sqlite3.Connection:
        """This thread's connection, opened on first use."""
        connection: Optional[sqlite3.Connection] = getattr(self._local, "connection", None)
        if connection is not None:
            return connection
        with self._lock:
            if self._closed:
                raise ValueError("the journal is closed")
            connection = self._open(self.read_only)
            if self._statement is not None or self._step is not None:
                self._traced(connection)
            self._connections.append(connection)
        self._local.connection = connection
        return connection

    def trace(self, statement: Optional[Callable[[str], None]] = None,
              step: Optional[Callable[[], int]] = None) -> None:
        """From now on every connection of this database, open or to come, calls ``statement``
        with the text of each SQL statement it runs, and ``step`` at each instruction of SQLite's
        virtual machine (a measure of the rows a statement reads; it returns 0, or nonzero to stop
        the statement). None: no more."""
        with self._lock:
            self._statement, self._step = statement, step
            for connection in self._connections:
                self._traced(connection)

    def _traced(self, connection: sqlite3.Connection) -> None:
        connection.set_trace_callback(self._statement)
        connection.set_progress_handler(self._step, 1)

    def _open(self, read_only: bool) -> sqlite3.Connection:
        # Autocommit mode: every write opens its own immediate transaction,
        # which waits for another writer instead of failing.
        connection = sqlite3.connect(self._uri, uri=read_only, timeout=LOCK_RETRY_SECONDS,
                                     isolation_level=None, check_same_thread=False)
        # A TEXT that is not UTF-8 (a crafted file) reads with its bytes kept, as every text of
        # this program does, instead of failing the whole query.
        connection.text_factory = _lenient_text
        try:
            connection.execute("PRAGMA busy_timeout = %d" % int(LOCK_RETRY_SECONDS * 1000))
            if read_only:
                connection.execute("PRAGMA query_only = 1")
        except BaseException:
            connection.close()
            raise
        return connection

    def _readable_uri(self) -> str:
        """The URI that reads the journal without writing to it. A reader of a file in WAL mode
        needs its -shm beside it, which SQLite makes: where it cannot (a read-only directory or
        mount) and there is no -shm, a journal without a -wal file is read as immutable, and
        one with a -wal file from a copy of both in a temporary directory, so that what the
        -wal holds is read too."""
        uri = _read_only_uri(self.path)
        if _directory_writable(self.path) or not _wal_header(self.path) \
                or os.path.exists(self.path + "-shm"):
            return uri
        wal = self.path + "-wal"
        if not os.path.exists(wal) or os.path.getsize(wal) == 0:
            return _read_only_uri(self.path, immutable=True)
        self._copy = tempfile.mkdtemp(prefix="resolution-search-")
        copy = os.path.join(self._copy, os.path.basename(self.path))
        shutil.copyfile(self.path, copy)
        shutil.copyfile(wal, copy + "-wal")
        return _read_only_uri(copy)

    def close(self) -> None:
        """Closes the connections of every thread; the database cannot be used afterwards."""
        with self._lock:
            closed, self._closed = self._closed, True
            connections, self._connections = self._connections, []
        for connection in connections:
            connection.close()
        self._local = threading.local()
        if self._copy is not None:
            shutil.rmtree(self._copy, ignore_errors=True)
            self._copy = None
        if not closed:
            _unregister(getattr(self, "_identity", None))

    def stop_waiting(self) -> None:
        """From now on a write that meets the journal locked tries once more and then raises
        :class:`JournalLocked` instead of waiting (after a Ctrl-C: what can be committed is, and
        the rest is said)."""
        self._impatient = True

    def patiently(self, action: Callable[[], T], seconds: Optional[float] = None) -> T:
        """``action()``, again and again while it meets the journal locked by another process:
        for ``seconds`` at most (None: as long as it takes; while the journal is being opened:
        BUSY_TIMEOUT), with a line on stderr once the wait has lasted LOCK_NOTICE_SECONDS.
        Raises :class:`JournalLocked` when the wait is over."""
        if self._opening:
            seconds = BUSY_TIMEOUT
        started = time.monotonic()
        noticed = freed = False
        try:
            while True:
                try:
                    done = action()
                    freed = True
                    return done
                except sqlite3.OperationalError as error:
                    if not is_locked(error):
                        raise
                waited = time.monotonic() - started
                if self._impatient or seconds is not None and waited >= seconds:
                    raise JournalLocked(locked_message(self.path)) from None
                if not noticed and waited >= LOCK_NOTICE_SECONDS:
                    noticed = True
                    _waiting(self.path, 1)
                # SQLite's busy wait has passed already; a locking mode that fails at once
                # (SQLITE_LOCKED) must not spin.
                time.sleep(min(0.01, LOCK_RETRY_SECONDS))
        finally:
            if noticed:
                _waiting(self.path, -1, freed)

    @contextlib.contextmanager
    def transaction(self, *, separate: bool = False,
                    patience: Optional[float] = None) -> Iterator[sqlite3.Connection]:
        """An immediate transaction on this thread's connection: committed when the block ends,
        rolled back when it raises. ``separate``: on a connection of its own, closed afterwards,
        for a thread that may still write after the database was closed (a command's worker
        thread that a Ctrl-C left running): closing a connection another thread is using is not
        safe. While another process holds the journal, the transaction waits for it to begin
        (see :meth:`patiently`: for ``patience`` seconds at most, None: as long as it takes)."""
        connection = self._open(self.read_only) if separate else self.connection()
        try:
            try:
                self.patiently(lambda: connection.execute("BEGIN IMMEDIATE"), patience)
                yield connection
                # A file not yet in WAL mode needs the readers gone to commit.
                self.patiently(lambda: connection.execute("COMMIT"), patience)
            except BaseException:
                # SQLite may have rolled back by itself (a full disk): the error that caused it
                # is the one to see. A Ctrl-C may come just after the BEGIN.
                if connection.in_transaction:
                    connection.execute("ROLLBACK")
                raise
        finally:
            if separate:
                connection.close()

    def write(self, statement: str, parameters: Sequence[Any], *, separate: bool = False) -> int:
        """Runs one statement in a transaction of its own; the id of the row it inserted."""
        with self.transaction(separate=separate) as connection:
            row_id = connection.execute(statement, parameters).lastrowid
        return int(row_id) if row_id is not None else 0

    def select(self, statement: str, parameters: Sequence[Any] = ()) -> List[Tuple[Any, ...]]:
        def rows() -> List[Tuple[Any, ...]]:
            found: List[Tuple[Any, ...]] = self.connection().execute(statement, parameters).fetchall()
            return found

        return self.patiently(rows)

    def rows(self, statement: str, parameters: Sequence[Any] = ()) -> sqlite3.Cursor:
        """The rows of a query one at a time, for a result too large to hold at once: the
        cursor itself, which steps through them as it is iterated."""
        cursor: sqlite3.Cursor = self.patiently(lambda: self.connection().execute(statement, parameters))
        return cursor

    # The layout.

    def _prepare(self) -> int:
        """Makes the file a journal of the current layout, or refuses it unchanged."""
        if os.path.isfile(self.path) and os.path.getsize(self.path) > 0:
            self._probe(empty_allowed=True)
        with self.transaction() as connection:
            # Again inside the transaction: another process may have made it meanwhile.
            _bring_up_to_date(connection, self._inspect(connection, empty_allowed=True))
            # What was made must read as a journal of this release, or nothing of it stays.
            self._inspect(connection, empty_allowed=False)
        _set_wal(self)
        return SCHEMA_VERSION

    def _probe(self, *, empty_allowed: bool) -> None:
        """Looks at the file before any connection that could write to it: a file of another
        application is refused unchanged. A reader of a file in WAL mode makes the -wal and
        -shm files beside it; while there is no -wal file, the file is read as immutable, which
        makes nothing.

        Not while this process has the file open as a journal already: it is one, and the
        probe would read the file's header through a descriptor of its own, whose closing
        drops the locks that the process's connections hold (POSIX locks belong to the
        process), so that another process would take the journal for unused and remove its
        -wal file under them."""
        if _in_use(self.path):
            return
        if self.read_only and self._uri != _read_only_uri(self.path):
            # Read as immutable or from a copy already: nothing is made beside the file.
            self._probe_with(self._uri, empty_allowed)
            return
        immutable = _wal_header(self.path) and not os.path.exists(self.path + "-wal")
        try:
            self._probe_with(_read_only_uri(self.path, immutable), empty_allowed)
        except (JournalError, sqlite3.DatabaseError):
            if not immutable or not os.path.exists(self.path + "-wal"):
                raise
            # Another connection opened the file meanwhile, and may be writing it: read it as
            # SQLite readers do.
            self._probe_with(_read_only_uri(self.path), empty_allowed)

    def _probe_with(self, uri: str, empty_allowed: bool) -> None:
        probe = sqlite3.connect(uri, uri=True, timeout=LOCK_RETRY_SECONDS, isolation_level=None)
        probe.text_factory = _lenient_text
        try:
            probe.execute("PRAGMA busy_timeout = %d" % int(LOCK_RETRY_SECONDS * 1000))
            self.patiently(lambda: self._inspect(probe, empty_allowed=empty_allowed))
        finally:
            probe.close()

    def _inspect(self, connection: sqlite3.Connection, *, empty_allowed: bool) -> int:
        """The layout version of the file; -1 for an empty one (no table at all)."""
        version = connection.execute("PRAGMA user_version").fetchone()[0]
        # The SQL as its bytes: a crafted (or damaged) schema need not be UTF-8.
        entries = connection.execute("SELECT type, name, CAST(sql AS BLOB) FROM sqlite_master").fetchall()
        if version > SCHEMA_VERSION:
            raise JournalTooNew(
                "%s is a journal of layout version %d, made by a newer release of resolution-search;"
                " this release reads versions up to %d: install the newer release to use it"
                % (self.path, version, SCHEMA_VERSION))
        mine = [entry for entry in entries if not _is_sqlites_own(entry)]
        if not mine and version == 0:
            if not empty_allowed:
                raise NotAJournal("%s is not a journal of resolution-search: it holds no table" % self.path)
            return -1
        known = _KNOWN.get(version)
        if known is None:
            raise NotAJournal("%s is not a journal of resolution-search: its version is %d"
                              % (self.path, version))
        for kind, name, raw in mine:
            named = name if isinstance(name, str) else repr(name)
            # A layout version of this program's and one of its names: a journal, damaged.
            ours = version >= 1 and (kind, name) in _NAMES
            try:
                sql = raw.decode("utf-8") if isinstance(raw, bytes) else raw
            except UnicodeDecodeError:
                raise (JournalDamaged if ours or (kind, name) in _NAMES else NotAJournal)(
                    "%s is %s of resolution-search: the SQL of its %s %r is not readable as UTF-8"
                    % (self.path, "a damaged journal" if ours or (kind, name) in _NAMES else "not a journal",
                       kind, named)) from None
            if not isinstance(sql, str) or _normal(sql) not in known:
                if ours:
                    raise JournalDamaged("%s is a damaged journal of resolution-search: its %s %r does not"
                                         " have the layout of version %d" % (self.path, kind, named, version))
                raise NotAJournal("%s is not a journal of resolution-search: it holds the %s %r,"
                                  " which resolution-search does not make" % (self.path, kind, named))
        return int(version)

    @staticmethod
    def _tables(connection: sqlite3.Connection) -> Set[str]:
        rows = connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'").fetchall()
        return {str(row[0]) for row in rows if row[0] in TABLES}


def _layout_name(sql: str) -> Tuple[str, str]:
    words = _normal(sql).split()
    return words[1].lower(), words[2]


# The tables and indexes of every layout, by kind and name.
_NAMES = {_layout_name(sql) for layout in _LAYOUT.values() for sql in layout}


def is_locked(error: BaseException) -> bool:
    """Whether an SQLite error is another connection's lock (SQLITE_BUSY or SQLITE_LOCKED)."""
    return isinstance(error, sqlite3.OperationalError) and (
        "locked" in str(error) or "busy" in str(error))


def locked_message(path: str) -> str:
    return "the journal %s is locked by another process: it is left as it is; try again once that" \
        " process has let it go" % path


def journal_error(path: str, error: sqlite3.DatabaseError) -> JournalError:
    """What an SQLite error met in opening or reading the journal at ``path`` says of the file."""
    text = str(error)
    if is_locked(error):
        return JournalLocked(locked_message(path))
    if "readonly" in text or "read-only" in text:
        return JournalReadOnly("%s cannot be written: %s" % (path, text))
    if "disk I/O error" in text or "disk is full" in text:
        # The disk, not the file: a journal all the same.
        return JournalError("%s cannot be opened now: %s (is the disk full?); it is left as it is"
                            % (path, text))
    if isinstance(error, sqlite3.DatabaseError) and "malformed" in text:
        return JournalDamaged("%s is a damaged journal of resolution-search: SQLite's integrity check"
                              " fails: %s" % (path, text))
    return NotAJournal("%s is not a journal of resolution-search: %s" % (path, text))


def _directory_writable(path: str) -> bool:
    return os.access(os.path.dirname(os.path.abspath(path)), os.W_OK)


def _check_writable(path: str) -> None:
    """Raises :class:`JournalReadOnly` where the journal cannot be written: SQLite makes its
    -wal and -shm files beside it."""
    folder = os.path.dirname(os.path.abspath(path))
    if _directory_writable(path):
        if os.path.exists(path) and not os.access(path, os.W_OK):
            raise JournalReadOnly("%s cannot be written: the file is read-only (it can be read,"
                                  " as show does)" % path)
        return
    try:
        mount = bool(os.statvfs(folder).f_flag & os.ST_RDONLY)
    except OSError:
        mount = False
    raise JournalReadOnly("%s cannot be written: its directory %s is %s (it can be read, as show does)"
                          % (path, folder, "on a read-only mount" if mount else "read-only"))


# The threads of this process that have said they wait for a journal, by its path: the
# first says so, the last that it is free again (unless it gave up waiting: its error says
# what follows).
_WAITING: Dict[str, int] = {}
_WAITING_LOCK = threading.Lock()


def _waiting(path: str, change: int, freed: bool = False) -> None:
    with _WAITING_LOCK:
        before = _WAITING.get(path, 0)
        _WAITING[path] = before + change
        if not _WAITING[path]:
            del _WAITING[path]
        if before == 0:
            _say("the journal %s is locked by another process; waiting for it to let go" % path)
        elif before + change == 0 and freed:
            _say("the journal %s is free again" % path)


def _say(line: str) -> None:
    if sys.stderr is not None:
        try:
            # One write: another thread's line (progress, say) cannot come between the text
            # and its newline.
            sys.stderr.write("resolution-search: %s\n" % line)
            sys.stderr.flush()
        except (OSError, ValueError):
            pass  # a closed or broken stderr: the wait goes on unsaid


# The journal files this process has open, by device and inode, with the
# number of databases open on each.
_OPEN_FILES: Dict[Tuple[int, int], int] = {}
_OPEN_FILES_LOCK = threading.Lock()


def _identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def _in_use(path: str) -> bool:
    identity = _identity(path)
    with _OPEN_FILES_LOCK:
        return identity is not None and identity in _OPEN_FILES


def _register(path: str) -> Optional[Tuple[int, int]]:
    identity = _identity(path)
    if identity is not None:
        with _OPEN_FILES_LOCK:
            _OPEN_FILES[identity] = _OPEN_FILES.get(identity, 0) + 1
    return identity


def _unregister(identity: Optional[Tuple[int, int]]) -> None:
    if identity is None:
        return
    with _OPEN_FILES_LOCK:
        left = _OPEN_FILES.get(identity, 0) - 1
        if left > 0:
            _OPEN_FILES[identity] = left
        else:
            _OPEN_FILES.pop(identity, None)


def _lenient_text(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def _wal_header(path: str) -> bool:
    """Whether the file is an SQLite database in WAL mode, as its header says."""
    try:
        with open(path, "rb") as file:
            header = file.read(20)
    except OSError:
        return False
    return header[:16] == b"SQLite format 3\x00" and header[18:20] == b"\x02\x02"


def _is_sqlites_own(entry: Tuple[Any, Any, Any]) -> bool:
    kind, name, sql = entry
    if not isinstance(name, str):
        return False
    if kind == "table" and name in _SQLITE_TABLES:
        return True
    # The index of a UNIQUE or PRIMARY KEY constraint, which has no SQL of its own.
    return kind == "index" and sql is None and name.startswith("sqlite_autoindex_")


def _bring_up_to_date(connection: sqlite3.Connection, version: int) -> None:
    """Brings an empty file (-1) or a journal of an older layout to the current one, in the
    caller's transaction; makes any table a journal lacks."""
    if version in (0, 1):
        tables = Database._tables(connection)
        # Landed: the command outputs' resolution had the type INTEGER, the searches no owner.
        # Layouts 0 and 1: no seed of an evaluation or a claim, no margin or repeats of a
        # search, nor what layout 3 adds. Each table made anew under its name, with every row
        # as it was (a claim's seed -1, an evaluation's NULL: measured without one).
        rebuilt: List[Tuple[str, str, Optional[str]]] = [
            ("searches", _SEARCHES, "searches_by_key"),
            ("evaluations", _EVALUATIONS, "evaluations_by_key"),
            ("claims", _CLAIMS, None)]
        if version == 0:
            rebuilt.append(("command_outputs", _COMMAND_OUTPUTS, "command_outputs_key_resolution"))
        for table, made, index in rebuilt:
            if table in tables:
                _rebuild(connection, table, made, index)
    elif version == 2:
        # Layout 2: the columns of layout 3 added in place, NULL in every row (a search
        # maximised over every whole number without a budget; no metric line kept).
        tables = Database._tables(connection)
        for table, columns in _ADDED.items():
            if table in tables:
                for column in columns:
                    connection.execute("ALTER TABLE %s ADD COLUMN %s" % (table, column))
    for statement in _LAYOUT[SCHEMA_VERSION]:
        connection.execute(statement)
    if version != SCHEMA_VERSION:
        connection.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)


def _rebuild(connection: sqlite3.Connection, table: str, made: str, index: Optional[str]) -> None:
    columns = ", ".join(row[1] for row in connection.execute("PRAGMA table_info(%s)" % table))
    if index is not None:
        connection.execute("DROP INDEX IF EXISTS %s" % index)
    # The legacy rename leaves the references of other tables to this one as
    # they are (evaluations name the searches): they name the new table.
    connection.execute("PRAGMA legacy_alter_table = ON")
    try:
        connection.execute("ALTER TABLE %s RENAME TO %s_landed" % (table, table))
    finally:
        connection.execute("PRAGMA legacy_alter_table = OFF")
    connection.execute(made)
    connection.execute("INSERT INTO %s (%s) SELECT %s FROM %s_landed" % (table, columns, columns, table))
    connection.execute("DROP TABLE %s_landed" % table)


def _set_wal(database: Database) -> None:
    """Puts the file in WAL mode (it stays so). The change needs the file to itself for a moment
    and fails at once, without the busy timeout, while another process holds it: try again."""
    connection = database.connection()
    database.patiently(lambda: connection.execute("PRAGMA journal_mode = WAL").fetchall())


# Columns whose text is capped when read, so that a crafted file cannot fill
# the memory: what is longer reads as NULL (and so as unreadable).
def capped(column: str, limit: int) -> str:
    """A select expression for ``column`` that gives NULL for a value longer than ``limit``."""
    if not re.match(r"[a-z_]+\Z", column):
        raise ValueError("not a column name: %r" % (column,))
    return "CASE WHEN length(CAST(%s AS BLOB)) > %d THEN NULL ELSE %s END" % (column, limit, column)
