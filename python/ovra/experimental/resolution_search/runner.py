"""Runs a resolution search: parallel speculative evaluation, a durable journal, resume.

The runner drives a real :class:`AurisectIterator` exactly as the plain loop
``for r, report in it: report(objective(r))`` does, and answers each
resolution it proposes from what is already measured (the journal, a finished
evaluation) or by waiting for it. The iterator only ever receives real
metrics (under a margin, each wrapped in a :class:`.ties.Tied` that compares
by the tie rule; with repeats, the mean of a resolution's), so the search is
the sequential one whatever the number of workers. Speculation
(:mod:`.lookahead`) only decides what to evaluate early.

With a journal, each evaluation in progress is claimed there, so that runs
sharing the journal evaluate each resolution once in all: a run that needs a
resolution another live run is evaluating waits for its result, and
meanwhile evaluates what else it may need.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import functools
import inspect
import math
import os
import socket
import statistics
import sys
import threading
import time
import traceback
from concurrent.futures import FIRST_COMPLETED, wait
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Set, Tuple, Type, Union

from . import owners
from .aurisect import AurisectIterator
from .executors import HONEST_EXECUTORS, InlineExecutor, take_notes
from .journal import ClaimHolder, Journal, JournalLocked, JournalRecord, check_journal_path
from .owners import HEARTBEAT_SECONDS, Owner
from .progress import Progress, interval
from .results import Evaluation, Interrupted, RepeatStats, SearchResult
from .lookahead import UNREACHABLE, clone, lookahead
from .session import Heartbeat, Session, check_count
from .values import shown

__all__ = ["run_search", "SearchResult", "Evaluation", "Interrupted", "expected_evaluations", "MAX_REPEATS"]

PathLike = Union[str, "os.PathLike[str]"]

_FAILURE_MODES = ("raise", "worst")

# Below this typical evaluation time (seconds) speculation never waits for
# running evaluations to end.
_SHORTEST_HOLD = 0.005

# How often a run waiting for another run's evaluation looks at the journal.
_POLL_SECONDS = 0.2

# How many times an evaluation that the executor sent back cancelled is submitted again before
# the search gives up on it.
_RESUBMITS_AFTER_CANCEL = 3

# The most repeats a search makes: a seed is kept in the journal as a 64-bit SQLite integer.
MAX_REPEATS = 2 ** 63 - 1

# One evaluation: a resolution and the seed of its repeat (None in a search without repeats).
Unit = Tuple[int, Optional[int]]


def expected_evaluations(min_resolution: int, max_resolution: int, tol: Optional[int] = None) -> int:
    """How many evaluations a search of these bounds makes, for a progress total.

    It is the count of the search whose metrics are all equal. The placement of
    the probes decides nearly all of it, so another search of the same bounds
    differs by one or two evaluations at most, at its end, where probes may fall
    on resolutions measured before.
    """
    return expected_proposals(AurisectIterator(min_resolution, max_resolution, tol))


def expected_proposals(iterator: AurisectIterator) -> int:
    """:func:`expected_evaluations` of the search that ``iterator`` starts (a stepped one too)."""
    count = 0
    for _resolution, report in clone(iterator):
        count += 1
        report(0)
    return count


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
    # The line of output the metric was read from, for an objective that tells it.
    metric_line: Optional[str] = None


def _here() -> str:
    return "%s pid %d %s" % (socket.gethostname(), os.getpid(), threading.current_thread().name)


def _evaluate(objective: Callable[..., Any], resolution: int, seed: Optional[int] = None) -> _Outcome:
    take_notes()  # none left over from an evaluation before
    started = time.time()
    clock = time.perf_counter()
    try:
        metric = objective(resolution) if seed is None else objective(resolution, seed)
    except Exception as error:
        seconds = time.perf_counter() - clock
        # An objective that ran the evaluation elsewhere (see note_worker) names where.
        worker, _ = take_notes()
        return _Outcome(None, error, _error_text(error), started, time.time(), seconds, worker or _here())
    seconds = time.perf_counter() - clock
    # An objective that reads its metric from output (a command) tells from which line.
    worker, line = take_notes()
    return _Outcome(metric, None, None, started, time.time(), seconds, worker or _here(),
                    line if isinstance(line, str) else None)


def _error_text(error: BaseException) -> str:
    return "".join(traceback.format_exception_only(type(error), error)).strip()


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


def _default_key(objective: Callable[[int], Any], journaled: bool) -> str:
    module = getattr(objective, "__module__", None)
    name = getattr(objective, "__qualname__", None)
    named = inspect.isfunction(objective) and isinstance(module, str) and isinstance(name, str) \
        and "<" not in name
    if journaled and not named:
        # Every lambda would share one key, every partial of a function
        # another: a journal would answer one objective with another's metrics.
        raise ValueError(
            "run_search with a journal needs key= for this objective: %s has no name that tells"
            " what it measures (only a function defined at the top of a module or class has one)"
            % _describe(objective))
    if not isinstance(module, str) or not isinstance(name, str):
        module, name = type(objective).__module__, type(objective).__qualname__
    return "%s.%s" % (module, name)


def _describe(objective: Callable[[int], Any]) -> str:
    if isinstance(objective, functools.partial):
        return "a functools.partial"
    if inspect.ismethod(objective):
        return "a bound method"
    name = getattr(objective, "__qualname__", None)
    if inspect.isfunction(objective) and isinstance(name, str):
        return "a lambda" if name.endswith("<lambda>") else "the nested function %s" % name
    return "a callable %s object" % type(objective).__name__


def _mean(resolution: int, metrics: List[Any]) -> Any:
    """The metric of a resolution with repeats: the mean of its repeats' metrics (of their type:
    a Fraction's mean is a Fraction)."""
    try:
        return statistics.mean(metrics)
    except (TypeError, ValueError) as error:
        raise TypeError("with repeats the metrics must be numbers: those of resolution %d (%s)"
                        " have no mean: %s" % (resolution, ", ".join(_text(metric) for metric in metrics),
                                               error)) from None


