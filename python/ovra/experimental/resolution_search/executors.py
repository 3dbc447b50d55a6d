"""Executors of the runner's own: one that runs each call at once in the calling thread; and
what an objective notes about the evaluation it made (where it ran, which line of output its
metric came from), for the runner to journal with it."""

from __future__ import annotations

import concurrent.futures
import sys
import threading
from typing import Any, Callable, Dict, Optional, Tuple

__all__ = ["InlineExecutor", "HONEST_EXECUTORS", "note_worker", "note_metric_line", "take_notes"]


class _Notes(threading.local):
    """What the evaluation this thread is making has noted so far."""

    worker: Optional[str] = None
    metric_line: Optional[str] = None


_notes = _Notes()


def note_worker(name: str) -> None:
    """Names the worker that made the evaluation this thread is making, where that is not this
    thread (a command run on a cluster's worker): the objective notes it before it returns or
    raises, and the runner journals it as the evaluation's worker."""
    _notes.worker = name


def note_metric_line(line: Optional[str]) -> None:
    """Tells the line of output that the metric of the evaluation this thread is making was read
    from (an objective that reads its metric from a command's output)."""
    _notes.metric_line = line


def take_notes() -> Tuple[Optional[str], Optional[str]]:
    """The worker and the metric line noted in this thread since the last call, if any; the
    notes are cleared."""
    notes = _notes
    taken = notes.worker, notes.metric_line
    if taken != (None, None):
        notes.worker = notes.metric_line = None
    return taken


class InlineExecutor(concurrent.futures.Executor):
    """Runs each call at once in the calling thread: one worker and no pool."""

    # The base class takes the callable as positional-only from 3.9 on.
    if sys.version_info >= (3, 9):
        def submit(self, fn: Callable[..., Any], /, *args: Any,
                   **kwargs: Any) -> concurrent.futures.Future[Any]:
            return _run_now(fn, args, kwargs)
    else:
        def submit(self, fn: Callable[..., Any], *args: Any,
                   **kwargs: Any) -> concurrent.futures.Future[Any]:
            return _run_now(fn, args, kwargs)


def _run_now(fn: Callable[..., Any], args: Tuple[Any, ...],
             kwargs: Dict[str, Any]) -> concurrent.futures.Future[Any]:
    future: concurrent.futures.Future[Any] = concurrent.futures.Future()
    future.set_running_or_notify_cancel()
    try:
        future.set_result(fn(*args, **kwargs))
    except Exception as error:
        future.set_exception(error)
    return future


# Those whose successful cancel() means that the call never started.
HONEST_EXECUTORS = (concurrent.futures.ThreadPoolExecutor, concurrent.futures.ProcessPoolExecutor,
                     InlineExecutor)
