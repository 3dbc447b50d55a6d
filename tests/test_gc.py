"""Reference cycles through report callbacks, and the garbage collector
running in the middle of a search."""

import gc
import json
import subprocess
import sys
import weakref

import pytest

from ovra.experimental.resolution_search import aurisect

from model import ModelIterator
from support import Boom

AurisectIterator = aurisect.AurisectIterator


@pytest.fixture(autouse=True)
def quiet_collector():
    """Automatic collections would hide whether a cycle is freed by
    gc.collect() or by reference counting alone."""
    was_enabled = gc.isenabled()
    gc.disable()
    gc.collect()
    try:
        yield
    finally:
        if was_enabled:
            gc.enable()


def pair_for(it, position):
    return it._create_resolution_metric_cb_pair(position)


def assert_cycle_collected(ref):
    assert ref() is not None, "held only by a cycle, so alive until collected"
    gc.collect()
    assert ref() is None


def test_callback_references_iterator_visibly():
    it = AurisectIterator(32, 224)
    resolution, cb = pair_for(it, 105.3)
    assert gc.is_tracked(cb)
    assert any(r is it for r in gc.get_referents(cb))


def test_callback_without_cycle_frees_iterator_by_refcount():
    it = AurisectIterator(32, 224)
    cb = pair_for(it, 105.3)[1]
    ref = weakref.ref(it)
    del it
    assert ref() is not None
    cb(0.5)
    assert ref()._resolution2metric == {105: 0.5}
    del cb
    assert ref() is None


def test_iterator_dies_with_its_last_callback():
    it = AurisectIterator(32, 224)
    cb1 = pair_for(it, 105)[1]
    cb2 = pair_for(it, 151)[1]
    ref = weakref.ref(it)
    del it
    gc.collect()
    assert ref() is not None
    del cb1
    gc.collect()
    assert ref() is not None
    cb2(0.7)
    assert ref()._resolution2metric == {151: 0.7}
    del cb2
    gc.collect()
    assert ref() is None


def test_iterator_holding_its_own_callback_is_collected():
    it = AurisectIterator(32, 224)
    it.cb = pair_for(it, it._c)[1]
    ref = weakref.ref(it)
    del it
    assert_cycle_collected(ref)


def test_iterator_holding_its_own_pair_is_collected():
    it = AurisectIterator(32, 224)
    it.pair = next(it)
    ref = weakref.ref(it)
    del it
    assert_cycle_collected(ref)


class Metric:
    def __init__(self, v, owner=None):
        self.v = v
        self.owner = owner

    def __gt__(self, other):
        return self.v > other.v


def test_metric_holding_the_iterator_is_collected():
    it = AurisectIterator(32, 224)
    resolution, cb = next(it)
    metric = Metric(0.5, owner=it)
    metric.cb = cb
    cb(metric)
    ref, mref = weakref.ref(it), weakref.ref(metric)
    del it, cb, metric, resolution
    assert mref() is not None
    assert_cycle_collected(ref)
    assert mref() is None


def test_callback_stored_as_its_own_metric():
    it = AurisectIterator(32, 224)
    resolution, cb = next(it)
    cb(cb)
    assert it._resolution2metric == {105: cb}
    assert it._get_metric(105.2) is cb
    assert it.best_resolution == 105
    ref = weakref.ref(it)
    del it, cb
    assert_cycle_collected(ref)


def test_cycle_with_finalizer_in_subclass():
    finalized = []

    class Sub(AurisectIterator):
        def __del__(self):
            finalized.append(self._a)

    it = Sub(32, 224)
    it.cb = pair_for(it, 105)[1]
    ref = weakref.ref(it)
    del it
    assert_cycle_collected(ref)
    assert finalized == [32]


def test_resurrected_iterator_keeps_working_callbacks():
    saved = []

    class Sub(AurisectIterator):
        def __del__(self):
            saved.append(self)

    it = Sub(32, 224)
    it.cb = pair_for(it, 105)[1]
    del it
    gc.collect()
    assert len(saved) == 1
    it = saved.pop()
    it.cb(0.5)
    assert it._resolution2metric == {105: 0.5}
    assert it._has_metric(105) is True and next(it)[0] == 151
    ref = weakref.ref(it)
    del it
    gc.collect()  # __del__ runs only once: this time it stays dead
    assert ref() is None and saved == []


