"""Who runs a search or an evaluation, and whether that run is still alive.

A run on a journal claims each evaluation it makes and beats a heartbeat, so
that another run on the same journal can tell a claim of a live run (wait for
its result) from one left by a run that died (void: evaluate it). On the
same host a run is dead when no process has its pid, or one that started at
another time has (pids are reused); on any host, when its heartbeat is older
than a minute.
"""

from __future__ import annotations

import os
import socket
import uuid
from dataclasses import dataclass
from typing import Any, Optional

__all__ = ["Owner", "HEARTBEAT_SECONDS", "DEAD_AFTER_SECONDS", "is_alive", "is_gone", "process_started"]

HEARTBEAT_SECONDS = 10.0
DEAD_AFTER_SECONDS = 60.0


def process_started(pid: int) -> Optional[int]:
    """When the process ``pid`` started, in clock ticks since boot; None when no such process
    exists or the system does not tell."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            fields = stat.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    try:
        # Field 22 of the file; the split starts at field 3, after the name.
        return int(fields[19])
    except (IndexError, ValueError):
        return None


@dataclass(frozen=True)
class Owner:
    """One run: its own token, and the host, pid and start time of its process."""

    token: str
    host: str
    pid: int
    started: Optional[int]

    @classmethod
    def current(cls) -> Owner:
        pid = os.getpid()
        return cls(uuid.uuid4().hex, socket.gethostname(), pid, process_started(pid))


def is_alive(host: Any, pid: Any, started: Any, heartbeat: Any, now: float) -> bool:
    """Whether the run that stored these (untrusted values, as read) can still be running."""
    # A heartbeat far in the future (a crafted file, a clock far off) is no sign of life either.
    if type(heartbeat) not in (int, float) or not abs(now - heartbeat) <= DEAD_AFTER_SECONDS:
        return False
    if host != socket.gethostname():
        return True
    if type(pid) is not int or pid <= 0:
        return False
    if os.path.isdir("/proc/self"):
        actual = process_started(pid)
        return actual is not None and (started is None or actual == started)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except (PermissionError, OverflowError):
        pass
    return True


def is_gone(host: Any, pid: Any, started: Any) -> bool:
    """Whether the run that stored these (untrusted values, as read) is dead for good: a run of
    this host whose process no longer exists (or whose pid another process has taken). A run
    of another host whose heartbeat stopped may yet beat again."""
    if host != socket.gethostname() or type(pid) is not int or pid <= 0 or not os.path.isdir("/proc/self"):
        return False
    actual = process_started(pid)
    return actual is None or started is not None and actual != started
