"""One search's session: the iterator loop, the journal's lifecycle, direction, step, budgets and
the choice.

Every way of running a search (:func:`.runner.run_search` over executors, the command line
over commands, :class:`.sklearn.ResolutionSearchCV` over ``evaluate_candidates``) answers the
resolutions the search proposes in its own way, and leaves the rest to a :class:`Session`:

- the iterator, over the resolutions ``MIN + k*STEP`` (:class:`SteppedIterator` for a step);
- the metrics as the iterator is fed them: reversed when minimising (:class:`Reversed`), under
  the tie rule with a margin (:class:`.ties.Tied`);
- the search's row in the journal, its heartbeat, and its final update (status, proposals,
  choice, interval), all through the one :class:`.journal.Journal` of the run;
- the budgets: how many evaluations may still start, and until when;
- the choice and the :class:`.results.SearchResult`.
"""

from __future__ import annotations

import math
import threading
import time
from typing import Any, Callable, List, Optional, Sequence, Tuple, Type

from .aurisect import AurisectIterator
from .journal import Journal
from .owners import HEARTBEAT_SECONDS, Owner
from .ties import Tied, check_within, choose, highest

__all__ = ["Session", "SteppedIterator", "Reversed", "BudgetSpent", "Heartbeat", "DIRECTIONS",
           "make_iterator", "check_direction", "check_count", "check_step", "check_budget", "check_time_limit",
           "nothing_to_search"]

DIRECTIONS = ("maximize", "minimize")

# What ended a search that did not converge: SearchResult.stopped.
STOPPED_BY_EVALUATIONS = "max_evaluations"
STOPPED_BY_TIME = "time_limit"


class BudgetSpent(Exception):
    """Raised by a session's answer when the resolution the search needs cannot be evaluated
    within the budget: the search stops there, normally."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class Reversed:
    """A metric that compares reversed: the search, which maximises, then minimises. For numbers
    it compares as ``-metric`` does, without computing it (a NaN compares false both ways)."""

    __slots__ = ("metric",)

    def __init__(self, metric: Any) -> None:
        self.metric = metric

    def __gt__(self, other: object) -> bool:
        if not isinstance(other, Reversed):
            return NotImplemented
        return bool(other.metric > self.metric)

    def __lt__(self, other: object) -> bool:
        if not isinstance(other, Reversed):
            return NotImplemented
        return bool(self.metric > other.metric)

    def __repr__(self) -> str:
        return "Reversed(%r)" % (self.metric,)


class SteppedIterator(AurisectIterator):
    """The search over the index ``1 .. K+1`` that proposes the resolutions ``low + (i-1)*step``:
    ``AurisectIterator(1, K+1, tol/step)`` with ``K = (high-low)//step``, its proposals and its
    best resolution given as real resolutions."""

    def __init__(self, low: int, high: int, tol: Any, step: int) -> None:
        count = (high - low) // step
        super().__init__(1, count + 1, None if tol is None else tol / step)
        self.low = low
        self.step = step

    def resolution_at(self, index: float) -> float:
        return self.low + (index - 1) * self.step

    def index_of(self, resolution: float) -> float:
        return (resolution - self.low) / self.step + 1

    def __next__(self) -> Tuple[int, Callable[[Any], None]]:
        index, report = super().__next__()
        return self.low + (index - 1) * self.step, report

    # The iterator's own methods (_get_metric, _has_metric) stay over the index: its steps call
    # them. Only what it proposes and its choice are real resolutions.
    @property
    def best_resolution(self) -> int:
        return int(self.low + (super().best_resolution - 1) * self.step)


def check_direction(direction: Any) -> str:
    if direction not in DIRECTIONS:
        raise ValueError("direction must be 'maximize' or 'minimize', not %r" % (direction,))
    return str(direction)


def check_count(name: str, value: Any) -> Optional[int]:
    """``value`` of the argument ``name`` as a search takes a count: None, or an int >= 1."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__))
    if value < 1:
        raise ValueError("%s must be >= 1, not %d" % (name, value))
    return int(value)


def check_step(step: Any) -> Optional[int]:
    return check_count("step", step)


def check_budget(max_evaluations: Any) -> Optional[int]:
    return check_count("max_evaluations", max_evaluations)


def check_time_limit(time_limit: Any) -> Optional[float]:
    if time_limit is None:
        return None
    if isinstance(time_limit, bool) or not isinstance(time_limit, (int, float)):
        raise TypeError("time_limit must be a number of seconds, not %s" % type(time_limit).__name__)
    if not time_limit > 0 or math.isinf(time_limit):
        raise ValueError("time_limit must be a positive number of seconds, not %r" % (time_limit,))
    return float(time_limit)


