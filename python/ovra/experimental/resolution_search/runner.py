"""Runs a resolution search: parallel speculative evaluation, a durable journal, resume.

The runner drives a real :class:`AurisectIterator` exactly as the plain loop
``for r, report in it: report(objective(r))`` does, and answers each
resolution it proposes from what is already measured (the journal, a finished
evaluation) or by waiting for it. The iterator only ever receives real
metrics, so the search is the sequential one whatever the number of workers.

Speculation only decides what to evaluate early. A copy of the iterator is
advanced with a stand-in metric for every resolution not measured yet; when
the copy comes to a comparison that involves a stand-in, it is copied once
for each outcome, and each copy goes on. The resolutions the copies propose,
nearest first, are the evaluations that the search may need next.
"""

from __future__ import annotations

import concurrent.futures
import copy
import functools
import heapq
import importlib
import math
import numbers
import os
import socket
import statistics
import sys
import threading
import time
import traceback
from concurrent.futures import FIRST_COMPLETED, wait
from dataclasses import asdict, dataclass, field
from decimal import Decimal
from fractions import Fraction
from typing import Any, Callable, Dict, List, Optional, Set, Tuple, Type, Union

from .aurisect import AurisectIterator
from .journal import Journal, check_journal_path

__all__ = ["run_search", "SearchResult", "Evaluation", "expected_evaluations"]

PathLike = Union[str, "os.PathLike[str]"]

_FAILURE_MODES = ("raise", "worst")

# Below this typical evaluation time (seconds) speculation never waits for
# running evaluations to end.
_SHORTEST_HOLD = 0.005


@dataclass(frozen=True)
class Evaluation:
    """One evaluation of the objective, or one answer taken from the journal."""

    resolution: int
    metric: Any
    seconds: float
    speculative: bool
    from_journal: bool
    failed: bool
    error: Optional[str]
    worker: Optional[str]


@dataclass
class SearchResult:
    """What a search found and how it got there."""

    best_resolution: int
    best_metric: Any
    proposals: List[int]
    evaluations: List[Evaluation]
    interval: Tuple[float, float]
    evaluated: int
    reused: int
    wasted: int
    key: Optional[str] = None

    def __repr__(self) -> str:
        return ("SearchResult(best_resolution=%r, best_metric=%r, interval=(%r, %r), proposals=%r,"
                " evaluated=%d, reused=%d, wasted=%d, key=%r, evaluations=<%d>)"
                % (self.best_resolution, self.best_metric, self.interval[0], self.interval[1],
                   self.proposals, self.evaluated, self.reused, self.wasted, self.key,
                   len(self.evaluations)))

    def to_dict(self) -> Dict[str, Any]:
        """The result as plain JSON data; metrics that are no JSON number become a float where that
        is exact, and their repr otherwise."""
        evaluations = []
        for evaluation in self.evaluations:
            entry = asdict(evaluation)
            entry["metric"] = _json_metric(evaluation.metric)
            evaluations.append(entry)
        return {
            "best_resolution": self.best_resolution,
            "best_metric": _json_metric(self.best_metric),
            "proposals": list(self.proposals),
            "evaluations": evaluations,
            "interval": [_json_metric(self.interval[0]), _json_metric(self.interval[1])],
            "evaluated": self.evaluated,
            "reused": self.reused,
            "wasted": self.wasted,
            "key": self.key,
        }


def _json_metric(metric: Any) -> Any:
    if metric is None or isinstance(metric, (bool, str)):
        return metric
    if isinstance(metric, numbers.Integral):
        return int(metric)
    if isinstance(metric, (numbers.Real, Decimal)):
        try:
            value = float(metric)
        except (TypeError, ValueError, OverflowError):
            return repr(metric)
        if not math.isfinite(value):
            # JSON has no infinities and no NaN.
            return repr(value) if isinstance(metric, float) else repr(metric)
        exact = Decimal(value) == metric if isinstance(metric, Decimal) else Fraction(value) == metric
        return value if exact else repr(metric)
    return repr(metric)