class Position:
    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def test_no_reference_leaks():
    it = AurisectIterator(32, 512)
    metric = Metric(0.5)
    position = Position(105.0)
    base_it, base_metric, base_position = (
        sys.getrefcount(it), sys.getrefcount(metric), sys.getrefcount(position))
    for _ in range(200):
        resolution, cb = pair_for(it, position)
        cb(metric)
        assert it._has_metric(position) and it._get_metric(position) is metric
        assert it.best_resolution == resolution == 105
        del cb
    assert sys.getrefcount(it) == base_it
    assert sys.getrefcount(position) == base_position
    # one more reference: the store now holds the metric
    assert sys.getrefcount(metric) == base_metric + 1


class Collecting:
    """A metric that runs the garbage collector whenever it is compared."""

    calls = 0

    def __init__(self, v):
        self.v = v

    def __gt__(self, other):
        Collecting.calls += 1
        junk = [None]
        junk.append(junk)  # fresh cyclic garbage for each collection
        del junk
        gc.collect()
        return self.v > other.v


def search(metric_of, cls=AurisectIterator):
    it = cls(32, 512, 8)
    proposals = []
    for resolution, cb in it:
        proposals.append(resolution)
        cb(metric_of(-(resolution - 333) ** 2))
        assert len(proposals) < 100
    return proposals, it.best_resolution, it._a, it._b


def test_collection_inside_comparisons_changes_nothing():
    plain = search(Metric)
    Collecting.calls = 0
    collecting = search(Collecting)
    assert Collecting.calls > len(plain[0])  # narrowing and best_resolution both compared
    assert collecting == plain
    assert plain == search(Metric, ModelIterator)


def test_collection_at_every_allocation_during_search():
    plain = search(Metric)
    old = gc.get_threshold()
    gc.enable()
    gc.set_threshold(1, 1, 1)
    try:
        frequent = search(Metric)
    finally:
        gc.set_threshold(*old)
        gc.disable()
    assert frequent == plain


def test_collection_while_callbacks_of_a_dropped_iterator_report():
    cbs = []
    for _ in range(50):
        it = AurisectIterator(32, 224)
        it.self_cb = pair_for(it, 105)[1]  # a cycle per iterator
        cbs.append(pair_for(it, 151)[1])
    del it
    gc.collect()
    for i, cb in enumerate(cbs):
        cb(i)
        gc.collect()
    # every iterator is still alive through its reporting callback
    owners = [r for cb in cbs for r in gc.get_referents(cb) if type(r) is AurisectIterator]
    assert len(owners) == 50 and len({id(o) for o in owners}) == 50
    assert [o._resolution2metric for o in owners] == [{151: i} for i in range(50)]
    refs = [weakref.ref(o) for o in owners]
    del owners, cbs, cb
    gc.collect()
    assert all(r() is None for r in refs)


# --- failing operations give back every reference they took --------------------


class Hostile:
    """Numbers whose chosen operators raise."""

    def __init__(self, v, fail=()):
        self.v = v
        self.fail = fail

    def _op(self, name, result):
        if name in self.fail:
            raise Boom(name)
        return result

    def __gt__(self, o):
        return self._op("gt", self.v > getattr(o, "v", o))

    def __lt__(self, o):
        return self._op("lt", self.v < getattr(o, "v", o))

    def __rsub__(self, o):
        return self._op("rsub", o - self.v)

    def __add__(self, o):
        return self._op("add", self.v + o)


def leak_binding():
    o = Hostile(5)
    return [lambda: AurisectIterator(o, o, o, o, o), lambda: AurisectIterator(o, o, step=o),
            lambda: AurisectIterator(o, o, min_resolution=o),
            lambda: AurisectIterator(max_resolution=o, tol=o)], [o]


def leak_init_tolerance():
    lo, hi, tol = 5, 10 ** 30, Hostile(3, fail=("lt",))
    nan = float("nan")
    return [lambda: AurisectIterator(lo, hi, tol), lambda: AurisectIterator(lo, hi, nan)], \
        [hi, tol, nan]


def leak_placement():
    a = Hostile(10, fail=("add",))
    it = AurisectIterator(10, 20)

    def place():
        it._a = a
        it._update_c_d()

    return [place], [it, a]


def leak_store_reads():
    it = AurisectIterator(32, 224)
    position = Position(223.7)
    return [lambda: it._get_metric(position), lambda: it._has_metric(position),
            lambda: it._create_resolution_metric_cb_pair(float("nan"))], [it, position]


def leak_narrowing():
    it = AurisectIterator(32, 224)
    m1, m2 = Hostile(0.5, fail=("gt",)), Hostile(0.7)
    pair_for(it, it._c)[1](m1)
    pair_for(it, it._d)[1](m2)
    return [lambda: next(it)], [it, m1, m2]