def make_iterator(min_resolution: int, max_resolution: int, tol: Any,
                  step: Optional[int] = None,
                  plain: Type[AurisectIterator] = AurisectIterator) -> AurisectIterator:
    """The search's iterator: the ``plain`` one without a step, else :class:`SteppedIterator`;
    a range with nothing to search raises the usual ValueError."""
    if step is None:
        iterator = plain(min_resolution, max_resolution, tol)
        if nothing_to_search(iterator):
            raise ValueError("nothing to search: the range %r..%r is within the tolerance %r"
                             % (min_resolution, max_resolution, iterator.tol))
        return iterator
    if (max_resolution - min_resolution) // step < 1:
        raise ValueError("nothing to search: the range %r..%r holds fewer than two resolutions"
                         " of step %d" % (min_resolution, max_resolution, step))
    stepped = SteppedIterator(min_resolution, max_resolution, tol, step)
    if nothing_to_search(stepped):
        raise ValueError("nothing to search: the range %r..%r is within the tolerance %r"
                         % (min_resolution, max_resolution, stepped.tol * step))
    return stepped


def nothing_to_search(iterator: AurisectIterator) -> bool:
    """Whether the iterator proposes nothing at all (a range within the tolerance)."""
    from .lookahead import clone

    try:
        next(clone(iterator))
    except StopIteration:
        return True
    return False


class Heartbeat:
    """Beats the run's heartbeat in the journal while the search runs, so that other runs know
    its claims are alive."""

    def __init__(self, journal: Journal, owner: Owner, search_id: Optional[int],
                 seconds: float = HEARTBEAT_SECONDS) -> None:
        self._seconds = seconds
        self._journal = journal
        self._owner = owner
        self._search_id = search_id
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._beat, name="resolution-search heartbeat",
                                        daemon=True)
        self._thread.start()

    def _beat(self) -> None:
        while not self._stopped.wait(self._seconds):
            try:
                self._journal.beat(self._owner, self._search_id)
            except Exception:
                pass  # a missed beat is no failure; a minute of them voids the claims

    def stop(self) -> None:
        """Stops the beats; the journal's connection of the thread is no longer in use."""
        self._stopped.set()
        self._thread.join()