def expected_evaluations(min_resolution: int, max_resolution: int, tol: Optional[int] = None) -> int:
    """How many evaluations a search of these bounds makes, for a progress total.

    It is the count of the search whose metrics are all equal. The placement of
    the probes decides nearly all of it, so another search of the same bounds
    differs by one or two evaluations at most, at its end, where probes may fall
    on resolutions measured before.
    """
    iterator = AurisectIterator(min_resolution, max_resolution, tol)
    count = 0
    for _resolution, report in iterator:
        count += 1
        report(0)
    return count


# Speculation.


class _Undecided(Exception):
    """A comparison on a copy of the iterator that involves a metric not measured yet."""


class _Outcomes:
    """The outcome that the next comparison with a stand-in metric takes."""

    def __init__(self) -> None:
        self.next: Optional[bool] = None

    def take(self) -> bool:
        outcome = self.next
        if outcome is None:
            raise _Undecided()
        self.next = None
        return outcome


class _StandIn:
    """A metric not measured yet. The iterator asks only ``left > right``; whichever side the
    stand-in is on, the answer is the outcome chosen for this comparison."""

    __slots__ = ("_outcomes",)

    def __init__(self, outcomes: _Outcomes) -> None:
        self._outcomes = outcomes

    def __gt__(self, other: object) -> bool:
        return self._outcomes.take()

    # The reflected form of ``other > stand-in``.
    def __lt__(self, other: object) -> bool:
        return self._outcomes.take()

    def __deepcopy__(self, memo: Dict[int, Any]) -> _StandIn:
        return self

    def __repr__(self) -> str:
        return "<not measured>"


def _clone(iterator: AurisectIterator) -> AurisectIterator:
    """A copy of the iterator to try outcomes on. It is made from the instance's
    own attributes rather than by the copy protocol on the instance, which would
    leave a cache of its own (``__slotnames__``) in the class namespace."""
    kind = type(iterator)
    clone: AurisectIterator = kind.__new__(kind)
    vars(clone).update(copy.deepcopy(vars(iterator)))
    return clone


def _lookahead(iterator: AurisectIterator, metric_of: Callable[[int], Tuple[bool, Any]],
               limit: int) -> List[int]:
    """Up to ``limit`` resolutions the search may need, nearest first.

    ``metric_of(r)`` tells whether ``r`` is measured and with which metric.
    Nearness is the number of evaluations not yet measured on the way; among
    equally near ones, the outcome "left metric greater" comes first.
    """
    outcomes = _Outcomes()
    stand_in = _StandIn(outcomes)
    found: List[int] = []
    seen: Set[int] = set()
    order = 0
    # (unmeasured evaluations before, order, copy, outcome of its pending comparison)
    heap: List[Tuple[int, int, AurisectIterator, Optional[bool]]] = [
        (0, order, _clone(iterator), None)]
    budget = 8 * limit + 16
    while heap and len(found) < limit and budget > 0:
        budget -= 1
        depth, _, node, outcome = heapq.heappop(heap)
        steps = 0
        while steps < 10000:
            steps += 1
            outcomes.next = outcome
            outcome = None
            try:
                resolution, report = next(node)
            except StopIteration:
                break
            except _Undecided:
                # One copy per outcome; the node itself serves for the second.
                order += 1
                heapq.heappush(heap, (depth, order, _clone(node), True))
                order += 1
                heapq.heappush(heap, (depth, order, node, False))
                break
            measured, metric = metric_of(resolution)
            if measured:
                report(metric)
                continue
            if metric is _UNREACHABLE:
                break
            if resolution not in seen:
                seen.add(resolution)
                found.append(resolution)
            report(stand_in)
            order += 1
            heapq.heappush(heap, (depth + 1, order, node, None))
            break
    return found


_UNREACHABLE = object()


# Evaluation in a worker.


