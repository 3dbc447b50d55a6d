"""Fingerprints of the code a search measures, in the keys of the journal.

A default key names what a measurement depends on. The code measured is part of that: the
files named on a command line (``train.py``), the classes of an estimator. A fingerprint is
the SHA-256 of such a file's content or of a class's source, so that an edited script or
transformer makes another key, measured anew, while the older measurements stay in the
journal under their own key. In a key it reads ``[train.py sha256:1a2b3c4d5e6f size 1234]``
(a file) or ``[Resize sha256:1a2b3c4d5e6f]`` (a class): the name, the first
:data:`DIGEST_DIGITS` hex digits of the digest, a file's size in bytes.

A journal of an earlier release keyed the same search without fingerprints. Such a key is
kept, as that release kept it, when its measurements are not older than the code: when no
fingerprinted file was modified after the earliest start of those measurements (a file
modified later may have changed). :func:`choose_key` makes that choice and says why nothing
is taken when it takes nothing.
"""

from __future__ import annotations

import hashlib
import inspect
import marshal
import os
import re
import sys
import types
from dataclasses import dataclass
from typing import TYPE_CHECKING, Dict, Iterable, List, Optional, Sequence, Tuple

if TYPE_CHECKING:
    # Only the journal a caller opened is used: importing this module opens nothing.
    from .journal import Journal, JournalRecord

__all__ = ["DIGEST_DIGITS", "Fingerprint", "KeyChoice", "file_fingerprints", "class_fingerprints",
           "marks", "choose_key"]

# Hex digits of a digest shown in a key: 48 bits, short to read and never alike by chance
# among the versions of one file.
DIGEST_DIGITS = 12

# Arguments that are placeholders name another file at each resolution, if any.
_PLACEHOLDERS = ("{}", "{seed}", "{worker}")

_MARK = re.compile(r" \[(?P<name>.+?) sha256:(?P<digest>[0-9a-f]{%d})(?: size (?P<size>\d+))?\]"
                   % DIGEST_DIGITS)


@dataclass(frozen=True)
class Fingerprint:
    """One file or class as measured: its name in the key, its digest and (a file's) size."""

    name: str
    digest: str
    size: Optional[int]
    # The files whose modification times date the code; None when it cannot be dated (a
    # class without a source file).
    files: Optional[Tuple[str, ...]]

    def mark(self) -> str:
        size = "" if self.size is None else " size %d" % self.size
        return "[%s sha256:%s%s]" % (self.name, self.digest[:DIGEST_DIGITS], size)


@dataclass(frozen=True)
class KeyChoice:
    """The key a search takes, and why it takes nothing measured under a similar key (None
    when there is nothing to say)."""

    key: str
    reason: Optional[str] = None


def file_fingerprints(arguments: Sequence[str]) -> List[Fingerprint]:
    """The fingerprints of the arguments that are existing regular files, relative to the
    working directory, in their order: a whole argument only (``--data=train.csv`` is none),
    never one holding a placeholder, never a file this user cannot read, and never a program
    looked up on the PATH (a first argument without a directory: the file of that name here
    is not the one run)."""
    found = []
    for position, argument in enumerate(arguments):
        if not argument or any(mark in argument for mark in _PLACEHOLDERS):
            continue
        if position == 0 and os.sep not in argument:
            continue
        if not os.path.isfile(argument):
            continue
        digest = hashlib.sha256()
        size = 0
        try:
            with open(argument, "rb") as opened:
                for block in iter(lambda: opened.read(1 << 20), b""):
                    digest.update(block)
                    size += len(block)
        except OSError:
            # Not readable by this user: nothing to fingerprint, as for a missing file.
            continue
        found.append(Fingerprint(os.path.basename(argument) or argument, digest.hexdigest(), size,
                                 (argument,)))
    return found


def class_fingerprints(classes: Iterable[type]) -> List[Fingerprint]:
    """The fingerprints of ``classes`` (each once, in their order): each the digest of the
    source of the class and of every class it inherits from but ``object``, so that an edited
    base class changes it too."""
    found: Dict[type, Fingerprint] = {}
    for cls in classes:
        if cls in found:
            continue
        digest = hashlib.sha256()
        files: Optional[List[str]] = []
        for part in cls.__mro__:
            if part is object:
                continue
            code, where = _class_code(part)
            digest.update(("%s.%s\n" % (part.__module__, part.__qualname__)).encode("utf-8", "surrogatepass"))
            digest.update(code)
            if where is None or files is None:
                files = None
            elif where not in files:
                files.append(where)
        found[cls] = Fingerprint(cls.__qualname__, digest.hexdigest(), None,
                                 None if files is None else tuple(files))
    return list(found.values())