class Session:
    """One search: its iterator, how its metrics are fed, its journal row and heartbeat, its
    budgets and its choice.

    ``answer(iterator, resolution)`` of :meth:`run` gives the raw metric of each resolution the
    search proposes (evaluated, taken from the journal, waited for); it raises
    :class:`BudgetSpent` when the budget does not allow the evaluation the search needs.
    """

    def __init__(self, min_resolution: int, max_resolution: int, tol: Any = None, *,
                 step: Optional[int] = None, direction: str = "maximize", within: Any = None,
                 repeats: Optional[int] = None, max_evaluations: Optional[int] = None,
                 time_limit: Optional[float] = None, journal: Optional[Journal] = None,
                 key: str = "", owner: Optional[Owner] = None,
                 iterator_class: Type[AurisectIterator] = AurisectIterator) -> None:
        self.direction = check_direction(direction)
        self.step = check_step(step)
        self.within = check_within(within)
        self.max_evaluations = check_budget(max_evaluations)
        self.time_limit = check_time_limit(time_limit)
        # Whether any budget holds: without one, the checks of each step cost nothing.
        self.budgeted = self.max_evaluations is not None or self.time_limit is not None
        self.repeats = repeats
        self.iterator = make_iterator(min_resolution, max_resolution, tol, self.step, iterator_class)
        self.min_resolution = min_resolution
        self.max_resolution = max_resolution
        self.journal = journal
        self.key = key
        self.owner = owner or Owner.current()
        self.minimizing = self.direction == "minimize"
        # What a failed evaluation counts as under on_failure="worst".
        self.worst = float("inf") if self.minimizing else float("-inf")
        self.search_id: Optional[int] = None
        self.proposals: List[int] = []
        # What the iterator was given, raw, in order: the choice is made from it.
        self.reported: List[Tuple[int, Any]] = []
        self.status = "failed"
        self.stopped: Optional[str] = None
        # The evaluations this search has started (its budget counts them).
        self.started = 0
        self.began = time.monotonic()
        self._heartbeat: Optional[Heartbeat] = None
        # How often the heartbeat beats.
        self.heartbeat_seconds = HEARTBEAT_SECONDS

    @property
    def tol(self) -> Any:
        """The tolerance as the user gave it (the iterator's own, over resolutions)."""
        tol = self.iterator.tol
        return tol if self.step is None else tol * self.step

    # The journal.

    def begin(self, started: Optional[float] = None) -> None:
        """Records the search in the journal and starts its heartbeat."""
        self.began = time.monotonic()
        if self.journal is None:
            return
        self.search_id = self.journal.start_search(
            self.key, self.min_resolution, self.max_resolution, self.tol,
            time.time() if started is None else started, self.owner, within=self.within,
            repeats=self.repeats, direction=self.direction, step=self.step,
            max_evaluations=self.max_evaluations, time_limit=self.time_limit)
        self._heartbeat = Heartbeat(self.journal, self.owner, self.search_id, self.heartbeat_seconds)

    def stop_heartbeat(self) -> None:
        if self._heartbeat is not None:
            self._heartbeat.stop()
            self._heartbeat = None

    def record_end(self, status: Optional[str] = None, *, keep: Sequence[int] = (),
                   release: bool = True) -> None:
        """Ends the search's row: its claims released (but those of ``keep``, still running),
        its status, proposals, choice and interval."""
        self.stop_heartbeat()
        if self.journal is None:
            return
        if release:
            self.journal.release_all(self.owner, self.key, keep=keep)
        if self.search_id is None:
            return
        status = status or self.status
        best: Optional[int] = None
        metric: Any = None
        if status in ("done", "stopped"):
            try:
                best, metric = self.choice()
            except Exception:
                best = None
        self.journal.update_search(self.search_id, status=status,
                                   proposals=self.proposals, finished=time.time(),
                                   best_resolution=best, best_metric=unwrap(metric),
                                   interval=self.interval())

    # The loop.

    def fed(self, resolution: int, metric: Any) -> Any:
        """The metric as the iterator gets it: itself, reversed when minimising, and under a
        margin one whose ``>`` is the tie rule."""
        if self.within is not None:
            return Tied(metric, resolution, self.within, lower=self.minimizing)
        return Reversed(metric) if self.minimizing else metric

    def run(self, answer: Callable[[AurisectIterator, int], Any],
            stepped: Optional[Callable[[AurisectIterator], None]] = None) -> None:
        """Drives the iterator to its end, or until the budget stops it (``stopped`` then says
        which); ``status`` is "done" or "stopped" when it returns."""
        iterator = self.iterator
        try:
            for resolution, report in iterator:
                self.proposals.append(resolution)
                metric = answer(iterator, resolution)
                report(self.fed(resolution, metric))
                self.reported.append((resolution, metric))
                if stepped is not None:
                    stepped(iterator)
        except BudgetSpent as spent:
            self.stopped = spent.reason
            self.status = "stopped"
            return
        self.status = "done"

    # Budgets.

    def may_start(self) -> bool:
        """Whether one more evaluation may start now; the first budget that says no is kept in
        ``spent``."""
        return self.spent() is None

    def spent(self) -> Optional[str]:
        """The budget that allows no further evaluation now, if any."""
        if not self.budgeted:
            return None
        if self.max_evaluations is not None and self.started >= self.max_evaluations:
            return STOPPED_BY_EVALUATIONS
        if self.time_limit is not None and time.monotonic() - self.began > self.time_limit:
            return STOPPED_BY_TIME
        return None

    def room(self) -> Optional[int]:
        """How many more evaluations may start now (None: no limit of their number)."""
        if self.spent() is not None:
            return 0
        return None if self.max_evaluations is None else self.max_evaluations - self.started

    def count_start(self, count: int = 1) -> None:
        self.started += count

    def stop_for_budget(self) -> None:
        """Raises :class:`BudgetSpent` for the budget that is spent."""
        reason = self.spent()
        assert reason is not None
        raise BudgetSpent(reason)

    # The choice.

    def choice(self) -> Tuple[int, Any]:
        """The search's choice: without a margin the iterator's own best resolution, with one
        the rule's (see .ties) among the metrics it was given; raw metrics."""
        if self.within is None:
            if self.stopped is not None:
                # Mid-search the iterator's probes are no choice: the best measured is.
                return self.top()
            from .progress import best_of

            best, metric = best_of(self.iterator)
            return best, unwrap(metric)
        return choose(self.reported, self.within, lower=self.minimizing)

    def top(self) -> Tuple[int, Any]:
        """The best metric measured (the highest, or the lowest when minimising): the first of
        those equal."""
        return highest(self.reported, lower=self.minimizing)

    def interval(self) -> Tuple[float, float]:
        from .progress import interval

        return interval(self.iterator)


def unwrap(metric: Any) -> Any:
    """The raw metric of one as the iterator was fed it."""
    while isinstance(metric, (Tied, Reversed)):
        metric = metric.metric
    return metric

