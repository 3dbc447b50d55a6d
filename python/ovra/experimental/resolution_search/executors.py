"""Executors of the runner's own: one that runs each call at once in the calling thread."""

from __future__ import annotations

import concurrent.futures
import sys
from typing import Any, Callable, Dict, Tuple

__all__ = ["InlineExecutor", "HONEST_EXECUTORS"]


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