def _class_code(cls: type) -> Tuple[bytes, Optional[str]]:
    """What stands for a class's code, and the file that dates it (None: none does).

    Its source where the interpreter can find it; else the content of its module's file (a
    compiled extension, a module shipped without its source); else, for a class made where
    no file holds it (the interactive interpreter, ``exec``), the marshalled code of its
    functions, which dates nothing.
    """
    try:
        source = inspect.getsource(cls)
        where = inspect.getsourcefile(cls)
    except (OSError, TypeError):
        pass
    else:
        if where is not None and os.path.isfile(where):
            return source.encode("utf-8", "surrogatepass"), where
    module = sys.modules.get(cls.__module__)
    path = getattr(module, "__file__", None)
    if isinstance(path, str) and os.path.isfile(path):
        with open(path, "rb") as opened:
            return hashlib.sha256(opened.read()).digest(), path
    code = [marshal.dumps(value.__code__) for _, value in sorted(vars(cls).items())
            if isinstance(value, types.FunctionType)]
    return b"".join(code), None


def marks(fingerprints: Sequence[Fingerprint]) -> str:
    """The fingerprints as a key holds them, each after a space."""
    return "".join(" " + fingerprint.mark() for fingerprint in fingerprints)


def choose_key(journal: Journal, stem: str, fingerprints: Sequence[Fingerprint], suffix: str = "",
               earlier: Sequence[str] = ()) -> KeyChoice:
    """The key of a search whose key is ``stem``, the fingerprints' marks, then ``suffix``.

    When that key has no measurements in ``journal``, the key an earlier release gave the
    same search (``stem`` and ``suffix`` alone, then the keys of ``earlier``) is taken where
    it has measurements that no fingerprinted file is newer than. Otherwise the reason why
    nothing is taken names what differs: the files or classes of the key of the same search
    measured last with other fingerprints, else those modified after the measurements of an
    earlier key.
    """
    key = stem + marks(fingerprints) + suffix
    if _measurements(journal, key):
        return KeyChoice(key)
    stale: Optional[str] = None
    for old in dict.fromkeys([stem + suffix, *earlier]):
        records = _measurements(journal, old) if old != key else []
        if not records:
            continue
        started = min(record.started for record in records)
        undated = [fingerprint.name for fingerprint in fingerprints if fingerprint.files is None]
        newer = [fingerprint.name for fingerprint in fingerprints if fingerprint.files is not None
                 and any(_modified(path) > started for path in fingerprint.files)]
        if not newer and not undated:
            return KeyChoice(old)
        if stale is None and newer:
            stale = "%s %s modified after the %s of key %s were made" % (
                ", ".join(newer), "was" if len(newer) == 1 else "were", _count(records), old)
        elif stale is None:
            stale = "%s %s no source file that tells whether %s changed since the %s of key %s were made" % (
                ", ".join(undated), "has" if len(undated) == 1 else "have",
                "it" if len(undated) == 1 else "they", _count(records), old)
    other = _other_fingerprints(journal, key, stem, suffix, fingerprints)
    return KeyChoice(key, other if other is not None else stale)


def _other_fingerprints(journal: Journal, key: str, stem: str, suffix: str,
                        fingerprints: Sequence[Fingerprint]) -> Optional[str]:
    """What differs from the key of the same search with other fingerprints measured last."""
    newest: Optional[Tuple[float, str, List[JournalRecord]]] = None
    for other in journal.keys():
        if other == key or not other.startswith(stem) or not other.endswith(suffix):
            continue
        middle = other[len(stem):len(other) - len(suffix)]
        if not middle or _MARK.sub("", middle):
            continue
        records = _measurements(journal, other)
        if records:
            last = max(record.finished for record in records)
            if newest is None or last > newest[0]:
                newest = (last, other, records)
    if newest is None:
        return None
    _, other, records = newest
    middle = other[len(stem):len(other) - len(suffix)]
    then = [(found.group("name"), found.group(0)) for found in _MARK.finditer(middle)]
    now = [(fingerprint.name, " " + fingerprint.mark()) for fingerprint in fingerprints]
    names = [name for name, mark in now if (name, mark) not in then]
    names += [name for name, mark in then if (name, mark) not in now and name not in names]
    # The same marks in another order: each of them tells nothing apart.
    names = names or [name for name, _ in now]
    if len(names) == 1:
        what = "%s is not the one" % names[0]
    else:
        what = "%s are not the ones" % ", ".join(names)
    return "%s that the %s of key %s were made with" % (what, _count(records), other)


def _measurements(journal: Journal, key: str) -> List[JournalRecord]:
    """The measurements a search under ``key`` would take, with and without repeats."""
    return list(journal.measured(key).values()) + list(journal.measured_repeats(key).values())


def _modified(path: str) -> float:
    """When the file was last modified; a file gone or unreadable counts as modified now."""
    try:
        return os.stat(path).st_mtime
    except OSError:
        return float("inf")


def _count(records: Sequence[JournalRecord]) -> str:
    return "1 evaluation" if len(records) == 1 else "%d evaluations" % len(records)
