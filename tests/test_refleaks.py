"""Reference-leak gate: every public path and every error path, repeated.

Each path runs a warm-up, then several counted rounds of many repetitions.
A path leaks when every counted round grows the interpreter's allocated
blocks, its GC-tracked objects, or the reference counts of the long-lived
objects the paths touch (singletons, small ints, exception types, the class,
its functions, the shared fixtures) by more than a small noise bound. One
stray reference per call shows up as thousands per round: a fresh object
kept alive grows the blocks, a shared one its reference count; caches and
free lists settle during the warm-up.
"""

import copy
import functools
import gc
import math
import os
import sys

import pytest

from ovra.experimental.resolution_search.aurisect import AurisectIterator
from support import Boom

# Fewer repetitions when asked (the valgrind run is ~50x slower).
REPEAT = int(os.environ.get("AURISECT_LEAK_REPEAT", "2000"))
WARMUP = max(REPEAT // 2, 50)
ROUNDS = 3
BLOCK_NOISE = 32
OBJECT_NOISE = 8
REFCOUNT_NOISE = 8


class RaisingSub(float):
    def __sub__(self, other):
        raise Boom


class NoTuple(dict):
    """A replaced store whose items are not pairs."""

    def __init__(self, rows):
        super().__init__()
        self.rows = rows

    def items(self):
        return self.rows


def searched():
    it = AurisectIterator(32, 224)
    for resolution, report in it:
        report(-((resolution - 150) ** 2))
    return it


def expect(exception, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except exception:
        return
    raise AssertionError(f"{call!r} did not raise {exception.__name__}")


def with_store(store):
    it = AurisectIterator(32, 224)
    it._resolution2metric = store
    return it


FINISHED = searched()
FRESH = AurisectIterator(32, 224)
REINIT = AurisectIterator(32, 224)
PAIR_RESOLUTION, PAIR_REPORT = FRESH._create_resolution_metric_cb_pair(150.2)
PAIR_REPORT(0.5)
REPLACED_TRIPLES = with_store(NoTuple([(1, 2, 3)]))
REPLACED_SINGLES = with_store(NoTuple([(1,)]))
MIXED = with_store({1: "a", 2: 0.5})
NO_STORE = AurisectIterator(32, 224)
del NO_STORE._resolution2metric
NEVER_ENDS = AurisectIterator(2 ** 60, 2 ** 60 + 1000, 1)
NAN_TOL = AurisectIterator(1, 100)
NAN_TOL._tol = float("nan")


def handled_runtime_error():
    try:
        raise Boom
    except Boom:
        expect(RuntimeError, FRESH._get_metric, 999)


def bad_placement():
    it = AurisectIterator(32, 224)
    it._b = RaisingSub(224.0)
    expect(Boom, it._update_c_d)


class FailingPlacement(AurisectIterator):
    def _update_c_d(self):
        raise Boom


class Overriding(AurisectIterator):
    """Every method the search calls replaced by plain Python functions."""

    def _has_metric(self, resolution):
        return AurisectIterator._has_metric(self, resolution)

    def _get_metric(self, resolution):
        return AurisectIterator._get_metric(self, resolution)

    def _create_resolution_metric_cb_pair(self, resolution):
        return AurisectIterator._create_resolution_metric_cb_pair(self, resolution)

    def _update_c_d(self):
        return AurisectIterator._update_c_d(self)


def shadowed_search():
    it = AurisectIterator(32, 224)
    it._has_metric = functools.partial(AurisectIterator._has_metric, it)
    it._update_c_d = functools.partial(AurisectIterator._update_c_d, it)
    drive_to_end(it)
    # The instance holds itself through its partials: the cycle is broken here.
    del it._has_metric, it._update_c_d


class LookupFails(AurisectIterator):
    @property
    def _has_metric(self):
        raise Boom


def drive_to_end(it):
    for _ in range(10000):
        try:
            resolution, report = next(it)
        except StopIteration:
            return
        report(0)
    raise AssertionError("search did not end")


PATHS = {
    # construction and its errors
    "construct default tol": lambda: AurisectIterator(32, 224),
    "construct keywords": lambda: AurisectIterator(max_resolution=10.5, min_resolution=0.5, tol=0.25),
    "construct reinit": lambda: REINIT.__init__(32, 224),
    "range error": lambda: expect(ValueError, AurisectIterator, 5, 5),
    "positivity error": lambda: expect(ValueError, AurisectIterator, 0, 10),
    "nan tol": lambda: expect(ValueError, AurisectIterator, 1, 10, math.nan),
    "nan default tol": lambda: expect(ValueError, AurisectIterator, 4, math.inf),
    "string tol": lambda: expect(TypeError, AurisectIterator, 1, 10, "x"),
    "uncomparable bounds": lambda: expect(TypeError, AurisectIterator, "a", 3),
    "placement raises": lambda: expect(Boom, FailingPlacement, 1, 10),
    # argument binding
    "too few": lambda: expect(TypeError, AurisectIterator),
    "too many": lambda: expect(TypeError, AurisectIterator, 1, 2, 3, 4),
    "missing keyword": lambda: expect(TypeError, AurisectIterator, min_resolution=1),
    "multiple values": lambda: expect(TypeError, AurisectIterator, 1, 10, min_resolution=1),
    "unexpected keyword": lambda: expect(TypeError, AurisectIterator, 1, 10, step=1),
    "non-string keyword": lambda: expect(TypeError, lambda: AurisectIterator(1, 10, **{1: 2})),
    "callback binding": lambda: expect(TypeError, PAIR_REPORT, value=1),
    # properties and function attributes
    "properties": lambda: (FRESH.min_resolution, FRESH.max_resolution, FRESH.tol),
    "property assignment": lambda: expect(AttributeError, setattr, FRESH, "tol", 5),
    "function attributes": lambda: (
        AurisectIterator.__init__.__annotations__,
        AurisectIterator.__init__.__code__,
        PAIR_REPORT.__qualname__,
        repr(PAIR_REPORT),
        FRESH._has_metric,
    ),
    "own annotations": lambda: FRESH._create_resolution_metric_cb_pair(100)[1].__annotations__,
    "copies": lambda: (copy.copy(PAIR_REPORT), copy.deepcopy(PAIR_REPORT), copy.deepcopy(AurisectIterator.__next__)),
    # placement and search
    "update_c_d": lambda: FRESH._update_c_d(),
    "placement error": bad_placement,
    "whole search": searched,
    "stop iteration": lambda: expect(StopIteration, next, FINISHED),
    "no-narrowing guard": lambda: drive_to_end(NEVER_ENDS),
    "nan tolerance guard": lambda: drive_to_end(NAN_TOL),
    "search through overrides": lambda: drive_to_end(Overriding(32, 224)),
    "search through instance attributes": shadowed_search,
    "method lookup error": lambda: expect(Boom, next, LookupFails(32, 224)),
    # metric store
    "pair": lambda: FRESH._create_resolution_metric_cb_pair(222.5),
    "pair of a string": lambda: expect(TypeError, FRESH._create_resolution_metric_cb_pair, "x"),
    "pair of infinity": lambda: expect(OverflowError, FRESH._create_resolution_metric_cb_pair, math.inf),
    "pair of nan": lambda: expect(ValueError, FRESH._create_resolution_metric_cb_pair, math.nan),
    "pair of a huge int": lambda: FRESH._create_resolution_metric_cb_pair(2 ** 70),
    "report": lambda: PAIR_REPORT(0.75),
    "has metric": lambda: (FRESH._has_metric(150), FRESH._has_metric(10)),
    "get metric": lambda: FRESH._get_metric(PAIR_RESOLUTION),
    "missing metric": lambda: expect(RuntimeError, FRESH._get_metric, 999),
    "missing metric while handling": handled_runtime_error,
    "store deleted": lambda: expect(AttributeError, NO_STORE._get_metric, 1),
    # best resolution
    "best resolution": lambda: FINISHED.best_resolution,
    "empty store": lambda: expect(ValueError, getattr, AurisectIterator(1, 10), "best_resolution"),
    "uncomparable metrics": lambda: expect(TypeError, getattr, MIXED, "best_resolution"),
    "too many values": lambda: expect(ValueError, getattr, REPLACED_TRIPLES, "best_resolution"),
    "key function error": lambda: expect(IndexError, getattr, REPLACED_SINGLES, "best_resolution"),
}


def watched():
    """Long-lived objects whose reference counts a stray Py_INCREF would raise."""
    module = sys.modules[AurisectIterator.__module__]
    objects = [None, True, False, Ellipsis, NotImplemented, (), ""]
    objects += list(range(-5, 257))
    objects += [int, float, bool, dict, tuple, str, type, object, property]
    objects += [ValueError, TypeError, RuntimeError, KeyError, StopIteration, OverflowError,
                AttributeError, IndexError, NameError, RecursionError, Boom]
    objects += [AurisectIterator, module, vars(module)] + list(vars(module).values())
    objects += [Overriding, LookupFails] + list(vars(Overriding).values())
    for member in vars(AurisectIterator).values():
        objects += [member, getattr(member, "fget", None)]
    objects += [getattr(f, "__code__", None) for f in objects if callable(f)]
    objects += [sys.intern(name) for name in (
        "_min_resolution", "_max_resolution", "_tol", "_a", "_b", "_c", "_d",
        "_resolution2metric", "_update_c_d", "_has_metric", "_get_metric",
        "_create_resolution_metric_cb_pair", "_GOLDEN_RATIO", "items", "key", "max",
        "self", "min_resolution", "max_resolution", "tol", "resolution", "metric", "x")]
    objects += [FINISHED, FRESH, REINIT, PAIR_RESOLUTION, PAIR_REPORT, REPLACED_TRIPLES,
                REPLACED_SINGLES, MIXED, NO_STORE, NEVER_ENDS, NAN_TOL]
    objects += [vars(o) for o in (FINISHED, FRESH, NO_STORE, NEVER_ENDS, NAN_TOL)]
    objects += [FRESH._resolution2metric, FINISHED._resolution2metric]
    return objects


def total_refcount(objects):
    return sum(sys.getrefcount(o) for o in objects)


def growth(path, objects):
    gc.collect()
    blocks = sys.getallocatedblocks()
    count = len(gc.get_objects())
    references = total_refcount(objects)
    for _ in range(REPEAT):
        path()
    gc.collect()
    return (
        sys.getallocatedblocks() - blocks,
        len(gc.get_objects()) - count,
        total_refcount(objects) - references,
    )


@pytest.mark.parametrize("name", sorted(PATHS))
def test_path_does_not_leak(name):
    path = PATHS[name]
    for _ in range(WARMUP):
        path()
    objects = watched()
    rounds = [growth(path, objects) for _ in range(ROUNDS)]
    blocks, tracked, references = (min(r[i] for r in rounds) for i in range(3))
    report = f"{name}: (blocks, GC objects, references) grew by {rounds} in rounds of {REPEAT} calls"
    assert blocks <= BLOCK_NOISE, report
    assert tracked <= OBJECT_NOISE, report
    assert references <= REFCOUNT_NOISE, report