def _text(metric: Any) -> str:
    text = repr(metric)
    return text if len(text) <= 40 else text[:37] + "..."


def _repeats(repeats: Optional[int]) -> Optional[int]:
    repeats = check_count("repeats", repeats)
    if repeats is None:
        return None
    if repeats > MAX_REPEATS:
        raise ValueError("repeats must be <= %d (a seed is stored as a 64-bit integer), not %d"
                         % (MAX_REPEATS, repeats))
    return repeats


def _status_of(outcome: _Outcome) -> str:
    if outcome.error is None:
        return "ok"
    return "interrupted" if isinstance(outcome.error, Interrupted) else "failed"


# The search.


@dataclass
class _Flight:
    future: concurrent.futures.Future[Any]
    resolution: int
    speculative: bool
    order: int
    submitted: float
    seed: Optional[int] = None

    @property
    def unit(self) -> Unit:
        return self.resolution, self.seed


@dataclass
class _Sighting:
    """Another run's claim as this run saw it: the holder, and its heartbeat as counted, never
    later than when this run first saw that heartbeat (one ahead of this run's clock counts as
    then, so that a clock far ahead does not stretch the claim's life)."""

    holder: ClaimHolder
    beat: float


@dataclass
class _Search:
    session: Session
    objective: Callable[[int], Any]
    workers: int
    executor: concurrent.futures.Executor
    journal: Optional[Journal]
    key: str
    on_failure: str
    on_evaluation: Optional[Callable[[Evaluation], None]]
    # The exceptions that "worst" counts as -inf; any other ends the search.
    failures: Tuple[Type[BaseException], ...] = (Exception,)
    owner: Owner = field(default_factory=Owner.current)
    # Only evaluations committed after this order are taken from the journal.
    after: int = 0
    search_id: Optional[int] = None
    progress: Optional[Progress] = None
    # The repeats of each resolution, seeded 0 to repeats - 1; None without repeats. The seeds
    # are made as they are needed: there may be more than could be held.
    repeats: Optional[int] = None
    # The metric of each resolution all of whose evaluations are measured (their mean with repeats).
    measured: Dict[int, Any] = field(default_factory=dict)
    # The metric of each evaluation measured.
    units: Dict[Unit, Any] = field(default_factory=dict)
    from_journal: Dict[Unit, Evaluation] = field(default_factory=dict)
    # A resolution one of whose evaluations failed, with the first failure.
    failed: Dict[int, BaseException] = field(default_factory=dict)
    flights: Dict[Unit, _Flight] = field(default_factory=dict)
    # The resolutions whose measurements have been looked for in the journal.
    recalled: Set[int] = field(default_factory=set)
    # Evaluations that another live run on the journal is evaluating, and its claims as seen.
    elsewhere: Set[Unit] = field(default_factory=set)
    sightings: Dict[Unit, _Sighting] = field(default_factory=dict)
    # How many evaluations of each resolution are measured, and below which seed all are.
    counts: Dict[int, int] = field(default_factory=dict)
    settled: Dict[int, int] = field(default_factory=dict)
    # How often each evaluation came back cancelled by the executor.
    cancels: Dict[Unit, int] = field(default_factory=dict)
    # Completed when a future of the search is cancelled: a cancel() by the executor wakes no
    # concurrent.futures.wait() on that future, only its callbacks.
    alarm: Optional[concurrent.futures.Future[Any]] = None
    made: List[Evaluation] = field(default_factory=list)
    evaluations: List[Evaluation] = field(default_factory=list)
    submitted: int = 0
    # Whether a successful cancel() means that the call never started, as the
    # standard library's executors promise.
    trusts_cancel: bool = False
    winding_down: bool = False
    # Finished evaluations not in the journal: a Ctrl-C met their commit waiting for a lock.
    unjournaled: List[Tuple[_Flight, _Outcome]] = field(default_factory=list)

    def metric_of(self, resolution: int) -> Tuple[bool, Any]:
        self.recall(resolution)
        if resolution in self.measured:
            return True, self.session.fed(resolution, self.measured[resolution])
        if resolution in self.failed:
            if self.counts_as_worst(self.failed[resolution]):
                return True, self.session.fed(resolution, self.session.worst)
            return False, UNREACHABLE
        return False, None

    def unmeasured(self, resolution: int) -> Iterator[Unit]:
        """The evaluations of a resolution that are not measured yet, in the order of their seeds,
        made one at a time: the caller takes only as many as it has workers for."""
        if self.repeats is None:
            if (resolution, None) not in self.units:
                yield resolution, None
            return
        seed = self.settled.get(resolution, 0)
        while seed < self.repeats and (resolution, seed) in self.units:
            seed += 1
        self.settled[resolution] = seed
        for seed in range(seed, self.repeats):
            if (resolution, seed) not in self.units:
                yield resolution, seed

    def measure(self, unit: Unit, metric: Any) -> None:
        """Keeps one evaluation's metric; the resolution's once all of its repeats are in."""
        resolution = unit[0]
        if unit not in self.units:
            self.counts[resolution] = self.counts.get(resolution, 0) + 1
        self.units[unit] = metric
        if self.repeats is None:
            self.measured[resolution] = metric
        elif self.counts[resolution] == self.repeats:
            self.measured[resolution] = _mean(
                resolution, [self.units[resolution, seed] for seed in range(self.repeats)])

    def counts_as_worst(self, error: BaseException) -> bool:
        return self.on_failure == "worst" and isinstance(error, self.failures)

    def answer(self, iterator: AurisectIterator, resolution: int) -> Any:
        """The metric of a resolution the iterator proposed, waiting for it if need be."""
        self.recall(resolution)
        # The claims of other runs this wait has told of.
        told: Set[Tuple[Unit, Optional[str]]] = set()
        while True:
            if resolution in self.measured:
                if self.from_journal:
                    taken = sorted((unit for unit in self.from_journal if unit[0] == resolution), key=_seed_order)
                    for unit in taken:
                        self.report(self.from_journal.pop(unit))
                return self.measured[resolution]
            if resolution in self.failed:
                if self.counts_as_worst(self.failed[resolution]):
                    return self.session.worst
                error = self.failed[resolution]
                _note_resolution(error, resolution)
                raise error
            self.give_up_cancelled(resolution)
            hold = self.schedule(iterator, resolution)
            if resolution in self.measured:
                continue
            if self.session.budgeted and self.session.spent() is not None and self.unstarted(resolution):
                # What the search needs now may not start: it stops here.
                self.session.stop_for_budget()
            elsewhere = sorted((unit for unit in self.elsewhere if unit[0] == resolution), key=_seed_order) \
                if self.elsewhere else []
            if not self.flights and not elsewhere:
                raise RuntimeError("resolution %d is neither measured nor in flight" % resolution)
            timeout = None if hold is None else max(0.0, hold - time.time())
            if elsewhere:
                # Another run evaluates it: its result is looked for in the journal.
                timeout = _POLL_SECONDS if timeout is None else min(timeout, _POLL_SECONDS)
                for unit in elsewhere:
                    self.tell_wait(unit, told)
            if not self.flights:
                time.sleep(timeout or 0.0)
                continue
            futures = [flight.future for flight in self.flights.values()]
            self.alarm = concurrent.futures.Future()
            # Cancelled before the wait began: wait() would not see them.
            done = {future for future in futures if future.cancelled()}
            if not done:
                done, _ = wait(futures + [self.alarm], timeout=timeout, return_when=FIRST_COMPLETED)
                done = set(done) | {future for future in futures if future.cancelled()}
            self.alarm = None
            self.collect(done)

    def unstarted(self, resolution: int) -> bool:
        """Whether an evaluation of ``resolution`` is neither measured nor running anywhere."""
        return next((unit for unit in self.unmeasured(resolution)
                     if unit not in self.flights and unit not in self.elsewhere), None) is not None

    def give_up_cancelled(self, resolution: int) -> None:
        """Ends the search when the executor has cancelled an evaluation of ``resolution`` more
        often than it is submitted again."""
        for unit, count in self.cancels.items():
            if unit[0] == resolution and count > _RESUBMITS_AFTER_CANCEL and unit not in self.flights \
                    and unit not in self.units:
                raise RuntimeError(
                    "the executor cancelled the evaluation of %s %d times (it is submitted again at"
                    " most %d times): the search cannot go on without it"
                    % (_unit_text(unit), count, _RESUBMITS_AFTER_CANCEL))

    def tell_wait(self, unit: Unit, told: Set[Tuple[Unit, Optional[str]]]) -> None:
        """Says, once per wait and claim, whose claim of ``unit`` the search waits on and when
        it goes void."""
        seen = self.sightings.get(unit)
        if seen is None or (unit, seen.holder.token) in told:
            return
        told.add((unit, seen.holder.token))
        holder = seen.holder
        void = max(0, math.ceil(seen.beat + owners.DEAD_AFTER_SECONDS - time.time()))
        line = ("resolution-search: waiting for %s, which another run is evaluating (host %s, pid %s):"
                " its claim goes void in %d s unless that run's heartbeat goes on" % (
                    _unit_text(unit), "unknown" if holder.host is None else repr(holder.host),
                    "unknown" if holder.pid is None else "%d" % holder.pid, void))
        if self.progress is not None:
            self.progress.say(line)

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
                wanted = lookahead(iterator, self.metric_of, self.workers) or wanted
            except Exception:
                # A metric that cannot be copied or compared with a stand-in:
                # no look-ahead, the search itself is unaffected.
                wanted = [needed]
        reachable = set(wanted)
        self.cancel_unreachable(iterator, reachable)
        hold = self.hold_until(reachable)
        busy = sum(1 for flight in self.flights.values() if not flight.future.done())
        # The repeats of a resolution side by side, before the next resolution's.
        units = (unit for resolution in wanted if resolution not in self.failed
                 for unit in self.unmeasured(resolution))
        for unit in units:
            if busy >= self.workers:
                break
            resolution = unit[0]
            if unit in self.flights or unit in self.units or resolution in self.failed \
                    or self.cancels.get(unit, 0) > _RESUBMITS_AFTER_CANCEL:
                continue
            if hold is not None and resolution != needed:
                break
            if self.session.budgeted and not self.session.may_start():
                break
            if not self.take(unit):
                continue
            self.submit(unit, speculative=resolution != needed)
            busy += 1
        return hold

    def take(self, unit: Unit) -> bool:
        """Whether this run is to evaluate ``unit``: not when the journal has it measured (it is
        remembered then) or another live run is evaluating it."""
        if self.journal is None:
            return True
        resolution, seed = unit
        claimed = self.journal.claim(self.key, resolution, self.owner, after=self.after, seed=seed)
        if claimed is False and self.voided(unit):
            claimed = self.journal.claim(self.key, resolution, self.owner, after=self.after, seed=seed)
        if claimed is False:
            self.elsewhere.add(unit)
            return False
        self.elsewhere.discard(unit)
        self.sightings.pop(unit, None)
        if isinstance(claimed, JournalRecord):
            self.remember_journal(claimed)
            return False
        return True

    def voided(self, unit: Unit) -> bool:
        """Whether the claim of ``unit`` that another live run holds is gone, or void by now and
        removed: its heartbeat has stood still for the age limit, counted from when this run
        first saw it if it lies ahead of this run's clock."""
        assert self.journal is not None
        resolution, seed = unit
        holder = self.journal.holder(self.key, resolution, seed)
        if holder is None:
            return True
        now = time.time()
        seen = self.sightings.get(unit)
        if seen is None or (seen.holder.token, seen.holder.heartbeat) != (holder.token, holder.heartbeat):
            beat = now if holder.heartbeat is None else min(holder.heartbeat, now)
            seen = self.sightings[unit] = _Sighting(holder, beat)
        if now - seen.beat <= owners.DEAD_AFTER_SECONDS:
            return False
        self.journal.void(self.key, resolution, holder, seed)
        return True

    def cancel_unreachable(self, iterator: AurisectIterator, reachable: Set[int]) -> None:
        ends: Optional[Tuple[float, float]] = None
        for unit, flight in list(self.flights.items()):
            resolution = unit[0]
            if resolution in reachable or flight.future.done():
                continue
            if ends is None:
                ends = interval(iterator)
            if not self.trusts_cancel and math.floor(ends[0]) - 1 <= resolution <= math.ceil(ends[1]) + 1:
                # Such an executor may cancel a call that runs on (dask's
                # does): cancel only what lies outside the interval, which no
                # later probe can reach, so that nothing runs twice.
                continue
            if flight.future.cancel():
                del self.flights[unit]
                self.release(unit)
                self.not_started()

    def not_started(self) -> None:
        """An evaluation cancelled before it started: the budget does not count it."""
        if self.trusts_cancel:
            self.session.count_start(-1)

    def release(self, unit: Unit) -> None:
        if self.journal is not None:
            self.journal.release(self.key, unit[0], self.owner, unit[1])

    def hold_until(self, reachable: Set[int]) -> Optional[float]:
        """When speculation should wait for a running evaluation that may be needed and is about to
        end (it has run between half and five quarters of the typical evaluation time)."""
        running = [flight for flight in self.flights.values()
                   if flight.resolution in reachable and not flight.future.done()]
        if not running:
            return None
        seconds = [evaluation.seconds for evaluation in self.made if not evaluation.failed]
        if not seconds:
            return None
        typical = statistics.median(seconds)
        if typical < _SHORTEST_HOLD:
            # Evaluations so short that waiting would cost more than it saves.
            return None
        now = time.time()
        until: Optional[float] = None
        for flight in running:
            if 0.5 * typical <= now - flight.submitted <= 1.25 * typical:
                end = flight.submitted + 1.25 * typical
                until = end if until is None else min(until, end)
        return until

    def submit(self, unit: Unit, speculative: bool) -> None:
        self.submitted += 1
        self.session.count_start()
        started = time.time()
        resolution, seed = unit
        try:
            # Without repeats the call is exactly the one it always was.
            future = self.executor.submit(_evaluate, self.objective, resolution) if seed is None \
                else self.executor.submit(_evaluate, self.objective, resolution, seed)
        except KeyboardInterrupt as error:
            # A Ctrl-C in the objective that runs in this thread: the evaluation was stopped.
            if self.journal is not None:
                finished = time.time()
                # Not waited for while another process holds the journal: it is no measurement.
                self.journal.stop_waiting()
                with contextlib.suppress(JournalLocked):
                    self.journal.add_evaluation(
                        self.key, resolution, None, status="interrupted", error=_error_text(error),
                        started=started, finished=finished, seconds=finished - started,
                        worker=take_notes()[0] or _here(), speculative=speculative, search=self.search_id,
                        claimed_by=self.owner, seed=seed)
            raise
        except BaseException:
            self.release(unit)
            raise
        self.flights[unit] = _Flight(future, resolution, speculative, self.submitted, time.time(), seed)
        future.add_done_callback(self.wake)

    def wake(self, future: concurrent.futures.Future[Any]) -> None:
        """A future's callback: a cancelled one wakes the search's wait (from any thread)."""
        alarm = self.alarm
        if future.cancelled() and alarm is not None:
            try:
                alarm.set_result(None)
            except concurrent.futures.InvalidStateError:
                pass  # woken already

    def recall(self, resolution: int) -> None:
        """Takes what the journal holds measured of ``resolution``, the first time the search
        (or its look-ahead) asks for it: a journal may hold a million evaluations, of which a
        search needs a few dozen."""
        if self.journal is None or resolution in self.recalled:
            return
        self.recalled.add(resolution)
        records = self.journal.measured(self.key, resolution, after=self.after).values() \
            if self.repeats is None else \
            self.journal.measured_repeats(self.key, resolution, after=self.after).values()
        for record in records:
            # Without repeats an evaluation made with a seed is never taken, nor one beyond them.
            mine = record.seed is None if self.repeats is None \
                else record.seed is not None and record.seed < self.repeats
            if mine and (record.resolution, record.seed) not in self.units:
                self.remember_journal(record)

    def remember_journal(self, record: JournalRecord) -> None:
        unit = (record.resolution, record.seed)
        self.measure(unit, record.metric)
        self.from_journal[unit] = Evaluation(
            resolution=record.resolution, metric=record.metric, seconds=record.seconds,
            speculative=False, from_journal=True, failed=False, error=None, worker=record.worker,
            seed=record.seed, metric_line=record.metric_line)

    def collect(self, done: Any) -> None:
        """Journals and keeps every finished evaluation among ``done``, in the order submitted."""
        flights = sorted((flight for flight in self.flights.values() if flight.future in done),
                         key=lambda flight: flight.order)
        for flight in flights:
            del self.flights[flight.unit]
            outcome = _outcome_of(flight)
            if outcome is None:
                # Cancelled by the executor (the search's own cancels leave no flight): submitted
                # again while the search needs it, a bounded number of times.
                self.release(flight.unit)
                self.cancels[flight.unit] = self.cancels.get(flight.unit, 0) + 1
                continue
            self.finish(flight, outcome)

    def finish(self, flight: _Flight, outcome: _Outcome) -> None:
        error = outcome.error
        if error is not None and (not isinstance(error, Exception) or not isinstance(error, self.failures)
                                  and not isinstance(error, Interrupted)):
            # A KeyboardInterrupt or SystemExit of the objective's, or a failure
            # of the program: it ends the search, and is no evaluation.
            self.release(flight.unit)
            if self.winding_down:
                return
            _note_resolution(error, flight.resolution)
            raise error
        self.record(flight, outcome)

    def record(self, flight: _Flight, outcome: _Outcome) -> None:
        """Journals and keeps one finished evaluation."""
        error = outcome.error
        status = _status_of(outcome)
        if self.journal is not None:
            try:
                _journal_outcome(self.journal, self.key, self.search_id, flight, outcome, self.owner)
            except JournalLocked:
                # Only once the search winds down after an interruption: no more waiting.
                self.unjournaled.append((flight, outcome))
                return
            except BaseException as stopped:
                if not isinstance(stopped, Exception):
                    # A Ctrl-C while the commit waited: tried again as the search winds down.
                    self.unjournaled.append((flight, outcome))
                raise
        if status == "failed":
            assert error is not None
            # A failed repeat fails its resolution: a mean of the others would hide it.
            self.failed.setdefault(flight.resolution, error)
        elif status == "ok":
            self.measure(flight.unit, outcome.metric)
        evaluation = Evaluation(
            resolution=flight.resolution, metric=outcome.metric, seconds=outcome.seconds,
            speculative=flight.speculative, from_journal=False, failed=status == "failed",
            error=outcome.error_text, worker=outcome.worker, interrupted=status == "interrupted",
            seed=flight.seed, metric_line=outcome.metric_line)
        self.made.append(evaluation)
        self.report(evaluation)
        if status == "interrupted" and not self.winding_down:
            # Stopped by someone else than this search: so is the search.
            assert error is not None
            raise error

    def repeat_stats(self) -> List[RepeatStats]:
        """The statistics of every resolution the search evaluated or took from the journal, with
        each repeat the journal holds of it (one speculative repeat may stand beside others
        taken from the journal that the search never came to need)."""
        touched = {evaluation.resolution for evaluation in self.evaluations}
        kept = [evaluation for unit, evaluation in self.from_journal.items()
                if unit[0] in touched]
        return RepeatStats.of(self.evaluations + kept)

    def report(self, evaluation: Evaluation) -> None:
        self.evaluations.append(evaluation)
        if self.progress is not None:
            self.progress.evaluated(evaluation.resolution,
                                    measured=not evaluation.failed and not evaluation.interrupted)
        if self.on_evaluation is not None:
            self.on_evaluation(evaluation)

    def wind_down(self, owned: bool, stop: Optional[Callable[[], None]], path: Optional[str],
                  interrupted: bool = False, finish: bool = False) -> List[int]:
        """Ends every evaluation of the search: cancels what has not started, stops what runs
        (``stop``, e.g. kills the commands), waits for it when the pool is the search's own, and
        journals what has finished. Returns the resolutions still running in an executor of the
        caller's: each is journaled by itself when it ends. After an interruption a commit does
        not wait for a journal locked by another process: what cannot be committed is kept in
        ``unjournaled``. ``finish`` (a search that a budget stopped): what runs is not stopped
        but finishes."""
        self.winding_down = True
        if interrupted and self.journal is not None:
            self.journal.stop_waiting()
        waiting, self.unjournaled = self.unjournaled, []
        for flight, outcome in waiting:
            self.record(flight, outcome)
        for unit, flight in list(self.flights.items()):
            if flight.future.cancel():
                del self.flights[unit]
                self.release(unit)
                self.not_started()
        if self.flights and stop is not None and not finish:
            stop()
        if owned:
            wait([flight.future for flight in self.flights.values()])
        self.collect({flight.future for flight in self.flights.values() if flight.future.done()})
        running = sorted(unit[0] for unit in self.flights)
        if self.flights and path is not None:
            _LateResults(path, self.key, self.search_id, list(self.flights.values()), self.owner)
        self.flights.clear()
        return running