def leak_best():
    it = AurisectIterator(32, 224)
    m1, m2 = Hostile(0.5), Hostile(0.7, fail=("gt",))
    pair_for(it, 1)[1](m1)
    pair_for(it, 2)[1](m2)
    triple = (1, 2, 3)

    class Store:
        def items(self):
            return [triple]

    other = AurisectIterator(32, 224)
    other._resolution2metric = Store()
    empty = AurisectIterator(32, 224)
    return [lambda: it.best_resolution, lambda: other.best_resolution,
            lambda: empty.best_resolution], [it, m1, m2, triple, other, empty]


def leak_report():
    it = AurisectIterator(32, 224)
    cb = pair_for(it, 5)[1]
    metric = Hostile(0.5)

    class Store:
        def __setitem__(self, key, value):
            raise Boom("store")

    it._resolution2metric = Store()
    return [lambda: cb(metric), lambda: cb(metric, metric), lambda: cb(value=metric)], \
        [it, cb, metric]


def leak_stop():
    it = AurisectIterator(2 ** 60, 2 ** 60 + 1000, 1)

    def run():
        for resolution, cb in it:
            cb(resolution)
        it.__init__(2 ** 60, 2 ** 60 + 1000, 1)

    return [run, lambda: next(AurisectIterator(1, 2))], [it]


@pytest.mark.parametrize("setup", [leak_binding, leak_init_tolerance, leak_placement,
                                   leak_store_reads, leak_narrowing, leak_best, leak_report,
                                   leak_stop], ids=lambda f: f.__name__[5:])
def test_failing_operations_keep_no_references(setup):
    calls, watched = setup()

    def run_all():
        for call in calls:
            try:
                call()
            except Exception as exc:
                assert not isinstance(exc, SystemError)

    run_all()
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        run_all()
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before


# The first read of a made function's __annotations__ gives it a definition
# of its own, with allocations that can start a collection (inside the
# allocation before 3.13). Here a finalizer in that collection reads the
# same functions' annotations, after the class whose definition they shared
# is gone, so that the inner reads drop the shared definition's last
# reference while the outer read is still making its copy of it.
ANNOTATIONS_FROM_A_FINALIZER = r"""
import builtins, collections, gc, json, sys
from ovra.experimental.resolution_search import aurisect

class Plain:
    pass

def made(kind):
    it = aurisect.AurisectIterator(32, 224)
    if kind == "metric_cb":
        function = it._create_resolution_metric_cb_pair(100)[1]
    else:
        keys, original = [], builtins.max
        builtins.max = lambda *args, **kwargs: (keys.append(kwargs["key"]), original(*args, **kwargs))[1]
        it._resolution2metric = collections.OrderedDict({1: 0.5})
        try:
            it.best_resolution
        finally:
            builtins.max = original
        function = keys[0]
    it.__class__ = Plain
    return function

functions = [made(sys.argv[1]) for _ in range(3)]
del vars(aurisect)["AurisectIterator"]
gc.collect()
PADDING, seen, inside = [], [], [0]
reading = [False]

class Reader:
    def __del__(self):
        inside[0] += reading[0]
        for function in functions:
            annotations = function.__annotations__
            annotations.setdefault("seen", len(seen))
            seen.append(annotations)
        # the blocks just freed are taken again, so a stale read finds garbage
        PADDING.append([b"\xa5" * n for n in range(0, 640, 8)])

gc.disable()
reader = Reader()
reader.cycle = reader
del reader
gc.set_threshold(1, 1000, 1000)
reading[0] = True
gc.enable()
first = functions[0].__annotations__
gc.disable()
reading[0] = False
gc.collect()
print(json.dumps([inside[0], [first is seen[0]] + [s is f.__annotations__ for s, f in zip(seen, functions)],
                  [sorted(f.__annotations__) for f in functions]]))
"""


@pytest.mark.parametrize("kind", ["metric_cb", "key"])
def test_annotations_first_read_by_a_finalizer_inside_the_first_read(kind):
    done = subprocess.run([sys.executable, "-c", ANNOTATIONS_FROM_A_FINALIZER, kind],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    inside, results, keys = json.loads(done.stdout)
    # Before 3.13 the collection runs inside the first read, from 3.13 after it.
    assert inside == (1 if sys.version_info < (3, 13) else 0)
    # The first read gives the dict the finalizer was given, and each
    # function keeps the one annotations dict it was first given.
    assert results == [True, True, True, True]
    assert keys == [["seen"], ["seen"], ["seen"]]