@dataclass
class _Outcome:
    """What a worker sends back: the metric or the exception, and when and where."""

    metric: Any
    error: Optional[BaseException]
    error_text: Optional[str]
    started: float
    finished: float
    seconds: float
    worker: str


def _worker_name() -> str:
    return "%s pid %d %s" % (socket.gethostname(), os.getpid(), threading.current_thread().name)


def _evaluate(objective: Callable[[int], Any], resolution: int) -> _Outcome:
    started = time.time()
    clock = time.perf_counter()
    try:
        metric = objective(resolution)
    except Exception as error:
        seconds = time.perf_counter() - clock
        return _Outcome(None, error, _error_text(error), started, time.time(), seconds, _worker_name())
    seconds = time.perf_counter() - clock
    return _Outcome(metric, None, None, started, time.time(), seconds, _worker_name())


def _error_text(error: BaseException) -> str:
    return "".join(traceback.format_exception_only(type(error), error)).strip()


class _InlineExecutor(concurrent.futures.Executor):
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


_HONEST_EXECUTORS = (concurrent.futures.ThreadPoolExecutor, concurrent.futures.ProcessPoolExecutor,
                     _InlineExecutor)


def _note_resolution(error: BaseException, resolution: int) -> None:
    note = "while evaluating resolution %d" % resolution
    if sys.version_info >= (3, 11):
        error.add_note(note)
        return
    notes = getattr(error, "__notes__", None)
    try:
        if isinstance(notes, list):
            notes.append(note)
        else:
            setattr(error, "__notes__", [note])
    except Exception:
        pass
    # Before 3.11 tracebacks do not show notes: the message carries it.
    args = error.args
    if len(args) == 1 and isinstance(args[0], str):
        error.args = (args[0] + " (" + note + ")",)
    elif not args:
        error.args = (note,)


def _interval(iterator: AurisectIterator) -> Tuple[float, float]:
    """The current ends of the search interval."""
    return float(getattr(iterator, "_a")), float(getattr(iterator, "_b"))


def _default_key(objective: Callable[[int], Any]) -> str:
    module = getattr(objective, "__module__", None)
    name = getattr(objective, "__qualname__", None)
    if not isinstance(module, str) or not isinstance(name, str):
        module, name = type(objective).__module__, type(objective).__qualname__
    return "%s.%s" % (module, name)


# The search.


@dataclass
class _Flight:
    future: concurrent.futures.Future[Any]
    resolution: int
    speculative: bool
    order: int
    submitted: float


