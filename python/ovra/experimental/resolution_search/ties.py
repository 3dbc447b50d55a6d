"""The tie rule of a search ``within`` a margin: metrics that differ by at most the margin are
equally good, and then the smaller resolution wins.

A larger resolution wins only with a metric more than the margin higher. The search is fed
:class:`Tied` metrics, whose ``>`` is this rule, and the choice at the end is
:func:`choose`: the smallest resolution whose metric is within the margin of the highest one.
Without a margin (``within=None``) both are the plain comparison and ``best_resolution``'s
choice, the first of the largest.
"""

from __future__ import annotations

import math
import numbers
from decimal import Decimal
from typing import Any, Iterable, Optional, Tuple

__all__ = ["Tied", "choose", "highest", "check_within"]


def check_within(within: Any) -> Optional[Any]:
    """``within`` as a search takes it: ``None``, or a finite real number >= 0."""
    if within is None:
        return None
    if isinstance(within, bool) or not isinstance(within, (numbers.Real, Decimal)):
        raise TypeError("within must be a real number, not %s" % type(within).__name__)
    if math.isnan(within) or math.isinf(within) or within < 0:
        # An infinite margin would count a failure (-inf) as good as anything.
        raise ValueError("within must be a finite number >= 0, not %r" % (within,))
    return within


def _ties(metric: Any, other: Any, within: Any) -> bool:
    """Whether two metrics count as equally good: equal (also two infinities of one sign), or
    apart by at most ``within``. A NaN ties with nothing."""
    if metric == other:
        return True
    difference = metric - other if metric > other else other - metric
    # False for a NaN difference, as a NaN compares.
    return bool(difference <= within)


class Tied:
    """A metric that compares by the tie rule: ``a > b`` when ``a`` is more than ``within``
    higher, or ties with ``b`` at a smaller resolution.

    The search compares only ``left > right``, its left probe's metric with its right one's:
    with :class:`Tied` metrics a plateau no longer moves it to the right. A comparison with a
    NaN is the NaN's own (false), so that the search treats it as it treats a raw NaN.
    """

    __slots__ = ("metric", "resolution", "within", "lower")

    def __init__(self, metric: Any, resolution: int, within: Any, lower: bool = False) -> None:
        self.metric = metric
        self.resolution = resolution
        self.within = within
        # Minimising: the lower metric is the better one.
        self.lower = lower

    def _better(self, other: Tied) -> bool:
        if _ties(self.metric, other.metric, self.within):
            return self.resolution < other.resolution
        if self.lower:
            return bool(other.metric > self.metric)
        return bool(self.metric > other.metric)

    def __gt__(self, other: object) -> bool:
        if not isinstance(other, Tied):
            return NotImplemented
        return self._better(other)

    def __lt__(self, other: object) -> bool:
        if not isinstance(other, Tied):
            return NotImplemented
        return other._better(self)

    def __repr__(self) -> str:
        return "Tied(%r, %r, %r)" % (self.metric, self.resolution, self.within)


def highest(pairs: Iterable[Tuple[int, Any]], lower: bool = False) -> Tuple[int, Any]:
    """The (resolution, metric) with the highest metric (the lowest when ``lower``), as
    ``best_resolution`` picks it: the first of those equal in the order given. Raises the
    ``ValueError`` of ``max()`` when there is none."""
    if lower:
        return min(pairs, key=lambda pair: pair[1])
    return max(pairs, key=lambda pair: pair[1])


def choose(pairs: Iterable[Tuple[int, Any]], within: Any, lower: bool = False) -> Tuple[int, Any]:
    """The chosen (resolution, metric) among ``pairs`` (in evaluation order, one for each
    resolution): the smallest resolution whose metric is within ``within`` of the highest
    metric (of the lowest when ``lower``); with ``within=None`` the highest (lowest) as
    :func:`highest` gives it."""
    pairs = list(pairs)
    top = highest(pairs, lower)
    if within is None:
        return top
    good = [pair for pair in pairs if pair is top or _ties(top[1], pair[1], within)]
    return min(good, key=lambda pair: pair[0])