def _seed_order(unit: Unit) -> int:
    return -1 if unit[1] is None else unit[1]


def _unit_text(unit: Unit) -> str:
    resolution, seed = unit
    return "resolution %d" % resolution if seed is None else "resolution %d seed %d" % (resolution, seed)


def _outcome_of(flight: _Flight) -> Optional[_Outcome]:
    """What the finished future of ``flight`` brought back; None when it came back cancelled,
    whether cancelled or raising CancelledError (an executor that cancels a call it had
    started): the evaluation has no outcome."""
    try:
        error = flight.future.exception()
        if error is None:
            outcome: _Outcome = flight.future.result()
            return outcome
    except concurrent.futures.CancelledError:
        return None
    if isinstance(error, concurrent.futures.CancelledError):
        return None
    # The executor itself failed to run the call (a broken pool, a result
    # that could not be sent back), or the objective raised what is no
    # Exception (KeyboardInterrupt, SystemExit).
    now = time.time()
    return _Outcome(None, error, _error_text(error), flight.submitted, now, now - flight.submitted,
                    "executor")


def _journal_outcome(journal: Journal, key: str, search_id: Optional[int], flight: _Flight,
                     outcome: _Outcome, owner: Owner) -> None:
    journal.add_evaluation(
        key, flight.resolution, outcome.metric, status=_status_of(outcome),
        error=outcome.error_text, started=outcome.started, finished=outcome.finished,
        seconds=outcome.seconds, worker=outcome.worker, speculative=flight.speculative,
        search=search_id, claimed_by=owner, seed=flight.seed, metric_line=outcome.metric_line)


