"""The command line's own table in the journal file: each run's stdout and stderr.

The search journal records metrics; this table keeps what the command
printed, so that a failed evaluation can be read afterwards. It lives in the
same SQLite file (see :mod:`.database`) and the journal never reads it. Every
run that started has a row, failed or not; a resolution run again after an
interruption has a row for each run.

Outputs are kept byte for byte: one that is UTF-8 as TEXT, any other as the
BLOB of its bytes; the arguments as a JSON list, whose escapes keep any
argument exactly.
"""

from __future__ import annotations

import json
import os
from dataclasses import dataclass
from typing import Any, List, Optional, Tuple, Union

from .command import CommandOutput
from .database import Database, JournalLocked, capped
from .journal import MAX_TEXT_BYTES, decode_resolution, encode_resolution
from .values import read_text, store_text

TABLE = "command_outputs"

# The most of one stored output read back: a crafted file cannot fill the memory.
MAX_OUTPUT_BYTES = 64 * 1024 * 1024


@dataclass(frozen=True)
class StoredOutput:
    key: str
    output: CommandOutput


class OutputStore:
    """The table in the journal file at ``path``, which is made when missing (and refused,
    unchanged, when it is no journal). Safe to use from several threads at once."""

    def __init__(self, path: Union[str, "os.PathLike[str]", Database], *, read_only: bool = False) -> None:
        # A Database given (that of the run's journal) is shared, and closed by its owner.
        self._shared = isinstance(path, Database)
        self._database = path if isinstance(path, Database) else Database(path, read_only=read_only)
        self.path = self._database.path

    def close(self) -> None:
        """Closes its connections (unless it shares the journal's); the store cannot be used
        afterwards."""
        if not self._shared:
            self._database.close()

    def __enter__(self) -> "OutputStore":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def stop_waiting(self) -> None:
        """An output whose commit meets the journal locked is no longer waited for: it is not
        kept (after a Ctrl-C, the evaluations themselves are what must be journaled or said)."""
        self._database.stop_waiting()

    def add(self, key: str, output: CommandOutput) -> None:
        try:
            self._add(key, output)
        except JournalLocked:
            pass  # only once stop_waiting was called

    def _add(self, key: str, output: CommandOutput) -> None:
        self._database.write(
            "INSERT INTO command_outputs (key, resolution, arguments, started, finished,"
            " returncode, timed_out, stdout, stderr) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (store_text(key), encode_resolution(output.resolution), json.dumps(output.arguments),
             output.started, output.finished, output.returncode, int(output.timed_out),
             store_text(output.stdout), store_text(output.stderr)),
            # Called from the command's worker threads, which may outlive the store.
            separate=True)

    def outputs(self, key: Optional[str] = None, resolution: Optional[int] = None) -> List[StoredOutput]:
        """Stored outputs, oldest first, of one key and resolution if given; rows that cannot be
        read are left out."""
        if TABLE not in self._database.tables:
            return []
        query = ("SELECT %s FROM command_outputs WHERE (? IS NULL OR key = ?)"
                 " AND (? IS NULL OR resolution = ?) ORDER BY id" % _COLUMNS)
        stored_key = None if key is None else store_text(key)
        stored_resolution = None if resolution is None else encode_resolution(resolution)
        rows = self._database.select(query, (stored_key, stored_key, stored_resolution, stored_resolution))
        return [found for found in map(_stored, rows) if found is not None]

    def outputs_after(self, after: int, key: Optional[str] = None) -> Tuple[int, List[StoredOutput]]:
        """The outputs (of ``key``, or of every key) stored after the id ``after``, oldest first,
        and the id of the newest row read (``after`` when there is none): what a reader that has
        seen up to ``after`` reads of new, found by the range of ids alone (NOT INDEXED)."""
        if TABLE not in self._database.tables:
            return after, []
        query = "SELECT %s, id FROM command_outputs NOT INDEXED WHERE id > ?" % _COLUMNS
        parameters: Tuple[Any, ...] = (after,)
        if key is not None:
            query += " AND key = ?"
            parameters += (store_text(key),)
        rows = self._database.select(query + " ORDER BY id", parameters)
        newest = max((row[-1] for row in rows), default=after)
        return newest, [found for found in map(_stored, rows) if found is not None]


_COLUMNS = "%s, resolution, %s, started, finished, returncode, timed_out, %s, %s" % (
    capped("key", MAX_TEXT_BYTES), capped("arguments", MAX_TEXT_BYTES), capped("stdout", MAX_OUTPUT_BYTES),
    capped("stderr", MAX_OUTPUT_BYTES))


def _stored(row: Tuple[Any, ...]) -> Optional[StoredOutput]:
    """One row of outputs as read; None for one whose key, resolution or arguments cannot be read."""
    name, number, arguments = read_text(row[0]), decode_resolution(row[1]), _arguments(row[2])
    if name is None or number is None or arguments is None:
        return None
    return StoredOutput(key=name, output=CommandOutput(
        resolution=number, arguments=arguments, started=_float(row[3]),
        finished=_float(row[4]), returncode=row[5] if type(row[5]) is int else None,
        timed_out=row[6] == 1, stdout=read_text(row[7]) or "", stderr=read_text(row[8]) or ""))


def _arguments(value: Any) -> Optional[List[str]]:
    if not isinstance(value, str):
        return None
    try:
        arguments = json.loads(value, parse_int=_no_number, parse_float=_no_number,
                               parse_constant=_no_number, object_pairs_hook=_no_number)
    except (ValueError, RecursionError):
        return None
    if not isinstance(arguments, list) or not all(isinstance(item, str) for item in arguments):
        return None
    return arguments


def _no_number(text: Any) -> Any:
    raise ValueError("not an argument list")


def _float(value: Any) -> float:
    return float(value) if type(value) in (int, float) else float("nan")