@dataclass
class _Search:
    objective: Callable[[int], Any]
    workers: int
    executor: concurrent.futures.Executor
    journal: Optional[Journal]
    key: str
    search_id: Optional[int]
    on_failure: str
    on_evaluation: Optional[Callable[[Evaluation], None]]
    # The exceptions that "worst" counts as -inf; any other ends the search.
    failures: Tuple[Type[BaseException], ...] = (Exception,)
    measured: Dict[int, Any] = field(default_factory=dict)
    from_journal: Dict[int, Evaluation] = field(default_factory=dict)
    failed: Dict[int, BaseException] = field(default_factory=dict)
    flights: Dict[int, _Flight] = field(default_factory=dict)
    made: List[Evaluation] = field(default_factory=list)
    evaluations: List[Evaluation] = field(default_factory=list)
    submitted: int = 0
    # Whether a successful cancel() means that the call never started, as the
    # standard library's executors promise.
    trusts_cancel: bool = False

    def metric_of(self, resolution: int) -> Tuple[bool, Any]:
        if resolution in self.measured:
            return True, self.measured[resolution]
        if resolution in self.failed:
            if self.counts_as_worst(self.failed[resolution]):
                return True, float("-inf")
            return False, _UNREACHABLE
        return False, None

    def counts_as_worst(self, error: BaseException) -> bool:
        return self.on_failure == "worst" and isinstance(error, self.failures)

    def answer(self, iterator: AurisectIterator, resolution: int) -> Any:
        """The metric of a resolution the iterator proposed, waiting for it if need be."""
        while True:
            if resolution in self.measured:
                if resolution in self.from_journal:
                    self.report(self.from_journal.pop(resolution))
                return self.measured[resolution]
            if resolution in self.failed:
                if self.counts_as_worst(self.failed[resolution]):
                    return float("-inf")
                error = self.failed[resolution]
                _note_resolution(error, resolution)
                raise error
            hold = self.schedule(iterator, resolution)
            if not self.flights:
                raise RuntimeError("resolution %d is neither measured nor in flight" % resolution)
            timeout = None if hold is None else max(0.0, hold - time.time())
            done, _ = wait([flight.future for flight in self.flights.values()], timeout=timeout,
                           return_when=FIRST_COMPLETED)
            self.collect(done)

    def schedule(self, iterator: AurisectIterator, needed: int) -> Optional[float]:
        """Keeps up to ``workers`` evaluations in flight: the one needed now, then the nearest of
        those that may be needed next; cancels those that can no longer be needed.

        Returns a time until which speculation waits: while an evaluation that may be needed is
        about to end, its result is worth more than a guess started now, which would hold a
        worker for a whole evaluation time. ``None`` when nothing waits.
        """
        wanted: List[int] = [needed]
        if self.workers > 1:
            try:
                wanted = _lookahead(iterator, self.metric_of, self.workers) or wanted
            except Exception:
                # A metric that cannot be copied or compared with a stand-in:
                # no look-ahead, the search itself is unaffected.
                wanted = [needed]
        reachable = set(wanted)
        low, high = _interval(iterator)
        for resolution, flight in list(self.flights.items()):
            if resolution in reachable or flight.future.done():
                continue
            if not self.trusts_cancel and math.floor(low) - 1 <= resolution <= math.ceil(high) + 1:
                # Such an executor may cancel a call that runs on (dask's
                # does): cancel only what lies outside the interval, which no
                # later probe can reach, so that nothing runs twice.
                continue
            if flight.future.cancel():
                del self.flights[resolution]
        hold = self.hold_until(reachable)
        busy = sum(1 for flight in self.flights.values() if not flight.future.done())
        for resolution in wanted:
            if busy >= self.workers:
                break
            if resolution in self.flights or resolution in self.measured or resolution in self.failed:
                continue
            if hold is not None and resolution != needed:
                break
            if self.journal is not None:
                # Another process sharing the journal may have measured it meanwhile.
                record = self.journal.measured(self.key, resolution).get(resolution)
                if record is not None:
                    self.remember_journal(record.resolution, record.metric, record.seconds,
                                          record.worker)
                    continue
            self.submit(resolution, speculative=resolution != needed)
            busy += 1
        return hold

    def hold_until(self, reachable: Set[int]) -> Optional[float]:
        """When speculation should wait for a running evaluation that may be needed and is about to
        end (it has run between half and five quarters of the typical evaluation time)."""
        seconds = [evaluation.seconds for evaluation in self.made if not evaluation.failed]
        if not seconds:
            return None
        typical = statistics.median(seconds)
        if typical < _SHORTEST_HOLD:
            # Evaluations so short that waiting would cost more than it saves.
            return None
        now = time.time()
        until: Optional[float] = None
        for flight in self.flights.values():
            if flight.resolution in reachable and not flight.future.done():
                if 0.5 * typical <= now - flight.submitted <= 1.25 * typical:
                    end = flight.submitted + 1.25 * typical
                    until = end if until is None else min(until, end)
        return until

    def submit(self, resolution: int, speculative: bool) -> None:
        self.submitted += 1
        future = self.executor.submit(_evaluate, self.objective, resolution)
        self.flights[resolution] = _Flight(future, resolution, speculative, self.submitted, time.time())

    def remember_journal(self, resolution: int, metric: Any, seconds: float, worker: str) -> None:
        self.measured[resolution] = metric
        self.from_journal[resolution] = Evaluation(resolution, metric, seconds, False, True, False,
                                                   None, worker)

    def collect(self, done: Any) -> None:
        """Journals and keeps every finished evaluation among ``done``, in the order submitted."""
        flights = sorted((flight for flight in self.flights.values() if flight.future in done),
                         key=lambda flight: flight.order)
        for flight in flights:
            del self.flights[flight.resolution]
            if flight.future.cancelled():
                continue
            self.finish(flight)

    def finish(self, flight: _Flight) -> None:
        outcome = _outcome_of(flight)
        if self.journal is not None:
            _journal_outcome(self.journal, self.key, self.search_id, flight, outcome)
        failed = outcome.error is not None
        if outcome.error is not None:
            self.failed[flight.resolution] = outcome.error
        else:
            self.measured[flight.resolution] = outcome.metric
        evaluation = Evaluation(flight.resolution, outcome.metric, outcome.seconds, flight.speculative,
                                False, failed, outcome.error_text, outcome.worker)
        self.made.append(evaluation)
        self.report(evaluation)

    def report(self, evaluation: Evaluation) -> None:
        self.evaluations.append(evaluation)
        if self.on_evaluation is not None:
            self.on_evaluation(evaluation)

    def wind_down(self, wait_running: bool, path: Optional[str]) -> None:
        """Cancels what has not started and journals what has finished. What still runs is waited
        for if asked, and otherwise journaled by itself when it ends: a result that arrives after
        the search is still a real measurement."""
        for flight in self.flights.values():
            flight.future.cancel()
        if wait_running:
            wait([flight.future for flight in self.flights.values()])
        self.collect({flight.future for flight in self.flights.values() if flight.future.done()})
        if self.flights and path is not None:
            _LateResults(path, self.key, self.search_id, list(self.flights.values()))
        self.flights.clear()


