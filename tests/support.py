"""Helpers the test modules share (and the runner benchmark's RoundExecutor).

Test modules import it as `support` (pytest puts tests/ on the path).
"""

import concurrent.futures
import math
from decimal import Decimal

import pytest

# The golden ratio as the module computes it: (sqrt(5) + 1) / 2.
GOLDEN_RATIO = (math.sqrt(5) + 1) / 2


class Boom(Exception):
    """Raised by the tests' hostile objects; must reach the caller unchanged."""


def report(it, position, metric):
    """Reports `metric` for `position` through a pair of the iterator's own."""
    it._create_resolution_metric_cb_pair(position)[1](metric)


def drive(it, metric, cap=1000):
    """Propose and report until StopIteration; fail instead of looping for ever."""
    proposals = []
    for _ in range(cap):
        try:
            pair = next(it)
        except StopIteration:
            return proposals
        assert type(pair) is tuple and len(pair) == 2
        resolution, cb = pair
        assert type(resolution) is int
        proposals.append(resolution)
        cb(metric(resolution))
    pytest.fail("no StopIteration after %d proposals" % cap)


def peaked(r):
    """A metric with its peak at 150."""
    return -(r - 150) ** 2


def same(x, y):
    """Equal objects of the same type; floats bit for bit, dicts by their
    keys in order and their values alike (or identical)."""
    if type(x) is not type(y):
        return False
    if type(x) is float:
        return x.hex() == y.hex()
    if type(x) is dict:
        return list(x.keys()) == list(y.keys()) and all(
            same(a, b) or a is b for a, b in zip(x.values(), y.values()))
    return x == y


def same_value(left, right):
    """Values that came back as they went (through a journal, a runner):
    the same type, NaN for NaN, zero with its sign, decimals by their text,
    containers item by item."""
    if type(left) is not type(right):
        return False
    if isinstance(left, float) and math.isnan(left):
        return math.isnan(right)
    if isinstance(left, float) and left == 0:
        return math.copysign(1, left) == math.copysign(1, right)
    if isinstance(left, Decimal):
        return str(left) == str(right)
    if isinstance(left, (tuple, list)):
        return len(left) == len(right) and all(same_value(a, b) for a, b in zip(left, right))
    if isinstance(left, dict):
        return list(left) == list(right) and all(same_value(left[k], right[k]) for k in left)
    return left == right


class RoundExecutor(concurrent.futures.Executor):
    """Runs every call in one round of virtual time: a call submitted in round t ends with
    round t + 1. The clock moves only when the runner waits with nothing finished."""

    def __init__(self):
        self.reset()

    def reset(self):
        self.clock = 0
        self.pending = []
        self.submitted = []
        self.most_in_flight = 0

    def submit(self, fn, *args):
        future = concurrent.futures.Future()
        self.pending.append((self.clock + 1, future, fn, args))
        self.submitted.append(args[1])
        in_flight = sum(1 for _, f, _, _ in self.pending if not f.done())
        self.most_in_flight = max(self.most_in_flight, in_flight)
        return future

    def settle_cancelled(self):
        for _, future, _, _ in self.pending:
            if future._state == "CANCELLED":
                future.set_running_or_notify_cancel()
        self.pending = [p for p in self.pending if not p[1].cancelled()]

    def advance(self):
        self.settle_cancelled()
        if not self.pending:
            return
        self.clock = min(end for end, _, _, _ in self.pending)
        ending = [p for p in self.pending if p[0] == self.clock]
        self.pending = [p for p in self.pending if p[0] != self.clock]
        for _, future, fn, args in ending:
            future.set_running_or_notify_cancel()
            future.set_result(fn(*args))