class _LateResults:
    """Journals the evaluations that were still running in an executor of the caller's when a
    search ended, as they end, from whichever thread completes them, through a journal
    connection of their own."""

    def __init__(self, path: str, key: str, search_id: Optional[int], flights: List[_Flight],
                 owner: Owner) -> None:
        self._journal = Journal(path)
        self._key = key
        self._search_id = search_id
        self._owner = owner
        self._left = len(flights)
        self._lock = threading.Lock()
        # Their claims stay alive while they run.
        self._heartbeat = Heartbeat(self._journal, owner, None, HEARTBEAT_SECONDS)
        for flight in flights:
            flight.future.add_done_callback(functools.partial(self._done, flight))

    def _done(self, flight: _Flight, future: concurrent.futures.Future[Any]) -> None:
        try:
            outcome = _outcome_of(flight)
            if outcome is None or outcome.error is not None and not isinstance(outcome.error, Exception):
                self._journal.release(self._key, flight.resolution, self._owner, flight.seed)
            else:
                _journal_outcome(self._journal, self._key, self._search_id, flight, outcome, self._owner)
        finally:
            with self._lock:
                self._left -= 1
                last = self._left == 0
            if last:
                self._heartbeat.stop()
                self._journal.close()


def run_search(objective: Callable[[int], Any], min_resolution: int, max_resolution: int,
               tol: Optional[int] = None, *, workers: int = 1,
               executor: Optional[concurrent.futures.Executor] = None,
               journal: Union[None, PathLike, Journal] = None, key: Optional[str] = None,
               progress: Optional[bool] = None, on_failure: str = "raise",
               on_evaluation: Optional[Callable[[Evaluation], None]] = None,
               failures: Tuple[Type[BaseException], ...] = (Exception,),
               fresh: bool = False, stop: Optional[Callable[[], None]] = None,
               within: Any = None, repeats: Optional[int] = None,
               direction: str = "maximize", step: Optional[int] = None,
               max_evaluations: Optional[int] = None,
               time_limit: Optional[float] = None) -> SearchResult:
    """Searches ``min_resolution`` to ``max_resolution`` for the resolution where ``objective``
    is largest, with up to ``workers`` evaluations at a time.

    The result is that of the plain loop ``for r, report in AurisectIterator(min_resolution,
    max_resolution, tol): report(objective(r))`` whatever ``workers``, ``executor`` and
    ``journal`` are. ``executor`` is any ``concurrent.futures.Executor`` (by default a thread
    pool of ``workers`` threads when ``workers`` > 1, the calling thread otherwise).
    ``journal`` is an SQLite file that keeps every evaluation under ``key`` (by default the
    objective's module and qualified name; required for an objective that has none, such as a
    lambda); a later search with the same key takes every resolution measured there from it,
    unless ``fresh``, which measures every resolution again (later searches then take the
    newest measurements). ``progress`` shows a bar on stderr (by default when stderr is a
    terminal). ``on_failure`` is "raise" (the objective's exception ends the search) or "worst"
    (a failed evaluation counts as ``-inf``); ``failures`` are the exceptions that "worst"
    counts so, any other ends the search as with "raise", and a KeyboardInterrupt or SystemExit
    of the objective always does. ``on_evaluation`` is called in the calling thread with each
    evaluation once it is journaled. ``stop`` is called when the search ends while evaluations
    still run, to stop them (kill the commands they wait for, say).

    ``within`` (a finite number >= 0) counts two metrics that differ by at most ``within`` as
    equally good, and then the smaller resolution wins: the iterator is fed metrics that compare
    so, and the result's ``best_resolution`` is the smallest resolution the search evaluated whose
    metric is within ``within`` of the highest one (``highest_resolution``). The journal keeps
    the raw metrics, which a search with another margin takes as well.

    ``repeats=k`` calls ``objective(resolution, seed)`` for the seeds 0 to k-1 (side by side on
    the workers) and gives the search their mean. Each repeat is journaled by itself, so that a
    resumed search runs only the missing ones; an evaluation made without a seed is never taken
    for one. A failed repeat fails its resolution: with "raise" the search ends, with "worst"
    the resolution counts as ``-inf`` (its other repeats are not started). The result's
    ``repeat_stats`` give each evaluated resolution's mean, standard deviation and count.

    ``direction="minimize"`` searches for the lowest metric (a loss): the search is fed metrics
    that compare reversed (for numbers it makes the proposals that feeding ``-metric`` makes),
    ``best_metric`` is the raw metric, a margin counts from the lowest, and a failure under
    "worst" counts as ``+inf``. The journal keeps the raw metrics, which a search in the other
    direction takes as well.

    ``step=S`` searches only the resolutions ``min_resolution + k*S`` (``k = 0 ..
    (max_resolution-min_resolution)//S``): the search is ``AurisectIterator(1, K+1, tol/S)``
    over their index, ``K = (max_resolution-min_resolution)//S``, index ``i`` standing for
    ``min_resolution + (i-1)*S``. The journal keeps the real resolutions.

    ``max_evaluations=N`` starts at most N evaluations (speculative ones and each repeat count,
    answers from the journal do not); ``time_limit=S`` starts none later than S seconds after
    the search began (running ones finish). A search that a budget ends returns normally, with
    ``stopped`` set to "max_evaluations" or "time_limit", the best of what it evaluated, and the
    interval still open; the same search again with a larger budget takes what it measured from
    the journal and goes on.

    It returns when nothing it started is still running: its own pool is shut down with
    waiting. In an executor of the caller's, what can be cancelled is cancelled, and the
    result's ``running`` names the evaluations that were still running.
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
    if stop is not None and not callable(stop):
        raise TypeError("stop must be callable, not %s" % type(stop).__name__)
    repeats = _repeats(repeats)
    # A journal the caller opened (the command line's, shared by all it reads and writes in a
    # run) is used as it is and left open.
    given: Optional[Journal] = None
    path: Optional[str] = None
    if isinstance(journal, Journal):
        given, path = journal, journal.path
    elif journal is not None:
        path = check_journal_path(journal)
    session = Session(min_resolution, max_resolution, tol, step=step, direction=direction,
                      within=within, repeats=repeats, max_evaluations=max_evaluations,
                      time_limit=time_limit, iterator_class=AurisectIterator)
    if key is None:
        key = _default_key(objective, journaled=path is not None)
    if progress is None:
        progress = sys.stderr is not None and sys.stderr.isatty()

    opened = given if given is not None else (Journal(path) if path is not None else None)
    session.journal = opened
    session.key = key
    session.heartbeat_seconds = HEARTBEAT_SECONDS
    owned: Optional[concurrent.futures.Executor] = None
    if executor is None:
        if workers > 1:
            owned = concurrent.futures.ThreadPoolExecutor(max_workers=workers,
                                                          thread_name_prefix="resolution-search")
            executor = owned
        else:
            executor = InlineExecutor()
    search = _Search(session, objective, workers, executor, opened, key, on_failure, on_evaluation,
                     failures, owner=session.owner)
    search.trusts_cancel = type(executor) in HONEST_EXECUTORS
    search.repeats = repeats
    iterator = session.iterator
    bar = Progress(progress, expected_proposals(iterator), repeats, session.choice)
    search.progress = bar
    running: List[int] = []
    interrupted = False
    try:
        if opened is not None:
            # What the journal holds measured is taken as the search comes to each resolution
            # (see _Search.recall), not read whole.
            search.after = opened.last_order() if fresh else 0
        session.begin()
        session.run(search.answer, bar.step)
    except (KeyboardInterrupt, Interrupted):
        session.status = "interrupted"
        interrupted = True
        raise
    finally:
        try:
            running = search.wind_down(owned is not None or isinstance(executor, InlineExecutor),
                                       stop, path, interrupted, finish=session.stopped is not None)
            if search.unjournaled and path is not None:
                _say_unjournaled(path, search.unjournaled)
        finally:
            if owned is not None:
                owned.shutdown(wait=True)
            bar.close(iterator, finished=session.status in ("done", "stopped"))
            session.stop_heartbeat()
            if opened is not None:
                try:
                    # Those still running in the caller's executor stay claimed
                    # until they are journaled.
                    session.record_end(keep=running)
                except JournalLocked:
                    # Interrupted, with the journal locked: the claims lapse with the heartbeat,
                    # and the search reads as interrupted once this process is gone.
                    if not interrupted:
                        raise
                finally:
                    if given is None:
                        opened.close()

    best, best_metric = session.choice()
    top, top_metric = session.top()
    needed = set(session.proposals)
    return SearchResult(
        best_resolution=best,
        best_metric=best_metric,
        highest_resolution=top,
        highest_metric=top_metric,
        within=session.within,
        repeats=repeats,
        repeat_stats=[] if repeats is None else search.repeat_stats(),
        proposals=session.proposals,
        evaluations=search.evaluations,
        interval=interval(iterator),
        evaluated=len(search.made),
        reused=sum(1 for evaluation in search.evaluations if evaluation.from_journal),
        wasted=sum(1 for evaluation in search.made if evaluation.resolution not in needed),
        key=key,
        running=running,
        bounds=(min_resolution, max_resolution),
        direction=session.direction,
        step=session.step,
        stopped=session.stopped,
    )


def _say_unjournaled(path: str, unjournaled: List[Tuple[_Flight, _Outcome]]) -> None:
    """Says on stderr which finished evaluations the journal does not hold, so that none is lost
    unsaid: a run of the search again evaluates them again."""
    lines = ["resolution-search: another process holds the journal %s locked: %s not in it" % (
        path, "this finished evaluation is" if len(unjournaled) == 1 else
        "these %d finished evaluations are" % len(unjournaled))]
    for flight, outcome in sorted(unjournaled, key=lambda pair: pair[0].order):
        seed = "" if flight.seed is None else " seed %d" % flight.seed
        status = _status_of(outcome)
        what = "metric %s" % shown(repr(outcome.metric)) if status == "ok" else status
        lines.append("  resolution %d%s: %s" % (flight.resolution, seed, what))
    if sys.stderr is not None:
        print("\n".join(lines), file=sys.stderr, flush=True)