def _outcome_of(flight: _Flight) -> _Outcome:
    error = flight.future.exception()
    if error is None:
        outcome: _Outcome = flight.future.result()
        return outcome
    # The executor itself failed to run the call (a broken pool, a result
    # that could not be sent back).
    now = time.time()
    return _Outcome(None, error, _error_text(error), flight.submitted, now, now - flight.submitted,
                    "executor")


def _journal_outcome(journal: Journal, key: str, search_id: Optional[int], flight: _Flight,
                     outcome: _Outcome) -> None:
    journal.add_evaluation(
        key, flight.resolution, outcome.metric, status="ok" if outcome.error is None else "failed",
        error=outcome.error_text, started=outcome.started, finished=outcome.finished,
        seconds=outcome.seconds, worker=outcome.worker, speculative=flight.speculative,
        search=search_id)


class _LateResults:
    """Journals the evaluations that were still running when a search ended, as they end, from
    whichever thread completes them, through a journal connection of their own."""

    def __init__(self, path: str, key: str, search_id: Optional[int], flights: List[_Flight]) -> None:
        self._journal = Journal(path)
        self._key = key
        self._search_id = search_id
        self._left = len(flights)
        self._lock = threading.Lock()
        for flight in flights:
            flight.future.add_done_callback(functools.partial(self._done, flight))

    def _done(self, flight: _Flight, future: concurrent.futures.Future[Any]) -> None:
        try:
            if not future.cancelled():
                _journal_outcome(self._journal, self._key, self._search_id, flight, _outcome_of(flight))
        finally:
            with self._lock:
                self._left -= 1
                last = self._left == 0
            if last:
                self._journal.close()


