"""Speculation: which resolutions a search may need next, before it needs them.

A copy of the iterator is advanced with a stand-in metric for every
resolution not measured yet; when the copy comes to a comparison that
involves a stand-in, it is copied once for each outcome, and each copy goes
on. The resolutions the copies propose, nearest first, are the evaluations
that the search may need next. Nothing here evaluates anything: it is a pure
function of the iterator and of what is measured.
"""

from __future__ import annotations

import copy
import heapq
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

from .aurisect import AurisectIterator

__all__ = ["lookahead", "clone", "UNREACHABLE"]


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


def clone(iterator: AurisectIterator) -> AurisectIterator:
    """A copy of the iterator to try outcomes on. It is made from the instance's
    own attributes rather than by the copy protocol on the instance, which would
    leave a cache of its own (``__slotnames__``) in the class namespace."""
    kind = type(iterator)
    clone: AurisectIterator = kind.__new__(kind)
    memo: Dict[int, Any] = {}
    vars(clone).update({name: _copied(value, memo) for name, value in vars(iterator).items()})
    return clone


_ATOMIC = frozenset((int, float, bool, str, type(None)))


def _copied(value: Any, memo: Dict[int, Any]) -> Any:
    """``copy.deepcopy(value, memo)``, made without its machinery for what the fields of an
    iterator mostly hold: numbers (their own copies, as deepcopy gives them) and the metric
    store, a plain dict of numbers."""
    kind = type(value)
    if kind in _ATOMIC:
        return value
    if kind is not dict or id(value) in memo:
        return copy.deepcopy(value, memo)
    copied: Dict[Any, Any] = {}
    memo[id(value)] = copied
    # As deepcopy does: the original outlives the copy, so that its id stays its own.
    memo.setdefault(id(memo), []).append(value)
    for key, item in value.items():
        copied[key if type(key) in _ATOMIC else copy.deepcopy(key, memo)] = \
            item if type(item) in _ATOMIC else copy.deepcopy(item, memo)
    return copied


def lookahead(iterator: AurisectIterator, metric_of: Callable[[int], Tuple[bool, Any]],
               limit: int) -> List[int]:
    """Up to ``limit`` resolutions the search may need, nearest first.

    ``metric_of(r)`` tells whether ``r`` is measured and with which metric (a metric of
    :data:`UNREACHABLE` stops the copy there: the search cannot go past ``r``).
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
        (0, order, clone(iterator), None)]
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
                heapq.heappush(heap, (depth, order, clone(node), True))
                order += 1
                heapq.heappush(heap, (depth, order, node, False))
                break
            measured, metric = metric_of(resolution)
            if measured:
                report(metric)
                continue
            if metric is UNREACHABLE:
                break
            if resolution not in seen:
                seen.add(resolution)
                found.append(resolution)
            report(stand_in)
            order += 1
            heapq.heappush(heap, (depth + 1, order, node, None))
            break
    return found


UNREACHABLE = object()
