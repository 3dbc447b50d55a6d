"""The command line's own table in the journal file: each run's stdout and stderr.

The search journal records metrics; this table keeps what the command
printed, so that a failed evaluation can be read afterwards. It lives in the
same SQLite file under its own name and the journal never reads it. Every
run that started has a row, failed or not; a resolution run again after an
interruption has a row for each run.
"""

from __future__ import annotations

import json
import os
import sqlite3
from dataclasses import dataclass
from typing import List, Optional, Union

from .command import CommandOutput

TABLE = "command_outputs"

_SCHEMA = """
CREATE TABLE IF NOT EXISTS command_outputs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key TEXT NOT NULL,
    resolution INTEGER NOT NULL,
    arguments TEXT NOT NULL,
    started REAL NOT NULL,
    finished REAL NOT NULL,
    returncode INTEGER,
    timed_out INTEGER NOT NULL,
    stdout TEXT NOT NULL,
    stderr TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS command_outputs_key_resolution ON command_outputs (key, resolution);
"""

# Two processes may share the file (a run and a `show`, two runs on one
# journal): a writer waits for the other's transaction instead of failing.
BUSY_TIMEOUT_SECONDS = 30.0


@dataclass(frozen=True)
class StoredOutput:
    key: str
    output: CommandOutput


class OutputStore:
    """The table in the SQLite file at ``path``, made when missing.

    Each call opens its own connection, so that the command's worker threads
    can record at the same time.
    """

    def __init__(self, path: Union[str, "os.PathLike[str]"]) -> None:
        self.path = os.fspath(path)
        with self._connect() as connection:
            connection.executescript(_SCHEMA)

    def _connect(self) -> "_Connection":
        return _Connection(self.path)

    def add(self, key: str, output: CommandOutput) -> None:
        with self._connect() as connection:
            connection.execute(
                "INSERT INTO command_outputs (key, resolution, arguments, started, finished,"
                " returncode, timed_out, stdout, stderr) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (key, output.resolution, json.dumps(output.arguments), output.started,
                 output.finished, output.returncode, int(output.timed_out),
                 output.stdout, output.stderr),
            )

    def outputs(self, key: Optional[str] = None, resolution: Optional[int] = None) -> List[StoredOutput]:
        """Stored outputs, oldest first, of one key and resolution if given."""
        query = ("SELECT key, resolution, arguments, started, finished, returncode, timed_out,"
                 " stdout, stderr FROM command_outputs WHERE (? IS NULL OR key = ?)"
                 " AND (? IS NULL OR resolution = ?) ORDER BY id")
        with self._connect() as connection:
            rows = connection.execute(query, (key, key, resolution, resolution)).fetchall()
        return [
            StoredOutput(key=row[0], output=CommandOutput(
                resolution=row[1], arguments=list(json.loads(row[2])), started=row[3],
                finished=row[4], returncode=row[5], timed_out=bool(row[6]),
                stdout=row[7], stderr=row[8]))
            for row in rows
        ]


class _Connection:
    """A connection for one transaction: committed on success, closed either way."""

    def __init__(self, path: str) -> None:
        self._connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS)

    def __enter__(self) -> sqlite3.Connection:
        self._connection.execute("PRAGMA journal_mode=WAL")
        return self._connection

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        try:
            if kind is None:
                self._connection.commit()
            else:
                self._connection.rollback()
        finally:
            self._connection.close()