class _Progress:
    """The progress bar on stderr, and below it a line with the interval and the best so far
    (beside the counts an 80-column terminal would cut them off); does nothing at all when
    off."""

    def __init__(self, enabled: bool, total: int) -> None:
        self._bar: Any = None
        self._status: Any = None
        if enabled:
            tqdm: Any = importlib.import_module("tqdm").tqdm
            # tqdm draws nothing at all on a terminal that reports no size (a
            # pseudo-terminal nobody sized): such a one is taken as 80 x 24.
            columns, lines = _terminal_size(sys.stderr)
            width: Dict[str, Any] = {"dynamic_ncols": True} if columns > 0 and lines > 0 \
                else {"ncols": columns or 80, "nrows": lines or 24}
            # Redrawn at every step (a search makes few), so that the two lines agree.
            self._bar = tqdm(total=total, file=sys.stderr, unit="eval", desc="resolution search",
                             position=0, mininterval=0, **width)
            self._status = tqdm(total=0, file=sys.stderr, position=1, bar_format="{desc}", **width)

    def step(self, iterator: AurisectIterator) -> None:
        bar = self._bar
        if bar is None:
            return
        if bar.n + 1 > bar.total:
            bar.total = bar.n + 1
        self._status.set_description_str(_state(iterator), refresh=False)
        bar.update(1)
        self._status.refresh()

    def close(self, iterator: AurisectIterator, finished: bool) -> None:
        bar = self._bar
        if bar is not None:
            if finished:
                # The expected total was an estimate; a search that stopped
                # early keeps it, and so shows how far it came.
                bar.total = bar.n
                # The interval as the last comparison left it.
                self._status.set_description_str(_state(iterator), refresh=False)
            bar.refresh()
            self._status.refresh()
            # In this order both lines stay, the bar above the status.
            bar.close()
            self._status.close()


def _state(iterator: AurisectIterator) -> str:
    """The search's interval and best resolution so far, for the progress display."""
    try:
        best = iterator.best_resolution
        return "interval %.6g..%.6g, best %d (%r)" % (*_interval(iterator), best, iterator._get_metric(best))
    except Exception:
        return ""


def _terminal_size(stream: Any) -> Tuple[int, int]:
    """The columns and lines of the terminal ``stream`` writes to; 0 for what it does not tell."""
    try:
        size = os.get_terminal_size(stream.fileno())
    except (AttributeError, ValueError, OSError):
        return 0, 0
    return size.columns, size.lines


def run_search(objective: Callable[[int], Any], min_resolution: int, max_resolution: int,
               tol: Optional[int] = None, *, workers: int = 1,
               executor: Optional[concurrent.futures.Executor] = None,
               journal: Optional[PathLike] = None, key: Optional[str] = None,
               progress: Optional[bool] = None, on_failure: str = "raise",
               on_evaluation: Optional[Callable[[Evaluation], None]] = None,
               failures: Tuple[Type[BaseException], ...] = (Exception,)) -> SearchResult:
    """Searches ``min_resolution`` to ``max_resolution`` for the resolution where ``objective``
    is largest, with up to ``workers`` evaluations at a time.

    The result is that of the plain loop ``for r, report in AurisectIterator(min_resolution,
    max_resolution, tol): report(objective(r))`` whatever ``workers``, ``executor`` and
    ``journal`` are. ``executor`` is any ``concurrent.futures.Executor`` (by default a thread
    pool of ``workers`` threads when ``workers`` > 1, the calling thread otherwise).
    ``journal`` is an SQLite file that keeps every evaluation under ``key`` (by default the
    objective's module and qualified name); a later search with the same key takes every
    resolution measured there from it. ``progress`` shows a bar on stderr (by default when
    stderr is a terminal). ``on_failure`` is "raise" (the objective's exception ends the search)
    or "worst" (a failed evaluation counts as ``-inf``); ``failures`` are the exceptions that
    "worst" counts so, any other ends the search as with "raise". ``on_evaluation`` is called in
    the calling thread with each evaluation once it is journaled.
    """
    if not callable(objective):
        raise TypeError("objective must be callable, not %s" % type(objective).__name__)
    if isinstance(workers, bool) or not isinstance(workers, int):
        raise TypeError("workers must be an int, not %s" % type(workers).__name__)
    if workers < 1:
        raise ValueError("workers must be >= 1, not %d" % workers)
    if executor is not None and not isinstance(executor, concurrent.futures.Executor):
        raise TypeError("executor must be a concurrent.futures.Executor, not %s"
                        % type(executor).__name__)
    if key is not None and not isinstance(key, str):
        raise TypeError("key must be a str, not %s" % type(key).__name__)
    if progress is not None and not isinstance(progress, bool):
        raise TypeError("progress must be None, True or False, not %s" % type(progress).__name__)
    if on_failure not in _FAILURE_MODES:
        raise ValueError("on_failure must be 'raise' or 'worst', not %r" % (on_failure,))
    if not isinstance(failures, tuple) or not all(
            isinstance(kind, type) and issubclass(kind, BaseException) for kind in failures):
        raise TypeError("failures must be a tuple of exception classes")
    if on_evaluation is not None and not callable(on_evaluation):
        raise TypeError("on_evaluation must be callable, not %s" % type(on_evaluation).__name__)
    path = check_journal_path(journal) if journal is not None else None
    iterator = AurisectIterator(min_resolution, max_resolution, tol)
    try:
        next(_clone(iterator))
    except StopIteration:
        raise ValueError("nothing to search: the range %r..%r is within the tolerance %r"
                         % (min_resolution, max_resolution, iterator.tol)) from None
    if key is None:
        key = _default_key(objective)
    if progress is None:
        progress = sys.stderr is not None and sys.stderr.isatty()

    opened = Journal(path) if path is not None else None
    owned: Optional[concurrent.futures.Executor] = None
    if executor is None:
        if workers > 1:
            owned = concurrent.futures.ThreadPoolExecutor(max_workers=workers,
                                                          thread_name_prefix="resolution-search")
            executor = owned
        else:
            executor = _InlineExecutor()
    search = _Search(objective, workers, executor, opened, key, None, on_failure, on_evaluation,
                     failures)
    search.trusts_cancel = type(executor) in _HONEST_EXECUTORS
    proposals: List[int] = []
    bar = _Progress(progress, expected_evaluations(min_resolution, max_resolution, tol))
    status = "failed"
    try:
        if opened is not None:
            for record in opened.measured(key).values():
                search.remember_journal(record.resolution, record.metric, record.seconds, record.worker)
            search.search_id = opened.start_search(key, min_resolution, max_resolution, iterator.tol,
                                                   time.time())
        for resolution, report in iterator:
            proposals.append(resolution)
            metric = search.answer(iterator, resolution)
            report(metric)
            bar.step(iterator)
        status = "done"
    except KeyboardInterrupt:
        status = "interrupted"
        raise
    finally:
        try:
            # A failure waits for what runs, as the objective's exception
            # ends the search; a normal end or an interruption does not.
            search.wind_down(wait_running=status == "failed", path=path)
        finally:
            if owned is not None:
                owned.shutdown(wait=False)
            bar.close(iterator, finished=status == "done")
            if opened is not None:
                try:
                    if search.search_id is not None:
                        _finish_record(opened, search.search_id, status, iterator, proposals)
                finally:
                    opened.close()

    best = iterator.best_resolution
    needed = set(proposals)
    return SearchResult(
        best_resolution=best,
        best_metric=iterator._get_metric(best),
        proposals=proposals,
        evaluations=search.evaluations,
        interval=_interval(iterator),
        evaluated=len(search.made),
        reused=sum(1 for evaluation in search.evaluations if evaluation.from_journal),
        wasted=sum(1 for evaluation in search.made if evaluation.resolution not in needed),
        key=key,
    )


def _finish_record(journal: Journal, search_id: int, status: str, iterator: AurisectIterator,
                   proposals: List[int]) -> None:
    best: Optional[int] = None
    metric: Any = None
    try:
        best = iterator.best_resolution
        metric = iterator._get_metric(best)
    except Exception:
        best = None
    journal.update_search(search_id, status=status, proposals=proposals, finished=time.time(),
                          best_resolution=best, best_metric=metric,
                          interval=_interval(iterator))
